// Writes the fuzzer's seed corpus: small containers made with the test
// container builder, each behind the driver's flag byte (see driver.h).
//
//   make_corpus DIR
//
// Exits non-zero when a file cannot be written.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "driver.h"
#include "support/builder.h"

namespace {

using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using Bytes = std::vector<uint8_t>;

Bytes Data(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

ItemDesc Item(const std::string &maintype, const std::string &subtype, size_t n, uint8_t seed) {
    ItemDesc s;
    s.maintype = maintype;
    s.subtype = subtype;
    s.data = Data(n, seed);
    return s;
}

// Flag byte: encipher bit, aligned step choice (0-7), odd step choice (0-15).
uint8_t Flags(bool encipher, unsigned aligned, unsigned odd) {
    return static_cast<uint8_t>((encipher ? varnelo::fuzzing::kEncipherFlag : 0) | (aligned & 7) << 1 | (odd & 15) << 4);
}

bool Write(const std::string &dir, const std::string &name, uint8_t flags, const Bytes &file) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(flags));
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) std::fprintf(stderr, "make_corpus: cannot write %s/%s\n", dir.c_str(), name.c_str());
    return static_cast<bool>(out);
}

// The harness enciphers whole blocks only: pad the plain file to the grid.
Bytes Padded(Bytes file) {
    file.resize((file.size() + 15) / 16 * 16, 0);
    return file;
}

ContainerBuilder ThreeItems(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(16);
    b.add(Item("ALPHA", "settings", 40, 1));
    b.add(Item("12345678", "0123456789abcdef", 100, 2));
    b.add(Item("VIDEZOR ", "ANY", 7, 3));
    return b;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    // The same container plain, enciphered by the harness, and enciphered
    // by the builder (which the harness passes on as it is).
    ok &= Write(dir, "plain-three", Flags(false, 0, 0), ThreeItems(false).bytes());
    ok &= Write(dir, "harness-enciphered-three", Flags(true, 2, 5), Padded(ThreeItems(false).bytes()));
    ok &= Write(dir, "builder-enciphered-three", Flags(false, 6, 12), ThreeItems(true).bytes());

    // No items at all, and a table offset that is never looked at.
    {
        ContainerBuilder b(false);
        for (size_t at = 60; at < 64; ++at) b.header_byte(at, 0xFF);
        ok &= Write(dir, "empty-table", Flags(false, 0, 0), b.bytes());
    }

    // Off-grid table and items, stored lengths above and below the lengths.
    for (bool encipher : {false, true}) {
        ContainerBuilder b(false);
        b.table_at(88).align_items(1);
        ItemDesc longer = Item("LONGER", "stored past end", 0, 4);
        longer.data = Data(40, 4);
        longer.storelen = 48;
        longer.filelen = 40;
        longer.offset = 88 + 4 * 1024 + 3;
        b.add(longer);
        ItemDesc shorter = Item("SHORTER", "stored short", 60, 5);
        shorter.storelen = 20;
        b.add(shorter);
        b.add(Item("EMPTY", "", 0, 6));
        ItemDesc odd = Item("ODD", "offset off grid", 77, 7);
        odd.offset = 88 + 4 * 1024 + 301;
        b.add(odd);
        ok &= Write(dir, encipher ? "enciphered-off-grid" : "plain-off-grid", Flags(encipher, 1, 9), Padded(b.bytes()));
    }

    // Lookup order: duplicate tags, tags that differ after a NUL or in case,
    // main-type-only requests.
    {
        ContainerBuilder b(false);
        b.align_items(16);
        b.add(Item("DUP", "same", 16, 8));
        b.add(Item("DUP", "same", 16, 9));
        b.add(Item(std::string("NUL\0tail", 8), "x", 5, 10));
        b.add(Item("dup", "same", 5, 11));
        b.add(Item("VIDEZOR ", "first", 33, 12));
        b.add(Item("VIDEZOR ", "second", 33, 13));
        ok &= Write(dir, "lookup-order", Flags(false, 3, 1), b.bytes());
        ok &= Write(dir, "lookup-order-enciphered", Flags(true, 4, 14), Padded(b.bytes()));
    }

    // Tags that differ from the one before only in their last byte.
    {
        ContainerBuilder b(false);
        b.align_items(16);
        b.add(Item("NEAR", "0123456789abcdeX", 5, 20));
        b.add(Item("NEAR", "0123456789abcdeY", 5, 21));
        b.add(Item("NEARMAIX", "s", 3, 22));
        b.add(Item("NEARMAIY", "s", 3, 23));
        ok &= Write(dir, "lookup-last-byte", Flags(false, 0, 2), b.bytes());
    }

    // Items whose data lies outside the file, or runs past its end.
    for (bool encipher : {false, true}) {
        ContainerBuilder b(false);
        ItemDesc away = Item("AWAY", "past the end", 0, 14);
        away.offset = 0x10000;
        away.storelen = 64;
        away.filelen = 64;
        away.store = false;
        b.add(away);
        ItemDesc high = Item("HIGH", "near 4 GiB", 0, 15);
        high.offset = 0xFFFFFFF0u;
        high.storelen = 0x100;
        high.filelen = 0x100;
        high.store = false;
        b.add(high);
        ItemDesc cut = Item("CUT", "truncated", 200, 16);
        b.add(cut);
        Bytes file = b.bytes();
        file.resize(file.size() - 93); // the last item loses its tail, mid-block
        ok &= Write(dir, encipher ? "outside-enciphered" : "outside-plain", Flags(encipher, 7, 15), file);
    }

    // Records whose stored bytes overlap: one inside another, two that share
    // a block only when enciphered, and a later duplicate of the first
    // record's tags (read by its index) lying over it.
    for (bool encipher : {false, true}) {
        ContainerBuilder b(false);
        const uint32_t data = 80 + 5 * 1024;
        ItemDesc outer = Item("OUTER", "long", 96, 30);
        outer.offset = data;
        b.add(outer);
        ItemDesc inner = Item("INNER", "inside", 16, 31);
        inner.offset = data + 32;
        b.add(inner);
        ItemDesc first = Item("EDGE", "first", 10, 32);
        first.offset = data + 128;
        b.add(first);
        ItemDesc next = Item("EDGE", "next", 4, 33);
        next.offset = data + 140;
        b.add(next);
        ItemDesc again = Item("OUTER", "long", 20, 34);
        again.offset = data + 64;
        b.add(again);
        ok &= Write(dir, encipher ? "overlaps-enciphered" : "overlaps-plain", Flags(encipher, 2, 6), Padded(b.bytes()));
    }

    // A table that the file does not hold, and one that it holds only in part.
    {
        ContainerBuilder b = ThreeItems(false);
        b.item_count(0x3FFFFF);
        ok &= Write(dir, "count-past-end", Flags(false, 0, 0), b.bytes());
        Bytes file = ThreeItems(false).bytes();
        file.resize(80 + 1024 + 500);
        ok &= Write(dir, "table-truncated", Flags(true, 0, 3), file);
    }
    return ok ? 0 : 1;
}
