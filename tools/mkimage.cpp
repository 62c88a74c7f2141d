// varnelo-mkimage: writes an image container from a small text manifest,
// for tests and demonstrations: a front end of the archive library's writer,
// so it streams whatever the size, up to the format's limits.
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
#include <vector>

#include "exit_codes.h"
#include "mkimage_help.h"
#include "names.h"
#include "os.h"
#include "owned.h"
#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"
#include "writer_bar.h"

namespace {

// The exit codes of the varnelo tool that this one shares, as plain ints
// (so that a call of Fail() below never finds the tool's by their type).
constexpr int kOk = varnelo::tool::kOk;
constexpr int kFailure = varnelo::tool::kFailure;
constexpr int kUsage = varnelo::tool::kUsage;
constexpr int kCannotOpen = varnelo::tool::kCannotOpen;
constexpr int kCannotWrite = varnelo::tool::kCannotWrite;

// Prints "varnelo-mkimage: MESSAGE" and returns `code`.
int Fail(int code, const std::string &message) {
    // The message is passed as an argument and not as the format, so a percent sign in a path
    // prints as it stands.
    std::fprintf(stderr, "varnelo-mkimage: %s\n", message.c_str());
    return code;
}

// Finishes writing standard output. Returns kOk, or kCannotWrite with a
// message when standard output refused what was written.
int FinishStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return Fail(kCannotWrite, std::string("cannot write the output: ") + std::strerror(errno));
    return kOk;
}

// Parses a number (decimal, or hex with 0x) into `*value`. Returns true
// when the whole text is a number that fits 32 bits.
bool ParseNumber(const std::string &text, uint32_t *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    // Base 0 takes the radix from the prefix: "80" and "0x50" both give 80, and "010" gives 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // The end check refuses trailing text such as "12k", and the range check lets 4294967295
    // through but not 4294967296. The sign needs its own test because strtoull accepts a minus and
    // wraps the result, so some negative texts would come out as small positive numbers.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || text[0] == '-') return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// True when `line` is text: UTF-8 with no control character but a tab.
bool IsText(const std::string &line) {
    for (size_t at = 0; at < line.size();) {
        uint32_t cp = 0;
        const size_t n = varnelo::tool::NextCodePoint(line, at, &cp);
        if (n == 0 || (cp < 0x20 && cp != '\t') || cp == 0x7F) return false;
        at += n;
    }
    return true;
}

// True when `a` and `b` are one file (the same device and inode, or volume
// and file index), whatever their names.
bool SameFile(const std::filesystem::path &a, const std::filesystem::path &b) {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

} // namespace

int main(int argc, char **argv) {
    varnelo::tool::os::RemoveTempOnSignals();
    varnelo::tool::os::SayInterrupted("varnelo-mkimage");
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kHelpText, stdout);
        return FinishStdout();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("varnelo-mkimage %s\n", VARNELO_TOOL_VERSION);
        return FinishStdout();
    }
    // MANIFEST OUTPUT, with --force anywhere.
    bool force = false;
    std::vector<char *> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0 && !force) force = true;
        else args.push_back(argv[i]);
    }
    if (args.size() != 2) return Fail(kUsage, "usage: varnelo-mkimage MANIFEST OUTPUT [--force] (--help for more)");
    argv[1] = args[0];
    argv[2] = args[1];
    const std::filesystem::path manifest = argv[1];
    const std::filesystem::path output = argv[2];
    if (SameFile(manifest, output))
        return Fail(kCannotWrite, std::string("cannot write '") + argv[2] + "': it is the manifest itself");
    const std::filesystem::path base = manifest.parent_path();

    std::ifstream in(manifest);
    if (!in) return Fail(kCannotOpen, std::string("cannot read '") + argv[1] + "': " + std::strerror(errno));

    struct Entry {
        std::string maintype, subtype;
        std::filesystem::path file;
        std::string name; // as the manifest gives it, for the progress bar
    };
    std::vector<Entry> entries;
    bool enciphered = false;
    uint32_t align = 1, table_at = VARNELO_HEADER_SIZE;
    bool has_table_at = false;

    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = std::string(argv[1]) + ":" + std::to_string(number) + ": ";
        if (!IsText(line))
            return Fail(kUsage, std::string("'") + argv[1] + "' is not a manifest: its line " + std::to_string(number) +
                                    " holds bytes that are not text (a manifest is lines of UTF-8 text)");
        std::istringstream words(line);
        std::string directive;
        if (!(words >> directive) || directive[0] == '#') continue;
        if (directive == "enciphered") {
            std::string v, extra;
            words >> v;
            if ((v != "yes" && v != "no") || (words >> extra)) return Fail(kUsage, where + "enciphered yes or no");
            enciphered = v == "yes";
        } else if (directive == "align" || directive == "table-at") {
            std::string v, extra;
            words >> v;
            uint32_t n = 0;
            if (!ParseNumber(v, &n) || (words >> extra) || (directive == "align" && n == 0))
                return Fail(kUsage, where + directive + " needs one number" + (directive == "align" ? " above 0" : ""));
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
            if (sub_text.empty() || file.empty()) return Fail(kUsage, where + "item MAINTYPE SUBTYPE FILE");
            if (!varnelo::tool::ParseTag(main_text, varnelo::tool::kMainTypeBytes, &main, &why) ||
                !varnelo::tool::ParseTag(sub_text, varnelo::tool::kSubTypeBytes, &sub, &why))
                return Fail(kUsage, where + why);
            main.resize(varnelo::tool::kMainTypeBytes);
            sub.resize(varnelo::tool::kSubTypeBytes);
            const std::filesystem::path p = file;
            entries.push_back({main, sub, p.is_absolute() ? p : base / p, file});
            if (SameFile(entries.back().file, output))
                return Fail(kCannotWrite, std::string("cannot write '") + argv[2] + "': it is the item file of " +
                                              where.substr(0, where.size() - 2));
        } else {
            return Fail(kUsage, where + "unknown directive '" + directive + "'");
        }
    }

    // The writer looks at every item's file as it is added and checks the
    // limits before it writes anything.
    VarneloWriter *made = nullptr;
    const uint32_t flags =
        (enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN) | (force ? VARNELO_WRITE_REPLACE : 0u);
    // The reason names the system's error (a path through a file: "Not a
    // directory"), else the status's sentence.
    VarneloFailure failure = VARNELO_FAILURE_INIT;
    int32_t status = varnelo_writer_create_ex(argv[2], flags, &made, &failure);
    if (status == VARNELO_ARCHIVE_E_EXISTS)
        return Fail(kCannotWrite, std::string("'") + argv[2] + "' exists; nothing was written: --force replaces it");
    if (status != VARNELO_ARCHIVE_OK)
        return Fail(kCannotWrite, std::string("cannot write '") + argv[2] + "': " + failure.message);
    const varnelo::tool::Writer writer(made);
    auto fail = [&](int32_t why) {
        const std::string message = varnelo_writer_message(writer.get());
        switch (why) {
        case VARNELO_ARCHIVE_E_SOURCE:
        case VARNELO_ARCHIVE_E_NOT_REGULAR:
            return Fail(kCannotOpen, message);
        case VARNELO_ARCHIVE_E_LIMIT:
            return Fail(kFailure, "cannot make the container: " + message);
        case VARNELO_ARCHIVE_E_NO_MEMORY:
            return Fail(kFailure, "cannot make the container: out of memory");
        default:
            return Fail(kCannotWrite, message.empty() ? std::string("cannot write '") + argv[2] + "'" : message);
        }
    };
    status = varnelo_writer_set_layout(writer.get(), has_table_at ? table_at : VARNELO_HEADER_SIZE, align);
    if (status != VARNELO_ARCHIVE_OK) return fail(status);
    for (const Entry &e : entries) {
        const std::string path = e.file.string();
        VarneloWriterItem item{};
        item.maintype = reinterpret_cast<const uint8_t *>(e.maintype.data());
        item.subtype = reinterpret_cast<const uint8_t *>(e.subtype.data());
        item.source = VARNELO_SOURCE_FILE;
        item.path = path.c_str();
        status = varnelo_writer_add(writer.get(), &item, nullptr);
        if (status != VARNELO_ARCHIVE_OK) return fail(status);
    }
    // An interrupt removes the writer's temporary file; the bar shows each
    // item by the name the manifest gives its file.
    varnelo_writer_watch_temp(
        writer.get(), [](void *, const char *temp) { varnelo::tool::os::WatchTempFile(temp); }, nullptr);
    varnelo::tool::WriterBar bar(writer.get(), true, [&](uint32_t i) { return entries[i].name; });
    varnelo::tool::os::HoldInterrupts(); // until the writer's temporary file is known
    status = varnelo_writer_finish(writer.get());
    varnelo::tool::os::ReleaseInterrupts();
    bar.Finish();
    if (status != VARNELO_ARCHIVE_OK) return fail(status);
    VarneloWriteResult result{};
    varnelo_writer_result(writer.get(), &result);
    // A standard stream's name gets the container in place (as the writer
    // takes it): the summary then goes to standard error.
    const bool to_stdout = varnelo_output_standard_stream(argv[2]) == 1;
    std::fprintf(to_stdout ? stderr : stdout, "%s: %s container, %llu %s, %llu bytes\n",
                 to_stdout ? "standard output" : argv[2], enciphered ? "enciphered" : "plain",
                 static_cast<unsigned long long>(entries.size()), entries.size() == 1 ? "item" : "items",
                 static_cast<unsigned long long>(result.filesize));
    return FinishStdout();
}
