// varnelo-mkimage: writes an image container from a small text manifest,
// for tests and demonstrations. It uses the test suite's container builder
// (and its encryption-direction RC6); the reader library itself only reads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "names.h"
#include "support/builder.h"

namespace {

constexpr char kHelp[] =
    "usage: varnelo-mkimage MANIFEST OUTPUT\n"
    "\n"
    "Writes an image container described by MANIFEST to OUTPUT (replacing it).\n"
    "A manifest has one directive a line; blank lines and lines that start\n"
    "with # are ignored:\n"
    "\n"
    "  enciphered yes|no         RC6-enciphered or plain (default no)\n"
    "  item MAINTYPE SUBTYPE FILE\n"
    "                            one item, its data the bytes of FILE (the rest\n"
    "                            of the line; relative to the manifest's folder)\n"
    "  align N                   item data at offsets that are multiples of N\n"
    "  table-at OFFSET           the item table's file offset (default 80)\n"
    "\n"
    "Tags are written as varnelo shows them: printable ASCII, \\0 for a NUL\n"
    "byte, \\\\ for a backslash, \\xNN for any byte (\\x20 for a space), padded\n"
    "with NUL bytes to 8 (main type) and 16 (subtype) bytes. Items are laid out\n"
    "in manifest order after the header and the table. Containers are held in\n"
    "memory while they are made: at most 256 MiB.\n"
    "\n"
    "Exit codes: 0 success, 1 the container cannot be made (too large),\n"
    "2 usage or manifest error, 3 a file cannot be read, 6 OUTPUT cannot be\n"
    "written.\n";

// Prints "varnelo-mkimage: MESSAGE" and returns `code`.
int Fail(int code, const std::string &message) {
    std::fprintf(stderr, "varnelo-mkimage: %s\n", message.c_str());
    return code;
}

// Reads the whole file at `path`. Returns true with the bytes in `*data`.
bool ReadFile(const std::filesystem::path &path, std::vector<uint8_t> *data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Parses a number (decimal, or hex with 0x) into `*value`. Returns true
// when the whole text is a number that fits 32 bits.
bool ParseNumber(const std::string &text, uint32_t *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || text[0] == '-') return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    using varnelo::testing::ContainerBuilder;
    using varnelo::testing::ItemDesc;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc != 3) return Fail(2, "usage: varnelo-mkimage MANIFEST OUTPUT (--help for more)");
    const std::filesystem::path manifest = argv[1];
    const std::filesystem::path base = manifest.parent_path();

    std::ifstream in(manifest);
    if (!in) return Fail(3, std::string("cannot read '") + argv[1] + "'");

    struct Entry {
        std::string maintype, subtype;
        std::filesystem::path file;
    };
    std::vector<Entry> entries;
    bool enciphered = false;
    uint32_t align = 1, table_at = 80;
    bool has_table_at = false;

    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = std::string(argv[1]) + ":" + std::to_string(number) + ": ";
        std::istringstream words(line);
        std::string directive;
        if (!(words >> directive) || directive[0] == '#') continue;
        if (directive == "enciphered") {
            std::string v, extra;
            words >> v;
            if ((v != "yes" && v != "no") || (words >> extra)) return Fail(2, where + "enciphered yes or no");
            enciphered = v == "yes";
        } else if (directive == "align" || directive == "table-at") {
            std::string v, extra;
            words >> v;
            uint32_t n = 0;
            if (!ParseNumber(v, &n) || (words >> extra) || (directive == "align" && n == 0))
                return Fail(2, where + directive + " needs one number" + (directive == "align" ? " above 0" : ""));
            if (directive == "align") align = n;
            else {
                table_at = n;
                has_table_at = true;
            }
        } else if (directive == "item") {
            std::string main_text, sub_text, why, main, sub;
            words >> main_text >> sub_text;
            std::string file;
            std::getline(words >> std::ws, file);
            while (!file.empty() && (file.back() == ' ' || file.back() == '\t')) file.pop_back();
            if (sub_text.empty() || file.empty()) return Fail(2, where + "item MAINTYPE SUBTYPE FILE");
            if (!varnelo::tool::ParseTag(main_text, varnelo::tool::kMainTypeBytes, &main, &why) ||
                !varnelo::tool::ParseTag(sub_text, varnelo::tool::kSubTypeBytes, &sub, &why))
                return Fail(2, where + why);
            main.resize(varnelo::tool::kMainTypeBytes);
            sub.resize(varnelo::tool::kSubTypeBytes);
            const std::filesystem::path p = file;
            entries.push_back({main, sub, p.is_absolute() ? p : base / p});
        } else {
            return Fail(2, where + "unknown directive '" + directive + "'");
        }
    }

    try {
        ContainerBuilder builder(enciphered);
        builder.align_items(align);
        if (has_table_at) builder.table_at(table_at);
        for (const Entry &e : entries) {
            ItemDesc desc;
            desc.maintype = e.maintype;
            desc.subtype = e.subtype;
            if (!ReadFile(e.file, &desc.data)) return Fail(3, "cannot read '" + e.file.string() + "'");
            builder.add(std::move(desc));
        }
        const std::vector<uint8_t> bytes = builder.bytes();
        std::FILE *out = std::fopen(argv[2], "wb");
        if (out == nullptr) return Fail(6, std::string("cannot write '") + argv[2] + "': " + std::strerror(errno));
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (std::fclose(out) != 0 || !ok) {
            std::remove(argv[2]);
            return Fail(6, std::string("cannot write '") + argv[2] + "'");
        }
        std::printf("%s: %s container, %zu items, %zu bytes\n", argv[2], enciphered ? "enciphered" : "plain",
                    entries.size(), bytes.size());
    } catch (const std::exception &e) {
        return Fail(1, std::string("cannot make the container: ") + e.what());
    }
    return 0;
}
