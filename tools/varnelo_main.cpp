// varnelo: the reference host. Lists what an image container holds and gets
// its items out, through the reader linked into this program or through a
// plug-in loaded from a file, exactly as any host would.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "container/format.h"
#include "container/image.h"
#include "container/items.h"
#include "host.h"
#include "names.h"
#include "os.h"

namespace varnelo::tool {
namespace {

// Exit codes; the help text lists them.
enum Exit : int {
    // No code is negative: ParseArgs returns -1 for a command to run, and main ends the program on
    // zero or more.
    kOk = 0,
    kFailure = 1,      // anything else (out of memory)
    kUsage = 2,        // bad command line
    kCannotOpen = 3,   // the image file cannot be opened
    kNotContainer = 4, // it opens but is no image container
    kNoItem = 5,       // no item with those tags
    kCannotWrite = 6,  // an output file, folder or standard output refused
    kShortItem = 7,    // an item's data ends before its length
    kNoPlugin = 8,     // --plugin: cannot load it, or not this interface
};

// Printed with fputs, not as a format, so the percent signs in it stand for themselves. The
// commands, options and exit codes told here repeat kShapes, ParseArgs and Exit and have to change
// with them.
constexpr char kHelp[] =
    "usage: varnelo [--plugin PATH] [--trace] COMMAND ...\n"
    "\n"
    "The reference host of the varnelo reader: shows what an image container\n"
    "holds and gets its items out.\n"
    "\n"
    "Commands:\n"
    "  list IMAGE [--json]        the container's form (plain or enciphered), its\n"
    "                             item count and one row per item record: index,\n"
    "                             main type, subtype, filelen, storelen, offset\n"
    "  extract IMAGE MAINTYPE SUBTYPE [-o FILE]\n"
    "                             writes the first item with these tags, exactly\n"
    "                             filelen bytes, to FILE (created or replaced; on\n"
    "                             failure removed) or to standard output\n"
    "  extract-all IMAGE -d DIR   writes every item into DIR (created if missing;\n"
    "                             its parent must exist), one new file per record\n"
    "  info                       the reader's identity: type, name, version, author\n"
    "\n"
    "Options:\n"
    "  --plugin PATH   use the plug-in at PATH (e.g. ./varnelo.dll or\n"
    "                  ./libvarnelo.so), loaded and negotiated as any host does,\n"
    "                  instead of the reader built into this program; a bare\n"
    "                  name is searched for as dlopen/LoadLibraryA search\n"
    "  --trace         copy the reader's debug output channel to standard error,\n"
    "                  one \"trace: \" line per line of text, as it is sent\n"
    "  --json          list: the same as JSON\n"
    "  -o, --output F  extract: write to F instead of standard output (\"-\" is\n"
    "                  standard output)\n"
    "  -d, --dir DIR   extract-all: the folder to write into\n"
    "  -h, --help      this text;  --version  the version\n"
    "  --              ends the options (for a tag that starts with '-')\n"
    "\n"
    "Tags: a main type is 8 bytes and a subtype 16, fixed-width and padded with\n"
    "NUL bytes. They are shown and given as text: printable ASCII as it is, a\n"
    "NUL byte as \\0, a backslash as \\\\, any other byte as \\xNN; the NUL padding\n"
    "is left out when shown and added back when given (so \"NOTE\" means\n"
    "N O T E and four NUL bytes). Spaces at the end of a tag are shown as \\x20,\n"
    "and a tag of NULs only as \\0. Quote tags for the shell.\n"
    "Lookup is the reader's: the first record with both tags wins, and a main\n"
    "type of \"VIDEZOR\\x20\" matches on the main type alone.\n"
    "\n"
    "extract-all file names: MAIN.SUB from the tags, padding dropped, every byte\n"
    "other than a letter, digit or - _ + = , @ written %XX (\"a/b\" -> a%2Fb), an\n"
    "empty tag as _, a leading _ before a Windows device name (CON, NUL, COM1,\n"
    "...). Names that an earlier record already has (case ignored) get ~INDEX\n"
    "appended. Files are created new and exclusively inside DIR: an existing\n"
    "file, link or folder of the same name is never followed or overwritten\n"
    "(that item fails, the others go on). Records that share their tags with an\n"
    "earlier one, or that the \"VIDEZOR\\x20\" rule would hide, cannot be reached\n"
    "by their tags alone: for those the tool opens the item by its tags and then\n"
    "points the item handle at the record's index in the open image's item\n"
    "table, so every record's own data is written.\n"
    "\n"
    "Items are read through the reader's operations, in aligned 8 MiB steps.\n"
    "A progress bar is shown on standard error when it is a terminal (not with\n"
    "--trace).\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  other failure (out of memory)\n"
    "  2  usage error\n"
    "  3  the image file cannot be opened (missing, no access, a folder, in use)\n"
    "  4  the file is not an image container (or its item table cannot be loaded)\n"
    "  5  no item with those tags\n"
    "  6  cannot write the output (file, folder or standard output)\n"
    "  7  an item's stored data ends before its length\n"
    "  8  the plug-in cannot be loaded or does not offer the interface\n"
    "With extract-all, a failing item does not stop the others; the exit code is\n"
    "that of the first failure.\n";

constexpr uint32_t kReadBytes = 8u << 20; // a multiple of 16: every read stays aligned
// Allocate and Free both use this value, because memory from an aligned new has to be given back
// with the same alignment.
constexpr size_t kReadAlignment = 4096;

// Prints "varnelo: MESSAGE" on standard error and returns `code`.
int Fail(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The arguments are evaluated before anything is printed, so a caller may pass strerror(errno)
// directly. Since the code comes back, a message and its return fit in one statement.
int Fail(int code, const char *format, ...) {
    std::fputs("varnelo: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return code;
}

int Usage(const std::string &message) {
    // The message can hold what the user typed, so it goes through %s rather than serving as the
    // format.
    Fail(kUsage, "%s", message.c_str());
    std::fputs("Try 'varnelo --help'.\n", stderr);
    return kUsage;
}

// ---- the debug channel ------------------------------------------------------

// Copies one text of the debug channel to standard error: each of its lines
// as "trace: LINE", bytes other than printable ASCII as \xNN.
void TraceListener(const char *text) {
    // The text is gathered in one string and sent by one call, so its lines stay together. The
    // text a, newline, b becomes the lines trace: a and trace: b.
    std::string out = "trace: ";
    for (const char *p = text; *p != '\0'; ++p) {
        // As a plain char, a byte above 0x7F could be negative and come out with more than two hex
        // digits.
        const auto b = static_cast<unsigned char>(*p);
        if (b == '\n') {
            out += '\n';
            // The prefix waits for more text, so a final newline leaves no empty trace line
            // behind.
            if (p[1] != '\0') out += "trace: ";
        } else if (b >= ' ' && b < 0x7F) {
            out += static_cast<char>(b);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    if (out.back() != '\n') out += '\n';
    std::fputs(out.c_str(), stderr);
}

// ---- progress ---------------------------------------------------------------

// A one-line progress bar on standard error for extractions that take a
// while: drawn only when standard error is a terminal, first after a short
// delay, and wiped when done.
class Progress {
public:
    // With a total of zero there is no share to show, so the bar stays off.
    Progress(bool enabled, uint64_t total) : enabled_(enabled && total > 0), total_(total) {}
    ~Progress() { Finish(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Add(uint64_t bytes) {
        // Counted before the checks, so the first drawing after the delay includes the bytes that
        // came before it.
        done_ += bytes;
        if (!enabled_) return;
        const auto now = Clock::now();
        if (now - start_ < std::chrono::milliseconds(300)) return;
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        Draw();
    }

    // Clearing the flag makes a second call do nothing, and a later Add may draw again; ExtractAll
    // counts on both.
    void Finish() {
        if (!drawn_) return;
        std::fprintf(stderr, "\r%*s\r", kLineWidth, "");
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBarWidth = 30;
    // Has to cover the longest line that Draw writes, as Finish wipes this many columns. The
    // percentage and the bar take 38, and the words between and after the two figures 8, which
    // leaves 13 for each figure.
    static constexpr int kLineWidth = 72;

    void Draw() {
        const double share = total_ == 0 ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
        // Both the bar and the percentage are cut, not rounded: at 99.9 percent there are 29 marks
        // and the number says 99, so 100 stands for a finished total.
        const int filled = static_cast<int>(share * kBarWidth);
        std::string bar(static_cast<size_t>(filled), '#');
        // Fills up to 30 with dots, and would cut a longer bar back to 30 if more bytes came than
        // the total foretold.
        bar.resize(kBarWidth, '.');
        std::fprintf(stderr, "\r%3d%% [%s] %.1f of %.1f MiB", static_cast<int>(share * 100), bar.c_str(),
                     static_cast<double>(done_) / 1048576.0, static_cast<double>(total_) / 1048576.0);
        std::fflush(stderr);
        drawn_ = true;
    }

    bool enabled_;
    uint64_t total_;
    uint64_t done_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_{};
    bool drawn_ = false;
};

// ---- the command line -------------------------------------------------------

struct Options {
    std::string command;
    std::vector<std::string> args;
    // These three point into argv, which lasts as long as the program; null means the option was
    // not given.
    const char *plugin = nullptr;
    const char *output = nullptr;
    const char *dir = nullptr;
    bool trace = false;
    bool json = false;
};

// Parses argv. Returns -1 with `*opt` filled when a command is to run;
// otherwise the exit code to end with (help, version, usage error).
int ParseArgs(int argc, char **argv, Options *opt) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value, so the loop does not read it again as an argument. Whatever
        // comes next is taken, even if it starts with '-'.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        // A lone '-' and an empty string are shorter than two characters and count as plain
        // arguments. The first plain argument is the command, wherever the options stand.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (opt->command.empty())
                opt->command = arg;
            else
                opt->args.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kHelp, stdout);
            // Standard output is buffered, so a full disk or a closed pipe may show at the flush
            // and not before.
            return std::fflush(stdout) == 0 ? kOk : kCannotWrite;
        } else if (arg == "--version") {
            std::printf("varnelo %s (reader interface %s)\n", VARNELO_TOOL_VERSION, VARNELO_INTERFACE_ID);
            return std::fflush(stdout) == 0 ? kOk : kCannotWrite;
        } else if (arg == "--trace") {
            opt->trace = true;
        } else if (arg == "--json") {
            opt->json = true;
        } else if (arg == "--plugin" || arg == "-o" || arg == "--output" || arg == "-d" || arg == "--dir") {
            const char *v = value();
            if (v == nullptr) return Usage(arg + " needs a value");
            if (arg == "--plugin") opt->plugin = v;
            else if (arg == "-o" || arg == "--output") opt->output = v;
            else opt->dir = v;
        } else if (arg.rfind("--plugin=", 0) == 0) {
            // Points into argv[i], because arg is a copy that ends with this round of the loop.
            // The nine characters of --plugin= are skipped; an empty rest counts as a given, empty
            // value.
            opt->plugin = argv[i] + 9;
        } else if (arg.rfind("--output=", 0) == 0) {
            opt->output = argv[i] + 9;
        } else if (arg.rfind("--dir=", 0) == 0) {
            opt->dir = argv[i] + 6;
        } else {
            return Usage("unknown option " + arg);
        }
    }
    if (opt->command.empty()) return Usage("no command given");

    struct Shape {
        const char *command;
        size_t args;
        // Which options the command accepts; dir also makes its option required.
        bool json, output, dir;
        const char *usage;
    };
    // A new command needs a row here and a branch in main, where the last return takes whatever is
    // left.
    static constexpr Shape kShapes[] = {
        {"list", 1, true, false, false, "list IMAGE [--json]"},
        {"extract", 3, false, true, false, "extract IMAGE MAINTYPE SUBTYPE [-o FILE]"},
        {"extract-all", 1, false, false, true, "extract-all IMAGE -d DIR"},
        {"info", 0, false, false, false, "info"},
    };
    for (const Shape &s : kShapes) {
        if (opt->command != s.command) continue;
        const std::string usage = std::string("usage: varnelo [--plugin PATH] [--trace] ") + s.usage;
        if (opt->args.size() != s.args) return Usage(usage);
        // An option the command has no use for is refused rather than ignored.
        if ((opt->json && !s.json) || (opt->output && !s.output) || (opt->dir && !s.dir)) return Usage(usage);
        if (s.dir && opt->dir == nullptr) return Usage(usage);
        return -1;
    }
    return Usage("unknown command '" + opt->command + "'");
}

// ---- images and items -------------------------------------------------------

// A read buffer of 8 MiB, aligned, taken once.
struct ReadBuffer {
    struct Free {
        void operator()(uint8_t *p) const { ::operator delete[](p, std::align_val_t{kReadAlignment}); }
    };
    std::unique_ptr<uint8_t[], Free> data;

    bool Allocate() {
        // With nothrow, a failed allocation gives null instead of an exception, and Start reports
        // it as out of memory.
        data.reset(static_cast<uint8_t *>(
            ::operator new[](kReadBytes, std::align_val_t{kReadAlignment}, std::nothrow)));
        return data != nullptr;
    }
};

// One item record as the open image's in-memory table holds it.
struct RecordView {
    // A copy of the bytes, not a pointer into the image, so it stays valid after Img_Close. The
    // tags have their full width and no closing NUL.
    RecordTags tags;
    uint32_t storelen, filelen, offset;
};

// Reads the table straight from the handle, not through the reader's operations, so the handle has
// to have the layout of container/image.h whichever reader made it. An image without items gives
// an empty list.
std::vector<RecordView> Records(const ImageHandle &image) {
    using namespace varnelo::container;
    const uint32_t count = ItemCount(image);
    std::vector<RecordView> records(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = Record(image, i);
        RecordView &r = records[i];
        std::memcpy(r.tags.maintype, rec + kRecordMainType, kMainTypeBytes);
        std::memcpy(r.tags.subtype, rec + kRecordSubType, kSubTypeBytes);
        // The numbers are little-endian in the table, whatever the host's own byte order is.
        r.storelen = load_le32(rec + kRecordStoreLen);
        r.filelen = load_le32(rec + kRecordFileLen);
        r.offset = load_le32(rec + kRecordOffset);
    }
    return records;
}

// Opens the image at `path`. Returns kOk with `*image` set; kCannotOpen when
// the file cannot be opened for reading, kNotContainer when it can but the
// reader refuses it. Img_Open gives null for both, so the file is tried
// first.
int OpenImage(const Reader &reader, const char *path, ImageHandle **image) {
    std::string why;
    if (!os::CanOpenForReading(path, &why)) return Fail(kCannotOpen, "cannot open '%s': %s", path, why.c_str());
    *image = reader.ops->Img_Open(path);
    if (*image == nullptr) return Fail(kNotContainer, "'%s' is not an image container", path);
    return kOk;
}

// Copies an open item's `size` bytes to `out`, reading through the reader
// in aligned 8 MiB steps. Returns kOk once `size` bytes are written;
// kShortItem when the reader delivers fewer, kCannotWrite when `out` takes
// fewer; `*why` then tells.
int CopyItem(const ImageOps &ops, ImageHandle *image, ItemHandle *item, uint32_t size, std::FILE *out,
             ReadBuffer &buffer, Progress &progress, std::string *why) {
    uint64_t done = 0;
    // An item of size zero is done without a read.
    while (done < size) {
        // Asks for a full buffer even when less is left, since every read is to stay aligned; the
        // surplus is dropped below.
        uint32_t got = ops.Img_ReadItemData(image, item, buffer.data.get(), kReadBytes);
        if (got == 0) {
            *why = std::string("its data ends after ").append(std::to_string(done)).append(" of ").append(std::to_string(size)).append(" bytes");
            return kShortItem;
        }
        // Takes the least of what the reader claims, what the buffer holds and what is still due.
        // An item of 20 MiB comes as 8, 8 and 4 MiB at full reads, and a count above the buffer's
        // size cannot lead fwrite past its end.
        got = static_cast<uint32_t>(std::min<uint64_t>({got, kReadBytes, size - done}));
        if (std::fwrite(buffer.data.get(), 1, got, out) != got) {
            *why = std::strerror(errno);
            return kCannotWrite;
        }
        done += got;
        progress.Add(got);
    }
    return kOk;
}

// The reader, the trace and the buffer of one run, set up in that order and
// given back in the reverse.
class Session {
public:
    ~Session() {
        // The listener goes first, because set_listener belongs to the reader that CloseReader
        // gives back. This also runs when Start failed halfway; tracing_ tells whether there is a
        // listener to take out.
        if (tracing_) os::StopTrace(reader.set_listener);
        CloseReader(&reader);
    }

    // Returns kOk when everything is ready; kNoPlugin or kFailure otherwise.
    int Start(const Options &opt) {
        std::string why;
        const bool ok = opt.plugin != nullptr ? OpenPlugin(opt.plugin, &reader, &why) : OpenBuiltIn(&reader, &why);
        if (!ok) return Fail(kNoPlugin, "%s", why.c_str());
        if (opt.trace) {
            // Hooked in before an image is opened, so the trace covers the opening too.
            tracing_ = os::StartTrace(reader.set_listener, TraceListener);
            // A missing trace does not stop the command. Fail serves for its prefix here, and its
            // return value is dropped.
            if (!tracing_) Fail(kOk, "warning: this reader's debug channel cannot be heard; no trace");
        }
        if (!buffer.Allocate()) return Fail(kFailure, "out of memory");
        return kOk;
    }

    // Commands work through its ops and have to close their items and images before the session
    // ends.
    Reader reader;
    ReadBuffer buffer;

private:
    bool tracing_ = false;
};

// Finishes writing standard output. Returns `code`, or kCannotWrite when
// standard output refused what was written.
int FinishStdout(int code) {
    // The flush brings out errors of data still in the buffer, and ferror those of earlier prints,
    // whose results are not looked at. A refused output outranks the code passed in.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        return Fail(kCannotWrite, "cannot write the output: %s", std::strerror(error));
    }
    return code;
}

// ---- commands -----------------------------------------------------------

int Info(Session &s) {
    const Reader &r = s.reader;
    std::printf("reader:     %s\n", r.source.c_str());
    std::printf("type:       %s\n", r.type);
    // Name and author may be null, which printf must not get for %s.
    std::printf("name:       %s\n", r.name != nullptr ? r.name : "");
    std::printf("version:    %" PRIu32 " (0x%" PRIx32 ")\n", r.version, r.version);
    std::printf("author:     %s\n", r.author != nullptr ? r.author : "");
    std::printf("interface:  %s, 6 operations\n", VARNELO_INTERFACE_ID);
    return FinishStdout(kOk);
}

// `text` as a JSON string: quote, backslash and control bytes escaped, other
// bytes as they are (a path is passed on in the system's encoding).
std::string Json(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 up do not pass for control bytes.
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20) {
            char hex[7];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
            continue;
        }
        // A tag shown as \0 has its backslash doubled here, so a JSON parser gives back the same
        // text that the table shows.
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

int List(Session &s, const Options &opt) {
    const char *path = opt.args[0].c_str();
    ImageHandle *image = nullptr;
    if (const int code = OpenImage(s.reader, path, &image); code != kOk) return code;
    const std::vector<RecordView> records = Records(*image);
    const bool enciphered = image->encrypted != 0;
    // All that is shown was copied out above, the form included, so the image need not stay open
    // while the output is written.
    s.reader.ops->Img_Close(image);

    struct Row {
        std::string main, sub;
    };
    std::vector<Row> rows;
    rows.reserve(records.size());
    for (const RecordView &r : records)
        rows.push_back({TagText(r.tags.maintype, kMainTypeBytes), TagText(r.tags.subtype, kSubTypeBytes)});

    if (opt.json) {
        // The array is left open without a newline: each item brings its own, with a comma before
        // all but the first, and an empty list closes as [].
        std::printf("{\n  \"image\": %s,\n  \"form\": \"%s\",\n  \"itemcount\": %zu,\n  \"items\": [",
                    Json(path).c_str(), enciphered ? "enciphered" : "plain", records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const RecordView &r = records[i];
            // The hex members give the tag bytes whole, with the padding that the text form drops.
            std::printf("%s\n    {\"index\": %zu, \"maintype\": %s, \"subtype\": %s, \"maintype_hex\": \"%s\", "
                        "\"subtype_hex\": \"%s\", \"filelen\": %" PRIu32 ", \"storelen\": %" PRIu32
                        ", \"offset\": %" PRIu32 "}",
                        i == 0 ? "" : ",", i, Json(rows[i].main).c_str(), Json(rows[i].sub).c_str(),
                        HexBytes(r.tags.maintype, kMainTypeBytes).c_str(),
                        HexBytes(r.tags.subtype, kSubTypeBytes).c_str(), r.filelen, r.storelen, r.offset);
        }
        std::printf("%s]\n}\n", records.empty() ? "" : "\n  ");
        return FinishStdout(kOk);
    }

    std::printf("image:  %s\nform:   %s\nitems:  %zu\n", path, enciphered ? "enciphered" : "plain", records.size());
    if (!records.empty()) {
        // The lengths of the column titles, the least each column can have; longer values widen
        // it.
        size_t wmain = 8, wsub = 7, windex = 5, wfile = 7, wstore = 8;
        for (size_t i = 0; i < records.size(); ++i) {
            wmain = std::max(wmain, rows[i].main.size());
            wsub = std::max(wsub, rows[i].sub.size());
            windex = std::max(windex, std::to_string(i).size());
            wfile = std::max(wfile, std::to_string(records[i].filelen).size());
            wstore = std::max(wstore, std::to_string(records[i].storelen).size());
        }
        auto w = [](size_t v) { return static_cast<int>(v); };
        std::printf("\n%*s  %-*s  %-*s  %*s  %*s  %s\n", w(windex), "index", w(wmain), "maintype", w(wsub),
                    "subtype", w(wfile), "filelen", w(wstore), "storelen", "offset");
        for (size_t i = 0; i < records.size(); ++i) {
            const RecordView &r = records[i];
            std::printf("%*zu  %-*s  %-*s  %*" PRIu32 "  %*" PRIu32 "  0x%08" PRIx32 "\n", w(windex), i, w(wmain),
                        rows[i].main.c_str(), w(wsub), rows[i].sub.c_str(), w(wfile), r.filelen, w(wstore),
                        r.storelen, r.offset);
        }
    }
    return FinishStdout(kOk);
}

int Extract(Session &s, const Options &opt) {
    const char *path = opt.args[0].c_str();
    std::string main, sub, why;
    // Both tags are parsed before the image is opened, so a malformed one is a usage error
    // whatever the file is. why holds the reason of the first that failed.
    if (!ParseTag(opt.args[1], kMainTypeBytes, &main, &why) || !ParseTag(opt.args[2], kSubTypeBytes, &sub, &why))
        return Usage(why);
    const ImageOps &ops = *s.reader.ops;
    ImageHandle *image = nullptr;
    if (const int code = OpenImage(s.reader, path, &image); code != kOk) return code;

    // Img_OpenItem compares exactly 8 and 16 bytes: both are full-width,
    // NUL-terminated buffers.
    ItemHandle *item = ops.Img_OpenItem(image, main.data(), sub.data());
    if (item == nullptr) {
        ops.Img_Close(image);
        const auto *m = reinterpret_cast<const uint8_t *>(main.data());
        const auto *t = reinterpret_cast<const uint8_t *>(sub.data());
        return Fail(kNoItem, "no item %s %s in '%s'", TagText(m, kMainTypeBytes).c_str(),
                    TagText(t, kSubTypeBytes).c_str(), path);
    }
    const uint32_t size = ops.Img_GetItemSize(image, item);

    const bool to_stdout = opt.output == nullptr || std::strcmp(opt.output, "-") == 0;
    std::FILE *out = stdout;
    if (!to_stdout) {
        why = "it is the image itself"; // replaced by CreateOutput's reason
        // Compared before CreateOutput runs, which would replace the very file being read.
        out = os::SameFile(path, opt.output) ? nullptr : os::CreateOutput(opt.output, &why);
        if (out == nullptr) {
            ops.Img_CloseItem(image, item);
            ops.Img_Close(image);
            return Fail(kCannotWrite, "cannot write '%s': %s", opt.output, why.c_str());
        }
    }

    int code;
    {
        // The block ends the bar's life early: its destructor wipes the line before a message is
        // printed.
        Progress progress(os::StderrIsTerminal() && !opt.trace, size);
        code = CopyItem(ops, image, item, size, out, s.buffer, progress, &why);
    }
    ops.Img_CloseItem(image, item);
    ops.Img_Close(image);

    const char *target = to_stdout ? "standard output" : opt.output;
    if (to_stdout) {
        // Success ends here; a failure goes on to the messages below, and the bytes already sent
        // cannot be taken back.
        if (code == kOk) return FinishStdout(kOk);
    } else if (std::fclose(out) != 0 && code == kOk) {
        // The last bytes may be refused only at fclose. An earlier failure keeps its own code and
        // reason, as it came first.
        code = kCannotWrite;
        why = std::strerror(errno);
    }
    // A partial file could pass for a whole item.
    if (code != kOk && !to_stdout) std::remove(opt.output);
    if (code == kShortItem) return Fail(code, "cannot read the item %s %s in full: %s", opt.args[1].c_str(),
                                        opt.args[2].c_str(), why.c_str());
    if (code != kOk) return Fail(code, "cannot write %s: %s", target, why.c_str());
    return kOk;
}

// Opens record `index` of the image for reading. Img_OpenItem finds the
// first record with the tags; when that is an earlier record (a duplicate,
// or the main-type-only rule of "VIDEZOR "), the handle is pointed at the
// record's own index in the in-memory table. Returns the handle, or null.
ItemHandle *OpenRecord(const ImageOps &ops, ImageHandle *image, const RecordView &r, uint32_t index) {
    // One byte more than the tag, zeroed, so a tag that fills its width still ends in a NUL.
    char main[kMainTypeBytes + 1] = {};
    char sub[kSubTypeBytes + 1] = {};
    std::memcpy(main, r.tags.maintype, kMainTypeBytes);
    std::memcpy(sub, r.tags.subtype, kSubTypeBytes);
    ItemHandle *item = ops.Img_OpenItem(image, main, sub);
    // If records 2 and 5 share their tags, asking for 5 gives a handle on 2, and this moves it to
    // 5. It comes right after opening, before the size is asked or a byte is read.
    if (item != nullptr && item->index != index) item->index = index;
    return item;
}

int ExtractAll(Session &s, const Options &opt) {
    const char *path = opt.args[0].c_str();
    const ImageOps &ops = *s.reader.ops;
    ImageHandle *image = nullptr;
    if (const int code = OpenImage(s.reader, path, &image); code != kOk) return code;

    os::OutputDir dir;
    std::string why;
    // Comes after the image is open, so a file that is no container does not leave a new folder
    // behind.
    if (!os::OpenOutputDir(opt.dir, &dir, &why)) {
        ops.Img_Close(image);
        return Fail(kCannotWrite, "cannot write into '%s': %s", opt.dir, why.c_str());
    }

    const std::vector<RecordView> records = Records(*image);
    std::vector<RecordTags> tags;
    uint64_t total = 0;
    for (const RecordView &r : records) {
        tags.push_back(r.tags);
        // Summed in 64 bits: each length has 32, and a few large items would overflow that.
        total += r.filelen;
    }
    // All names are made in one go, since a clash shows only against earlier ones; names[i]
    // belongs to records[i].
    const std::vector<std::string> names = ItemFileNames(tags);

    if (!records.empty()) std::printf("%5s  %10s  %s\n", "index", "bytes", "file");

    int first_failure = kOk;
    size_t written = 0;
    uint64_t bytes = 0;
    Progress progress(os::StderrIsTerminal() && !opt.trace, total);
    for (uint32_t i = 0; i < records.size(); ++i) {
        const char *name = names[i].c_str();
        int code = kOk;
        // Opened before the file is created, so a record the reader refuses leaves no empty file.
        ItemHandle *item = OpenRecord(ops, image, records[i], i);
        std::FILE *out = nullptr;
        if (item == nullptr) {
            code = kNoItem;
            why = "the reader cannot open it";
        } else if ((out = os::CreateInDir(dir, name, &why)) == nullptr) {
            code = kCannotWrite;
        } else {
            const uint32_t size = ops.Img_GetItemSize(image, item);
            code = CopyItem(ops, image, item, size, out, s.buffer, progress, &why);
            // Closed whatever CopyItem returned; an error here counts only when the copy itself
            // went well.
            if (std::fclose(out) != 0 && code == kOk) {
                code = kCannotWrite;
                why = std::strerror(errno);
            }
            // Reached with a file created just above, so what is removed is this item's own. When
            // CreateInDir fails, the file in the way is left alone.
            if (code != kOk) os::RemoveFromDir(dir, name);
        }
        // Also covers an item that opened but whose file could not be created.
        if (item != nullptr) ops.Img_CloseItem(image, item);

        progress.Finish(); // the bar is drawn again on the next item's bytes
        if (code == kOk) {
            ++written;
            bytes += records[i].filelen;
            std::printf("%5" PRIu32 "  %10" PRIu32 "  %s\n", i, records[i].filelen, name);
            // Flushed per row, so rows and failure messages keep their order when both streams go
            // to one place.
            std::fflush(stdout);
        } else {
            Fail(code, "item %" PRIu32 " (%s %s) -> '%s': %s", i,
                 TagText(records[i].tags.maintype, kMainTypeBytes).c_str(),
                 TagText(records[i].tags.subtype, kSubTypeBytes).c_str(), name, why.c_str());
            if (first_failure == kOk) first_failure = code;
        }
    }
    progress.Finish();
    os::CloseOutputDir(&dir);
    ops.Img_Close(image);
    std::printf("%zu of %zu items, %" PRIu64 " bytes, written to %s\n", written, records.size(), bytes, opt.dir);
    return FinishStdout(first_failure);
}

} // namespace
} // namespace varnelo::tool

int main(int argc, char **argv) {
    using namespace varnelo::tool;
    // Comes before ParseArgs, which may already print the help or the version.
    os::UseBinaryStdStreams();
    Options opt;
    if (const int code = ParseArgs(argc, argv, &opt); code >= 0) return code;

    // Lives until main returns, so the reader is closed after the command has given its code.
    Session session;
    if (const int code = session.Start(opt); code != kOk) return code;
    if (opt.command == "info") return Info(session);
    if (opt.command == "list") return List(session, opt);
    if (opt.command == "extract") return Extract(session, opt);
    // ParseArgs lets four commands through, so what is left here is extract-all.
    return ExtractAll(session, opt);
}
