// varnelo-mkimage: writes an image container from a small text manifest,
// for tests and demonstrations. It uses the test suite's container builder
// (and its encryption-direction RC6); the reader library itself only reads.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mkimage_help.h"
#include "names.h"
#include "support/builder.h"

namespace {

// Prints "varnelo-mkimage: MESSAGE" and returns `code`.
int Fail(int code, const std::string &message) {
    std::fprintf(stderr, "varnelo-mkimage: %s\n", message.c_str());
    return code;
}

// Finishes writing standard output. Returns 0, or 6 with a message when
// standard output refused what was written.
int FinishStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return Fail(6, std::string("cannot write the output: ") + std::strerror(errno));
    return 0;
}

// The largest container this tool makes: it is built in memory.
constexpr uint64_t kLargest = 256u << 20;

// Reads the whole file at `path`. Returns true with the bytes in `*data`;
// false with the system's reason in `*why`.
bool ReadFile(const std::filesystem::path &path, std::vector<uint8_t> *data, std::string *why) {
    std::FILE *in = std::fopen(path.string().c_str(), "rb");
    if (in == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    data->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        data->insert(data->end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    if (failed) *why = std::strerror(error);
    return !failed;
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
        std::fputs(kHelpText, stdout);
        return FinishStdout();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("varnelo-mkimage %s\n", VARNELO_TOOL_VERSION);
        return FinishStdout();
    }
    if (argc != 3) return Fail(2, "usage: varnelo-mkimage MANIFEST OUTPUT (--help for more)");
    const std::filesystem::path manifest = argv[1];
    const std::filesystem::path base = manifest.parent_path();

    std::ifstream in(manifest);
    if (!in) return Fail(3, std::string("cannot read '") + argv[1] + "': " + std::strerror(errno));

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

    // The size is known before anything is read: the header, the table and
    // every item's bytes at least.
    uint64_t least = 80 + uint64_t{1024} * entries.size();
    for (const Entry &e : entries) {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(e.file, error);
        if (!error) least += size;
    }
    if (least > kLargest)
        return Fail(1, "cannot make the container: it would be at least " + std::to_string(least) +
                           " bytes, and a container can be at most 256 MiB (268435456 bytes), since "
                           "varnelo-mkimage makes it in memory");

    try {
        ContainerBuilder builder(enciphered);
        builder.align_items(align);
        if (has_table_at) builder.table_at(table_at);
        for (const Entry &e : entries) {
            ItemDesc desc;
            desc.maintype = e.maintype;
            desc.subtype = e.subtype;
            std::string why;
            if (!ReadFile(e.file, &desc.data, &why))
                return Fail(3, "cannot read '" + e.file.string() + "': " + why);
            builder.add(std::move(desc));
        }
        std::vector<uint8_t> bytes;
        try {
            bytes = builder.bytes();
        } catch (const std::length_error &) {
            return Fail(1, "cannot make the container: it would be larger than 256 MiB (268435456 bytes), the "
                           "most varnelo-mkimage can make, since it makes it in memory");
        }
        std::FILE *out = std::fopen(argv[2], "wb");
        if (out == nullptr) return Fail(6, std::string("cannot write '") + argv[2] + "': " + std::strerror(errno));
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        const int error = errno;
        if (std::fclose(out) != 0 || !ok) {
            const std::string why = std::strerror(ok ? errno : error);
            std::remove(argv[2]);
            return Fail(6, std::string("cannot write '") + argv[2] + "': " + why);
        }
        std::printf("%s: %s container, %zu %s, %zu bytes\n", argv[2], enciphered ? "enciphered" : "plain",
                    entries.size(), entries.size() == 1 ? "item" : "items", bytes.size());
    } catch (const std::exception &e) {
        return Fail(1, std::string("cannot make the container: ") + e.what());
    }
    return 0;
}
