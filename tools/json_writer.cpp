// The commands' JSON writer (json_writer.h).
#include "json_writer.h"

#include <charconv>

#include "output.h"

namespace varnelo::tool {
namespace {

// What the stream's buffer may hold before it is written out.
constexpr size_t kBuffered = 64 * 1024;

// Appends `bytes` to `*out` as a JSON string (JsonString).
void AppendString(std::string *out, std::string_view bytes) {
    *out += '"';
    for (size_t at = 0; at < bytes.size();) {
        // A run of printable ASCII that needs no escape, at once.
        size_t run = at;
        for (unsigned char b; run < bytes.size() && (b = static_cast<unsigned char>(bytes[run])) >= 0x20 && b < 0x7F &&
                              b != '"' && b != '\\';)
            ++run;
        if (run > at) {
            out->append(bytes.data() + at, run - at);
            at = run;
            continue;
        }
        size_t bad = 0;
        const size_t n = Utf8Length(bytes.substr(at), &bad);
        if (n == 0) {
            *out += "\xEF\xBF\xBD"; // U+FFFD
            at += bad;
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes[at]);
        if (n == 1 && (b < 0x20 || b == 0x7F)) {
            static const char digits[] = "0123456789abcdef";
            const char hex[] = {'\\', 'u', '0', '0', digits[b >> 4], digits[b & 15]};
            out->append(hex, sizeof hex);
        } else if (n == 1 && (b == '"' || b == '\\')) {
            *out += '\\';
            *out += static_cast<char>(b);
        } else {
            out->append(bytes.substr(at, n));
        }
        at += n;
    }
    *out += '"';
}

} // namespace

std::string JsonString(std::string_view bytes) {
    std::string out;
    AppendString(&out, bytes);
    return out;
}

JsonWriter::JsonWriter(std::FILE *out) : stream_(out), target_(&buffer_) { buffer_.reserve(kBuffered); }

JsonWriter::JsonWriter(std::string *out) : target_(out) {}

JsonWriter::~JsonWriter() { Flush(); }

void JsonWriter::Flush() {
    if (stream_ == nullptr || buffer_.empty()) return;
    std::fwrite(buffer_.data(), 1, buffer_.size(), stream_);
    buffer_.clear();
}

void JsonWriter::Flow() {
    if (stream_ != nullptr && buffer_.size() >= kBuffered) Flush();
}

void JsonWriter::Put(std::string_view text) {
    target_->append(text);
    Flow();
}

// The separator and indent before a value or a key: none after a key; in a
// container, a comma after an earlier member, then a new line (kLines) or
// a space (kInline, not before the first).
void JsonWriter::BeforeValue() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level &level = levels_.back();
    if (level.any) *target_ += ',';
    if (level.layout == kLines) {
        *target_ += '\n';
        target_->append(2 * levels_.size(), ' ');
    } else if (level.any) {
        *target_ += ' ';
    }
    level.any = true;
}

void JsonWriter::Begin(Layout layout, char bracket) {
    BeforeValue();
    *target_ += bracket;
    levels_.push_back({layout, false});
}

void JsonWriter::End(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (level.layout == kLines && level.any) {
        *target_ += '\n';
        target_->append(2 * levels_.size(), ' ');
    }
    *target_ += bracket;
    if (levels_.empty()) {
        *target_ += '\n';
        Flush();
    } else {
        Flow();
    }
}

void JsonWriter::BeginObject(Layout layout) { Begin(layout, '{'); }
void JsonWriter::EndObject() { End('}'); }
void JsonWriter::BeginArray(Layout layout) { Begin(layout, '['); }
void JsonWriter::EndArray() { End(']'); }

void JsonWriter::Key(std::string_view name) {
    BeforeValue();
    *target_ += '"';
    target_->append(name);
    *target_ += "\": ";
    after_key_ = true;
}

void JsonWriter::String(std::string_view bytes) {
    BeforeValue();
    AppendString(target_, bytes);
    Flow();
}

void JsonWriter::Number(uint64_t value) {
    BeforeValue();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Put(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    Put(value ? "true" : "false");
}

void JsonWriter::Null() {
    BeforeValue();
    Put("null");
}

} // namespace varnelo::tool
