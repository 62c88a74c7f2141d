// Messages and the session shared by the commands.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "os.h"
#include "pattern.h"

namespace varnelo::tool {
namespace {

// The reader's alignment notice, "Please process according to the alignment
// rules!", as the channel sends it (GBK) and in UTF-8.
constexpr char kNoticeGbk[] =
    "\xC7\xEB\xB0\xB4\xD5\xD5\xB6\xD4\xC6\xEB\xB9\xE6\xD4\xF2\xC0\xB4\xB4\xA6\xC0\xED\xA3\xA1";
constexpr char kNoticeUtf8[] = "\u8BF7\u6309\u7167\u5BF9\u9F50\u89C4\u5219\u6765\u5904\u7406\uFF01";

// How the trace shows the channel's texts: set once, before the first text.
enum class TraceForm { kEscaped, kNoticeInUtf8, kRaw };
TraceForm g_trace_form = TraceForm::kEscaped;

// Copies one text of the debug channel to standard error: each of its lines
// as "trace: LINE". With --trace-raw the line's bytes are as they came;
// otherwise bytes other than printable ASCII are \xNN, except that a line
// that is the alignment notice is written in UTF-8 when the locale's
// character set is UTF-8.
void TraceListener(const char *text) {
    std::string out;
    const std::string_view all(text);
    for (size_t at = 0; at < all.size() || out.empty();) {
        const size_t end = std::min(all.find('\n', at), all.size());
        const std::string_view line = all.substr(at, end - at);
        out += "trace: ";
        if (g_trace_form == TraceForm::kRaw) {
            out += line;
        } else if (g_trace_form == TraceForm::kNoticeInUtf8 && line == kNoticeGbk) {
            out += kNoticeUtf8;
        } else {
            for (const char ch : line) {
                const auto b = static_cast<unsigned char>(ch);
                if (b >= ' ' && b < 0x7F) {
                    out += ch;
                } else {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", b);
                    out += hex;
                }
            }
        }
        out += '\n';
        at = end + 1;
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
}

// Fail on a va_list.
int FailV(int code, const char *format, va_list args) {
    std::fputs("varnelo: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    return code;
}

} // namespace

int Fail(int code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    FailV(code, format, args);
    va_end(args);
    return code;
}

int CloseAndFail(Image &image, int code, const char *format, ...) {
    image.reset();
    va_list args;
    va_start(args, format);
    FailV(code, format, args);
    va_end(args);
    return code;
}

namespace {
const char *g_usage_command = nullptr;
} // namespace

void SetUsageCommand(const char *name) { g_usage_command = name; }

int Usage(const std::string &message) {
    Fail(kUsage, "%s", message.c_str());
    if (g_usage_command != nullptr)
        std::fprintf(stderr, "Try 'varnelo help %s'.\n", g_usage_command);
    else
        std::fputs("Try 'varnelo --help'.\n", stderr);
    return kUsage;
}



int FinishStdout(int code) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        // A reader that went away wants no more: no message.
        if (os::StdoutPipeClosed(error)) return kClosedOutput;
        return Fail(kCannotWrite, "cannot write the output: %s", std::strerror(error));
    }
    return code;
}

std::string Quoted(const uint8_t *tag, size_t width) {
    std::string out = "\"";
    for (char ch : TagText(tag, width)) {
        if (ch == '"') out += "\\x22";
        else out += ch;
    }
    return out + "\"";
}

std::string QuotedTags(const RecordTags &tags) {
    return Quoted(tags.maintype, kMainTypeBytes) + " " + Quoted(tags.subtype, kSubTypeBytes);
}

Session::~Session() {
    if (tracing_) os::StopTrace(reader.set_listener);
    CloseReader(&reader);
}

int Session::Start(const Options &opt) {
    options = &opt;
    std::string why;
    bool ok;
    if (opt.plugin != nullptr) {
        const std::string path = os::PluginPath(opt.plugin);
        // A path to a FIFO or a device would keep the loader waiting, or
        // read what is not a library: such a path is refused before loading.
        bool not_regular = false;
        if (os::HasFolder(path.c_str()) && !os::CanOpenForReading(path.c_str(), &why, &not_regular) && not_regular)
            return Fail(kNoPlugin, "%s", why.c_str());
        ok = OpenPlugin(path.c_str(), &reader, &why);
    } else {
        ok = OpenBuiltIn(&reader, &why);
    }
    if (!ok) return Fail(kNoPlugin, "%s", why.c_str());
    if (opt.trace) {
        g_trace_form = opt.trace_raw         ? TraceForm::kRaw
                       : os::LocaleIsUtf8() ? TraceForm::kNoticeInUtf8
                                            : TraceForm::kEscaped;
        tracing_ = os::StartTrace(reader.set_listener, TraceListener);
        if (!tracing_) Fail(kOk, "warning: this reader's debug channel cannot be heard; no trace");
    }
    if (!buffer.Allocate()) return Fail(kFailure, "out of memory");
    return kOk;
}

int LoadCatalogue(const char *path, const char *name, Catalogue *catalogue) {
    OpenFailure failure;
    if (ReadCatalogue(path, catalogue, &failure)) return kOk;
    return TellOpenFailure(failure, name);
}

int TellOpenFailure(const OpenFailure &failure, const char *name) {
    const int code = failure.kind == OpenFailure::kCannotOpen || failure.kind == OpenFailure::kNotRegular
                         ? kCannotOpen
                     : failure.kind == OpenFailure::kNoMemory ? kFailure
                                                              : kNotContainer;
    return Fail(code, "%s", Describe(failure, name).c_str());
}

std::string NoMatchText(const Catalogue &catalogue, const std::string &pattern) {
    std::string text = "no record matches '" + pattern + "'";
    // A maintype alone: the records of that maintype, whatever their subtype.
    std::vector<std::string> unmatched;
    const std::string wider = pattern + " *";
    SelectRecords(catalogue, {wider}, &unmatched);
    if (unmatched.empty()) text += "; did you mean '" + wider + "'?";
    return text;
}

int SelectedRecords(const Catalogue &catalogue, const Options &opt, std::vector<bool> *selected) {
    std::vector<std::string> unmatched;
    *selected = SelectRecords(catalogue, opt.patterns, &unmatched);
    for (const std::string &pattern : unmatched) Fail(kNoItem, "%s", NoMatchText(catalogue, pattern).c_str());
    return unmatched.empty() ? kOk : kNoItem;
}

int Session::OpenImage(const char *path, Catalogue *catalogue, Image *image) {
    const char *name = options->image_name.c_str();
    if (const int code = LoadCatalogue(path, name, catalogue); code != kOk) return code;
    *image = Image(reader.ops->Img_Open(os::ReaderPath(path).c_str()), ImageCloser{reader.ops});
    if (*image == nullptr) {
        std::string why;
        if (!os::CanOpenForReading(path, &why)) return Fail(kCannotOpen, "cannot open '%s': %s", name, why.c_str());
        return Fail(kNotContainer, "the reader cannot open '%s' as an image container", name);
    }
    return kOk;
}

bool Session::OpenRecord(ImageHandle *image, const Catalogue &catalogue, uint32_t index, RecordStream *stream) {
    stream->Close();
    const CatalogueRecord r = catalogue.record(index);
    if (r.found != index) {
        if (!BuiltIn()) return false;
        stream->OpenIndex(catalogue, index);
        return true;
    }
    // Img_OpenItem compares exactly 8 and 16 bytes; both buffers are that
    // wide and NUL-terminated.
    char main[kMainTypeBytes + 1] = {};
    char sub[kSubTypeBytes + 1] = {};
    std::memcpy(main, r.tags.maintype, kMainTypeBytes);
    std::memcpy(sub, r.tags.subtype, kSubTypeBytes);
    ItemHandle *item = reader.ops->Img_OpenItem(image, main, sub);
    if (item == nullptr) return false;
    stream->OpenItem(*reader.ops, image, item);
    return true;
}

bool ShowsProgress(const Options &opt) {
    return os::StderrIsTerminal() && !opt.trace && !opt.quiet && !opt.verbose;
}

} // namespace varnelo::tool
