// The test container builder: its bytes at the layout's offsets, and its
// enciphered output deciphered by the library's own cipher contexts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cipher/context.h"
#include "support/builder.h"

namespace {

namespace cipher = varnelo::cipher;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Reads four bytes as a little-endian number: 50 00 00 00 gives 80. at() throws when the field
// runs past the end of the file, so a short file fails the test instead of reading stray memory.
uint32_t U32(const Bytes &b, size_t at) {
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}

// A range past the end records a failure but does not stop the test. Both ends are then clamped to
// the size, so the iterators stay valid and the caller gets a shorter or empty result.
Bytes Slice(const Bytes &b, size_t at, size_t n) {
    if (at + n > b.size()) ADD_FAILURE() << "slice " << at << "+" << n << " past " << b.size();
    return Bytes(b.begin() + static_cast<ptrdiff_t>(std::min(at, b.size())),
                 b.begin() + static_cast<ptrdiff_t>(std::min(at + n, b.size())));
}

// The expected form of a tag field: the text, then zeros up to the width. Text longer than the
// width would be cut by resize.
Bytes Text(const std::string &s, size_t width) {
    Bytes out(s.begin(), s.end());
    out.resize(width, 0);
    return out;
}

// Also true for an empty range, so a truncated file is caught by the failure Slice records, not
// here.
bool AllZero(const Bytes &b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// Leaves the offset, lengths and store flag at the defaults of ItemDesc; tests set those
// afterwards to override the placement.
ItemDesc Item(std::string maintype, std::string subtype, Bytes data) {
    ItemDesc item;
    item.maintype = std::move(maintype);
    item.subtype = std::move(subtype);
    item.data = std::move(data);
    return item;
}

TEST(ContainerBuilder, PlainFileHasEveryFieldAtItsOffset) {
    ContainerBuilder b(false);
    EXPECT_EQ(b.add(Item("ALPHA", "sub", {1, 2, 3, 4, 5})), 0u);
    EXPECT_EQ(b.add(Item("12345678", "0123456789abcdef", Bytes(7, 0x77))), 1u);
    const Bytes f = b.bytes();

    // An 80-byte header and two 1024-byte records put the first item at 2128, the second at 2133
    // and the end of the file at 2140.
    const uint32_t first = 80 + 2 * 1024;
    ASSERT_EQ(f.size(), first + 5 + 7);

    EXPECT_EQ(Slice(f, 0, 8), Text("IMAGEWTY", 8));
    EXPECT_TRUE(AllZero(Slice(f, 8, 48)));
    EXPECT_EQ(U32(f, 56), 2u);
    EXPECT_EQ(U32(f, 60), 80u);
    EXPECT_TRUE(AllZero(Slice(f, 64, 16)));

    const size_t r0 = 80, r1 = 80 + 1024;
    EXPECT_TRUE(AllZero(Slice(f, r0, 8)));
    EXPECT_EQ(Slice(f, r0 + 8, 8), Text("ALPHA", 8));
    EXPECT_EQ(Slice(f, r0 + 16, 16), Text("sub", 16));
    EXPECT_TRUE(AllZero(Slice(f, r0 + 32, 4)));
    EXPECT_EQ(U32(f, r0 + 36), 5u);
    EXPECT_EQ(U32(f, r0 + 40), 5u);
    EXPECT_EQ(U32(f, r0 + 44), first);
    EXPECT_TRUE(AllZero(Slice(f, r0 + 48, 976)));

    // Eight characters fill the tag field completely, so no terminating zero follows; the sixteen
    // of the subtype do the same.
    EXPECT_EQ(Slice(f, r1 + 8, 8), Text("12345678", 8));
    EXPECT_EQ(Slice(f, r1 + 16, 16), Text("0123456789abcdef", 16));
    EXPECT_EQ(U32(f, r1 + 36), 7u);
    EXPECT_EQ(U32(f, r1 + 40), 7u);
    EXPECT_EQ(U32(f, r1 + 44), first + 5);

    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(Slice(f, first, 5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(Slice(f, first + 5, 7), Bytes(7, 0x77));

    EXPECT_EQ(b.plain_header(), Slice(f, 0, 80));
    EXPECT_EQ(b.plain_table(), Slice(f, 80, 2048));
}

TEST(ContainerBuilder, OverridesReachTheFile) {
    ContainerBuilder b(false);
    // The byte override for record 0 is given before that record exists, so it has to be kept
    // until the file is built.
    b.table_at(333).item_count(7).header_byte(8, 0xAB).record_byte(0, 1000, 0xCD);
    ItemDesc item = Item("A", "B", Bytes(10, 0x11));
    item.offset = 5001;
    // Data of 10 bytes, a stored length of 40 and a file length of 20 all differ, so a swapped
    // field would show.
    item.storelen = 40;
    item.filelen = 20;
    b.add(item);
    const Bytes f = b.bytes();

    EXPECT_EQ(f[8], 0xAB);
    EXPECT_EQ(U32(f, 56), 7u);
    EXPECT_EQ(U32(f, 60), 333u);
    EXPECT_EQ(U32(f, 333 + 36), 40u);
    EXPECT_EQ(U32(f, 333 + 40), 20u);
    EXPECT_EQ(U32(f, 333 + 44), 5001u);
    EXPECT_EQ(f[333 + 1000], 0xCD);

    // The stored bytes past the data are the builder's filler.
    ASSERT_EQ(f.size(), 5001u + 40);
    // Filler takes the position within the item, not in the file: the first filler byte here is
    // Filler(10).
    Bytes expected(10, 0x11);
    for (size_t p = 10; p < 40; ++p) expected.push_back(ContainerBuilder::Filler(p));
    EXPECT_EQ(Slice(f, 5001, 40), expected);
    EXPECT_EQ(b.stored(0), expected);
    EXPECT_NE(ContainerBuilder::Filler(10), ContainerBuilder::Filler(11));

    // Seven records are claimed, one is stored: the table holds that one.
    EXPECT_EQ(b.plain_table(), Slice(f, 333, 1024));
    EXPECT_EQ(b.plain_header(), Slice(f, 0, 80));
}

TEST(ContainerBuilder, DefaultOffsetsFollowAlignmentAndSkipUnstoredItems) {
    ContainerBuilder b(false);
    b.align_items(16);
    b.add(Item("A", "", Bytes(5, 1)));
    ItemDesc ghost = Item("G", "", {});
    ghost.storelen = 1u << 30; // points far past the end of the file, writes nothing
    ghost.store = false;
    b.add(ghost);
    b.add(Item("B", "", Bytes(3, 2)));

    // The first item ends at 3152 + 5 = 3157, which rounds up to 3168, or first + 16. The unstored
    // item is given that offset but takes no room, so the third item gets it too.
    const uint32_t first = 80 + 3 * 1024;
    EXPECT_EQ(b.placed(0).offset, first);
    EXPECT_EQ(b.placed(1).offset, first + 16);
    EXPECT_EQ(b.placed(1).storelen, 1u << 30);
    EXPECT_EQ(b.placed(2).offset, first + 16);
    EXPECT_EQ(b.bytes().size(), first + 16 + 3);
}

TEST(ContainerBuilder, TagLongerThanItsFieldIsRefused) {
    ContainerBuilder b(false);
    EXPECT_THROW(b.add(Item("123456789", "", {})), std::invalid_argument);
    EXPECT_THROW(b.add(Item("", "0123456789abcdefX", {})), std::invalid_argument);
    // The explicit length keeps the zero inside the string. The tag is then read from record 0,
    // which shows that the two refused items left no record behind.
    EXPECT_NO_THROW(b.add(Item(std::string("A\0B", 3), "", {})));
    EXPECT_EQ(Slice(b.plain_table(), 8, 8), (Bytes{'A', 0, 'B', 0, 0, 0, 0, 0}));
}

// Deciphers `len` bytes at `at` as blocks counted from `at`.
Bytes Decipher(const cipher::CipherContext &ctx, const Bytes &file, size_t at, size_t len) {
    // Works in place on a copy, one independent block at a time. A tail shorter than 16 bytes
    // would stay enciphered, so callers pass multiples of 16.
    Bytes out = Slice(file, at, len);
    for (size_t k = 0; k + 16 <= out.size(); k += 16)
        EXPECT_EQ(ctx.decrypt(ctx.schedule, out.data() + k, out.data() + k), 0);
    return out;
}

TEST(ContainerBuilder, EncipheredFileDeciphersToThePlainForm) {
    ContainerBuilder b(true);
    // 88 is not a multiple of 16, so the table deciphers only if its blocks are counted from its
    // own start and not from that of the file. The item offset 4097 checks the same for item data.
    b.table_at(88);
    ItemDesc odd = Item("DATA", "odd", Bytes(21, 0x5A));
    odd.offset = 4097;
    b.add(odd);
    ItemDesc longer = Item("DATA", "long", Bytes(40, 0x66));
    // Shorter than the 40 bytes of data. The 33 stored bytes need three blocks, so 48 bytes are
    // written while the record still says 33.
    longer.storelen = 33;
    b.add(longer);
    const Bytes f = b.bytes();

    cipher::CipherContext contexts[cipher::kContextCount];
    ASSERT_TRUE(cipher::SetUpContexts(contexts));

    // Guards against a builder that left the header plain.
    EXPECT_NE(Slice(f, 0, 8), Text("IMAGEWTY", 8));
    EXPECT_EQ(Decipher(contexts[0], f, 0, 80), b.plain_header());
    EXPECT_EQ(Decipher(contexts[1], f, 88, 2048), b.plain_table());

    // Each item holds whole blocks up to the one with its last stored byte.
    EXPECT_EQ(Decipher(contexts[2], f, 4097, 32), b.stored(0, 32));
    const uint32_t second = b.placed(1).offset;
    // The 21 bytes of the first item occupy two whole blocks, and the next item starts after those
    // 32 bytes, not after 21.
    EXPECT_EQ(second, 4097u + 32);
    EXPECT_EQ(Decipher(contexts[2], f, second, 48), b.stored(1, 48));
    EXPECT_EQ(f.size(), second + 48u);

    // The table's plain form carries the placed offsets.
    const Bytes table = b.plain_table();
    EXPECT_EQ(U32(table, 44), 4097u);
    EXPECT_EQ(U32(table, 1024 + 36), 33u);
    EXPECT_EQ(U32(table, 1024 + 40), 40u);
    EXPECT_EQ(U32(table, 1024 + 44), second);

    // The checks since the setup are EXPECTs, which carry on after a failure; a failing ASSERT
    // there would return and skip this release.
    cipher::ReleaseContexts(contexts);
}

TEST(TempDir, WrittenFileReadsBackAndIsRemovedWithTheDirectory) {
    ContainerBuilder b(true);
    b.add(Item("A", "B", Bytes(100, 0x42)));
    std::filesystem::path dir;
    {
        TempDir tmp;
        // Copied out because the path is needed after tmp is gone.
        dir = tmp.path();
        const std::string path = tmp.file("image.img");
        b.write(path);
        // Declared after tmp, so it is destroyed first and the file is closed before the directory
        // is removed.
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        // Without the parentheses around the first argument this line would declare a function.
        const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(back, b.bytes());
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

} // namespace
