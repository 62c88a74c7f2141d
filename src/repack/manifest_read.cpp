// The manifest of an unpacked container as JSON, read and checked by
// ParseManifest and ReadManifest (repack.h); manifest_write.cpp writes it.
//
//   {
//     "format": "varnelo unpack",
//     "version": 1,
//     "form": "plain" | "enciphered",
//     "size": bytes of the container,
//     "header": the 80 header bytes in plain form, as 160 hex digits,
//     "side": {"file": "varnelo.side.bin", "size": its bytes},
//     "gaps": [{"offset": in the container, "length": bytes, "at": in the side file}, ...],
//     "records": [{"index": i, "file": item file, "size": its bytes, "xxh64": 16 hex digits,
//                  "tail": hex (enciphered: the rest of the last block), "note": "" | "cut short" | "outside",
//                  "maintype": its main type tag as text, "subtype": its subtype tag as text,
//                  "filelen": n, "storelen": n, "offset": n,
//                  "extra": the record's uninterpreted bytes (0-7, 32-35, 48-1023) as 1976 hex
//                  digits, left out when they are all zero}, ...]
//   }
//
// A tag's text is as `varnelo list` shows it (repack/tag_text.h). A manifest
// of 1.2.0 gives each record's 1024 bytes whole instead of its tags, lengths,
// offset and extra: "record": the bytes in plain form, as 2048 hex digits;
// it is read as it always was.
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "repack/repack.h"
#include "repack/tag_text.h"

#include "numbers.h"

namespace varnelo::repack {
namespace {

constexpr char kFormat[] = "varnelo unpack";

// ---- JSON values that keep their lines ----

struct Value {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
    int line = 0;
    bool flag = false;
    uint64_t number = 0;
    bool number_ok = true; // false: negative, fractional or too large
    std::string text;
    uint64_t raw_at = 0;    // a string: where its characters start in the manifest
    bool raw_plain = false; // a string: they hold no escape, so `text` is the bytes there
    std::vector<Value> items;
    std::vector<std::string> names; // an object's field names, in order
    std::vector<Value> fields;      // and their values
    size_t taken = 0;               // a list's entries handed over as they were read (before `items`)

    const Value *Field(const char *name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return &fields[i];
        return nullptr;
    }
};

// The top-level lists whose entries may be handed over as they are parsed.
enum class List { kNone, kGaps, kRecords };

// Hands over an entry of the top-level "gaps" or "records" list as soon as
// it is parsed. Returns true when it took the entry (the list then keeps only
// the count), false to leave it in the list.
using EntryHook = std::function<bool(List list, const Value &root, const Value &entries, size_t index, Value &entry)>;

// Reads JSON with RapidJSON's event reader, from a text in memory or from a
// file in pieces (so that only a piece of it is held at a time), into
// Values that keep their lines. Two things the manifest has always allowed
// are kept: numbers are read as text by the manifest's own rule (any run of
// digits, a fraction or exponent making them unusable rather than wrong)
// and told as the fields' faults; and a \u escape may give only ASCII.
// Every fault reads "LINE: what", in the same words as always.
class Input {
  public:
    using Ch = char;

    explicit Input(std::string_view text) : view_(text) {}
    explicit Input(RawSource *file) : file_(file) {}

    // RapidJSON's input stream. The end, and a stop, read as '\0'.
    Ch Peek() {
        const int c = Look();
        return c < 0 ? '\0' : static_cast<Ch>(c);
    }
    Ch Take() {
        const int c = Look();
        if (c < 0) return '\0';
        if (number_ != kNoNumber) { // the stand-in for a number
            pos_ = number_;
            number_ = kNoNumber;
            prev_ = '0';
            return '0';
        }
        Watch(c);
        ++pos_;
        return static_cast<Ch>(c);
    }
    size_t Tell() const { return static_cast<size_t>(pos_); }
    Ch *PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch *) { return 0; }

    // Ends the reading with `what` as the fault (the first one told stays).
    void Stop(const std::string &what) {
        if (stopped_) return;
        stopped_ = true;
        error_ = what;
        error_line_ = line_;
    }

    // The byte at the reading position, or -1 at the end (a stop aside).
    int Raw() { return At(pos_); }

    // Once the reader has opened a list (or object) that its values may not
    // be in, the first of them stops the reading.
    enum Deep { kShallow, kDeepList, kDeepObject };
    void SetDeep(Deep deep) { deep_ = deep; }

    bool stopped() const { return stopped_; }
    const std::string &error() const { return error_; }
    int error_line() const { return error_line_; }
    const std::string &read_error() const { return read_error_; }
    int line() const { return line_; }
    char prev() const { return prev_; }
    char word() const { return word_; }
    // The last string read: where its characters start, and whether they
    // are its text as it is (no escape).
    uint64_t string_at() const { return string_at_; }
    bool string_plain() const { return string_plain_; }
    // The last number read, by the manifest's rule.
    uint64_t number() const { return value_; }
    bool number_ok() const { return value_ok_; }

  private:
    static constexpr size_t kPiece = size_t{1} << 20;
    static constexpr uint64_t kNoNumber = UINT64_MAX;
    enum State { kOutside, kInside, kEscape, kUnicode };

    // The byte the reader is to see next: -1 at the end or after a stop; a
    // stop for a control character in a string or a value too deep; '0' in
    // place of a number, which is read here.
    int Look() {
        if (stopped_) return -1;
        if (number_ != kNoNumber) return '0';
        const int c = At(pos_);
        if (state_ == kInside && c >= 0 && c < 0x20) {
            Stop("a control character inside a string");
            return -1;
        }
        if (state_ != kOutside || !ValueNext()) return c;
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (deep_ == kDeepList && !space && c != ']') {
            Stop("nested too deeply");
            return -1;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber() ? '0' : -1;
        return c;
    }

    // Reads the number at `pos_`: an optional '-', digits, and when a '.',
    // 'e' or 'E' follows, every character of a number after them. Returns
    // true with its end noted, false (stopped) when it has no digits.
    bool ReadNumber() {
        uint64_t at = pos_;
        value_ok_ = true;
        if (At(at) == '-') {
            value_ok_ = false;
            ++at;
        }
        uint64_t n = 0;
        bool digits = false;
        for (int c; (c = At(at)) >= '0' && c <= '9'; ++at) {
            const uint64_t d = static_cast<uint64_t>(c - '0');
            if (n > (UINT64_MAX - d) / 10) value_ok_ = false;
            n = n * 10 + d;
            digits = true;
        }
        if (!digits) {
            Stop("a number needs digits");
            return false;
        }
        int c = At(at);
        if (c == '.' || c == 'e' || c == 'E') {
            value_ok_ = false;
            while ((c = At(at)) > 0 && std::strchr("0123456789.eE+-", c) != nullptr) ++at;
        }
        value_ = n;
        number_ = at;
        return true;
    }

    // True where a value may begin: at the start, after ':', and after '['
    // or ',' in a list.
    bool ValueNext() const {
        return prev_ == ':' || (prev_ == '[' || prev_ == ',' ? lists_.empty() || lists_.back() : prev_ == '\0');
    }

    // Follows strings and their escapes, lists and objects, lines, and the
    // reader's words.
    void Watch(int c) {
        switch (state_) {
        case kOutside:
            if (c == '\n') ++line_;
            if (c == '[' || c == '{') lists_.push_back(c == '[');
            if ((c == ']' || c == '}') && !lists_.empty()) lists_.pop_back();
            if (c == '"') {
                state_ = kInside;
                string_at_ = pos_ + 1;
                string_plain_ = true;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
            if (c >= 'a' && c <= 'z' && !(prev_ >= 'a' && prev_ <= 'z')) word_ = static_cast<char>(c);
            prev_ = static_cast<char>(c);
            if (c == ':' && deep_ == kDeepObject) Stop("nested too deeply");
            break;
        case kInside:
            if (c == '\\') {
                state_ = kEscape;
                string_plain_ = false;
            } else if (c == '"') {
                state_ = kOutside;
                prev_ = '"';
            }
            break;
        case kEscape:
            state_ = c == 'u' ? kUnicode : kInside;
            code_ = 0;
            hex_ = 0;
            break;
        case kUnicode:
            code_ = code_ << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            if (++hex_ == 4) {
                state_ = kInside;
                if (code_ >= 0x80) Stop("only ASCII characters may be escaped with \\u here");
            }
            break;
        }
    }

    // The byte at `at` (not before `pos_`), or -1 past the end.
    int At(uint64_t at) {
        while (at - base_ >= view_.size())
            if (!Refill()) return -1;
        return static_cast<unsigned char>(view_[static_cast<size_t>(at - base_)]);
    }

    // Drops what lies before `pos_` and reads the next piece of the file.
    // Returns false at its end or on a read error.
    bool Refill() {
        if (file_ == nullptr || at_end_) return false;
        window_.erase(0, static_cast<size_t>(pos_ - base_));
        base_ = pos_;
        if (piece_ == nullptr) piece_ = std::make_unique<char[]>(kPiece);
        size_t got = 0;
        std::string why;
        if (!file_->Read(base_ + window_.size(), piece_.get(), kPiece, &got, &why)) {
            read_error_ = why;
            got = 0;
        }
        window_.append(piece_.get(), got);
        view_ = window_;
        if (got == 0) at_end_ = true;
        return got > 0;
    }

    std::string_view view_;         // the text, or the piece of the file from `base_` on
    RawSource *file_ = nullptr;
    std::string window_;            // the piece of the file (when reading one)
    std::unique_ptr<char[]> piece_; // what each read of the file fills
    uint64_t base_ = 0;             // where `view_` starts in the manifest
    bool at_end_ = false;
    std::string read_error_;
    uint64_t pos_ = 0;
    int line_ = 1;
    State state_ = kOutside;
    unsigned code_ = 0; // a \u escape's digits so far
    int hex_ = 0;
    char prev_ = '\0';  // the last byte but spaces taken outside strings (a string counts as '"'); '\0' before any
    std::vector<bool> lists_; // the open lists (true) and objects
    char word_ = ' ';   // the first letter of the last word taken
    uint64_t string_at_ = 0;
    bool string_plain_ = true;
    uint64_t number_ = kNoNumber; // while a number's stand-in waits: where the number ends
    uint64_t value_ = 0;
    bool value_ok_ = true;
    Deep deep_ = kShallow;
    bool stopped_ = false;
    std::string error_;
    int error_line_ = 1;
};

// RapidJSON's handler: builds the Values, tells a field given twice, and
// hands each finished entry of the top-level "gaps" or "records" list to
// the hook.
class Builder {
  public:
    Builder(Input *input, Value *root, const EntryHook *hook) : input_(input), root_(root), hook_(hook) {}

    bool Null() { return Scalar(Value::kNull); }
    bool Bool(bool b) {
        Value *v = Place(Value::kBool);
        v->flag = b;
        return Done();
    }
    bool Int(int) { return Unexpected(); }
    bool Uint(unsigned) { return Unexpected(); }
    bool Int64(int64_t) { return Unexpected(); }
    bool Uint64(uint64_t) { return Unexpected(); }
    bool Double(double) { return Unexpected(); }
    bool RawNumber(const char *, rapidjson::SizeType, bool) {
        Value *v = Place(Value::kNumber);
        v->number = input_->number();
        v->number_ok = input_->number_ok();
        return Done();
    }
    bool String(const char *text, rapidjson::SizeType length, bool) {
        Value *v = Place(Value::kString);
        v->text.assign(text, length);
        v->raw_at = input_->string_at();
        v->raw_plain = input_->string_plain();
        return Done();
    }
    bool StartObject() { return Start(Value::kObject); }
    bool Key(const char *text, rapidjson::SizeType length, bool) {
        Value &object = *open_.back().value;
        std::string name(text, length);
        for (const std::string &known : object.names)
            if (known == name) {
                input_->Stop("the field \"" + name + "\" is given twice");
                return false;
            }
        object.names.push_back(std::move(name));
        object.fields.emplace_back();
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return End(); }
    bool StartArray() { return Start(Value::kArray); }
    bool EndArray(rapidjson::SizeType) { return End(); }

  private:
    static constexpr size_t kDeepest = 16; // containers inside the outermost one

    struct Level {
        Value *value;
        List list; // a top-level list whose entries go to the hook
    };

    // The place of the value that begins: the root, the next entry of the
    // open list, or the value of the open object's last field.
    Value *Place(Value::Type type) {
        Value *v = root_;
        if (!open_.empty()) {
            Value &parent = *open_.back().value;
            if (parent.type == Value::kArray) {
                parent.items.emplace_back();
                v = &parent.items.back();
            } else {
                v = &parent.fields.back();
            }
        }
        v->type = type;
        v->line = input_->line();
        return v;
    }

    bool Scalar(Value::Type type) {
        Place(type);
        return Done();
    }

    bool Start(Value::Type type) {
        List list = List::kNone;
        if (open_.size() == 1 && root_->type == Value::kObject && type == Value::kArray && *hook_ != nullptr) {
            const std::string &name = root_->names.back();
            list = name == "records" ? List::kRecords : name == "gaps" ? List::kGaps : List::kNone;
        }
        open_.push_back({Place(type), list});
        if (open_.size() > kDeepest) input_->SetDeep(type == Value::kArray ? Input::kDeepList : Input::kDeepObject);
        return true;
    }

    bool End() {
        open_.pop_back();
        input_->SetDeep(Input::kShallow);
        return Done();
    }

    // A value is finished: an entry of a top-level list goes to the hook.
    bool Done() {
        if (open_.empty() || open_.back().list == List::kNone) return true;
        Value &list = *open_.back().value;
        if ((*hook_)(open_.back().list, *root_, list, list.taken + list.items.size() - 1, list.items.back())) {
            list.items.pop_back();
            ++list.taken;
        }
        return true;
    }

    // Numbers come as text (RawNumber) alone.
    bool Unexpected() {
        input_->Stop("a number that cannot be read");
        return false;
    }

    Input *input_;
    Value *root_;
    const EntryHook *hook_;
    std::vector<Level> open_;
};

class Parser {
  public:
    Parser(std::string_view text, EntryHook hook) : input_(text), hook_(std::move(hook)) {}
    Parser(RawSource *file, EntryHook hook) : input_(file), hook_(std::move(hook)) {}

    // Returns true with the value in `*root`; false with "LINE: what" in
    // `*why`, or with the system's reason and `*unreadable` set when the
    // file could not be read.
    bool Parse(Value *root, std::string *why, bool *unreadable) {
        Builder builder(&input_, root, &hook_);
        rapidjson::Reader reader;
        const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(input_, builder);
        *unreadable = !input_.read_error().empty();
        if (*unreadable) {
            *why = input_.read_error();
            return false;
        }
        std::string what;
        int line = input_.line();
        if (input_.stopped()) {
            what = input_.error();
            line = input_.error_line();
        } else if (result.IsError()) {
            what = Fault(result.Code());
        } else if (input_.Raw() >= 0) { // a NUL byte, which ends the text for the reader
            what = "text after the end of the manifest";
        } else {
            return true;
        }
        *why = std::to_string(line) + ": " + what;
        return false;
    }

  private:
    // The reader's fault in the manifest's words.
    std::string Fault(rapidjson::ParseErrorCode code) {
        const int c = input_.Raw();
        switch (code) {
        case rapidjson::kParseErrorDocumentEmpty:
        case rapidjson::kParseErrorValueInvalid:
            if (input_.prev() >= 'a' && input_.prev() <= 'z') return std::string("unexpected '") + input_.word() + "'";
            if (c < 0) return "the manifest ends where a value is needed";
            return std::string("unexpected '") + static_cast<char>(c) + "'";
        case rapidjson::kParseErrorDocumentRootNotSingular: return "text after the end of the manifest";
        case rapidjson::kParseErrorObjectMissName: return "a field name in quotes is needed";
        case rapidjson::kParseErrorObjectMissColon: return "':' is needed after the field name";
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
            return c < 0 ? "an object is not closed" : "',' or '}' is needed after a field";
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
            return c < 0 ? "a list is not closed" : "',' or ']' is needed after a list entry";
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex: return "a \\u escape needs four hex digits";
        case rapidjson::kParseErrorStringEscapeInvalid:
            if (c < 0) return "a string is not closed";
            return std::string("unknown escape \\") + static_cast<char>(c);
        case rapidjson::kParseErrorStringMissQuotationMark: return "a string is not closed";
        default: return std::string("the JSON reader's fault: ") + rapidjson::GetParseError_En(code);
        }
    }

    Input input_;
    EntryHook hook_;
};

// Checks fields and tells the first fault as "LINE: PATH: what".
class Checker {
  public:
    explicit Checker(std::string *why) : why_(why) {}

    bool Fail(const Value &v, const std::string &path, const std::string &what) {
        *why_ = std::to_string(v.line) + ": " + path + ": " + what;
        return false;
    }

    // The object's fields are exactly these (`optional` may be missing).
    bool Fields(const Value &v, const std::string &path, std::initializer_list<const char *> required,
                std::initializer_list<const char *> optional = {}) {
        if (v.type != Value::kObject) return Fail(v, path, "an object {...} is needed");
        for (size_t i = 0; i < v.names.size(); ++i) {
            bool known = false;
            for (const char *name : required) known = known || v.names[i] == name;
            for (const char *name : optional) known = known || v.names[i] == name;
            if (!known) return Fail(v.fields[i], Join(path, v.names[i]), "unknown field");
        }
        for (const char *name : required)
            if (v.Field(name) == nullptr) return Fail(v, Join(path, name), "missing");
        return true;
    }

    bool Number(const Value &v, const std::string &path, uint64_t most, uint64_t *out) {
        if (v.type != Value::kNumber || !v.number_ok || v.number > most)
            return Fail(v, path, "a whole number from 0 to " + std::to_string(most) + " is needed");
        *out = v.number;
        return true;
    }

    bool String(const Value &v, const std::string &path, std::string *out) {
        if (v.type != Value::kString) return Fail(v, path, "a string is needed");
        *out = v.text;
        return true;
    }

    // Hex digits for `min` to `max` bytes.
    bool Bytes(const Value &v, const std::string &path, size_t min, size_t max, uint8_t *out, size_t *n) {
        if (v.type != Value::kString) return Fail(v, path, "a string of hex digits is needed");
        const std::string &t = v.text;
        if (t.size() % 2 != 0 || t.size() / 2 < min || t.size() / 2 > max) {
            const std::string want = min == max ? std::to_string(2 * min) : std::to_string(2 * min) + " to " + std::to_string(2 * max);
            return Fail(v, path, want + " hex digits are needed, not " + std::to_string(t.size()));
        }
        for (size_t i = 0; i < t.size(); ++i) {
            const char c = t[i];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return Fail(v, path, std::string("'") + c + "' is not a hex digit");
            if (i % 2 == 0) out[i / 2] = static_cast<uint8_t>(d << 4);
            else out[i / 2] = static_cast<uint8_t>(out[i / 2] | d);
        }
        *n = t.size() / 2;
        return true;
    }

    static std::string Join(const std::string &path, const std::string &name) {
        return path.empty() ? name : path + "." + name;
    }

  private:
    std::string *why_;
};

// A name that stays inside the folder: no separator, not "." or "..".
bool PlainName(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reads the 2 * `n` hex digits at `hex` into `n` bytes. Returns false at a
// character that is not a hex digit.
bool Unhex(const char *hex, size_t n, uint8_t *out) {
    for (size_t i = 0; i < 2 * n; ++i) {
        const char c = hex[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        if (i % 2 == 0) out[i / 2] = static_cast<uint8_t>(d << 4);
        else out[i / 2] = static_cast<uint8_t>(out[i / 2] | d);
    }
    return true;
}

uint64_t HashOf(const uint8_t *bytes, size_t n) {
    Hash64 h;
    h.Update(bytes, n);
    return h.Digest();
}

// The records' bytes as a manifest file holds them: where each record's hex
// digits are (its 1024 bytes whole, or only its extra bytes, with its
// fields kept here), and their hash, to notice a file changed meanwhile; or
// the bytes themselves for the few written with escapes.
class ManifestFileBytes : public RecordBytes {
  public:
    explicit ManifestFileBytes(std::shared_ptr<RawSource> file) : file_(std::move(file)) {}

    // Notes record `index`'s `bytes`, told by `hex`: its "record" value
    // when `whole`, else its "extra" value (null: none).
    void Note(uint32_t index, const Value *hex, bool whole, const uint8_t *bytes) {
        if (positions_.size() <= index) {
            positions_.resize(index + 1, kKept);
            hashes_.resize(index + 1, 0);
            whole_.resize(index + 1, true);
            fields_.resize(index + 1);
        }
        whole_[index] = whole;
        if (hex != nullptr && !hex->raw_plain) {
            positions_[index] = kKept;
            kept_[index].assign(bytes, bytes + VARNELO_ITEM_RECORD_SIZE);
            return;
        }
        positions_[index] = hex == nullptr ? kNone : hex->raw_at;
        hashes_[index] = HashOf(bytes, VARNELO_ITEM_RECORD_SIZE);
        if (!whole) {
            std::memcpy(fields_[index].data(), bytes + VARNELO_ITEM_MAINTYPE_AT, kTags);
            std::memcpy(fields_[index].data() + kTags, bytes + VARNELO_ITEM_STORELEN_AT, kNumbers);
        }
    }

    bool Get(uint32_t index, uint8_t *out, std::string *why) const override {
        if (index >= positions_.size()) {
            *why = "record " + std::to_string(index) + " is not in the manifest";
            return false;
        }
        if (positions_[index] == kKept) {
            const auto it = kept_.find(index);
            if (it == kept_.end()) {
                *why = "record " + std::to_string(index) + " is not in the manifest";
                return false;
            }
            std::memcpy(out, it->second.data(), VARNELO_ITEM_RECORD_SIZE);
            return true;
        }
        if (!whole_[index]) {
            std::memset(out, 0, VARNELO_ITEM_RECORD_SIZE);
            std::memcpy(out + VARNELO_ITEM_MAINTYPE_AT, fields_[index].data(), kTags);
            std::memcpy(out + VARNELO_ITEM_STORELEN_AT, fields_[index].data() + kTags, kNumbers);
            if (positions_[index] == kNone) return true;
        }
        const size_t count = whole_[index] ? VARNELO_ITEM_RECORD_SIZE : kExtraBytes;
        char hex[2 * VARNELO_ITEM_RECORD_SIZE];
        uint8_t extra[kExtraBytes];
        size_t got = 0;
        for (size_t n = 1; got < 2 * count && n > 0; got += n)
            if (!file_->Read(positions_[index] + got, hex + got, 2 * count - got, &n, why)) return false;
        bool same = got == 2 * count && Unhex(hex, count, whole_[index] ? out : extra);
        if (same && !whole_[index]) PutExtra(extra, out);
        if (!same || HashOf(out, VARNELO_ITEM_RECORD_SIZE) != hashes_[index]) {
            *why = "the manifest changed while it was read (records[" + std::to_string(index) +
                   (whole_[index] ? "].record)" : "].extra)");
            return false;
        }
        return true;
    }

  private:
    static constexpr uint64_t kKept = UINT64_MAX;    // the bytes are in `kept_`
    static constexpr uint64_t kNone = UINT64_MAX - 1; // no extra bytes: the fields alone
    static constexpr size_t kTags = VARNELO_MAINTYPE_SIZE + VARNELO_SUBTYPE_SIZE;
    static constexpr size_t kNumbers = 12; // storelen, filelen, offset
    std::shared_ptr<RawSource> file_;
    std::vector<uint64_t> positions_; // of each record's digits, kKept or kNone
    std::vector<uint64_t> hashes_;    // XXH64 of each record's bytes
    std::vector<bool> whole_;         // the digits are the whole record's
    std::vector<std::array<uint8_t, kTags + kNumbers>> fields_; // the others: their tags and numbers
    std::map<uint32_t, std::vector<uint8_t>> kept_;
};

} // namespace

// ---- Reading ----

namespace {

// What the parser handed over: gaps and records read as they came, with the
// state their checks need and the first fault, told as Checker tells it.
struct Streamed {
    std::vector<Gap> gaps;
    uint64_t gaps_end = 0; // where the last gap ended
    std::string gaps_error;
    std::vector<RecordEntry> records;
    std::vector<NewEntry> added;
    std::map<std::string, size_t> names;
    std::string records_error;
};

// Keeps a record's 1024 bytes, given with the value of its "record" field
// (`whole`) or of its "extra" field (null when it has none).
using BytesKeeper = std::function<void(uint32_t index, const Value *hex, bool whole, const uint8_t *bytes)>;

// Reads gaps[i] from `v` into `*g`, for a container of `filesize` bytes
// whose side file holds `sidesize`; `*end` is where the gap before it ended,
// and is moved on. Returns true; false with the fault told through `c`.
bool ConvertGap(const Value &v, size_t i, uint64_t filesize, uint64_t sidesize, uint64_t *end, Gap *g, Checker &c) {
    const std::string path = "gaps[" + std::to_string(i) + "]";
    if (!c.Fields(v, path, {"offset", "length", "at"}) ||
        !c.Number(*v.Field("offset"), path + ".offset", filesize, &g->offset) ||
        !c.Number(*v.Field("length"), path + ".length", filesize, &g->length) ||
        !c.Number(*v.Field("at"), path + ".at", sidesize, &g->at))
        return false;
    if (g->length == 0) return c.Fail(*v.Field("length"), path + ".length", "a gap holds at least one byte");
    if (g->offset < *end) return c.Fail(*v.Field("offset"), path + ".offset", "gaps must come in file order, apart");
    if (g->offset + g->length > filesize)
        return c.Fail(*v.Field("length"), path + ".length", "the gap ends past the container's size");
    if (g->at + g->length > sidesize)
        return c.Fail(*v.Field("at"), path + ".at", "the gap ends past the side file's size");
    *end = g->offset + g->length;
    g->line = v.Field("offset")->line;
    return true;
}

// Reads the "maintype" and "subtype" text of the record entry `v` (at
// `path`) into `maintype` and `subtype`, full width. Returns true; false
// with the fault told through `c`.
bool EntryTags(const Value &v, const std::string &path, uint8_t *maintype, uint8_t *subtype, Checker &c) {
    const struct {
        const char *name;
        uint8_t *to;
        size_t width;
    } tags[] = {{"maintype", maintype, VARNELO_MAINTYPE_SIZE}, {"subtype", subtype, VARNELO_SUBTYPE_SIZE}};
    for (const auto &t : tags) {
        std::string text, bytes, problem;
        if (!c.String(*v.Field(t.name), path + "." + t.name, &text)) return false;
        if (!ParseTag(text, t.width, &bytes, &problem)) return c.Fail(*v.Field(t.name), path + "." + t.name, problem);
        std::memcpy(t.to, bytes.data(), t.width);
    }
    return true;
}

// Reads the tags, lengths, offset and extra bytes of the record entry `v`
// (at `path`) into its 1024 bytes at `record`, which hold zeros. Returns
// true; false with the fault told through `c`.
bool RecordFields(const Value &v, const std::string &path, uint8_t *record, Checker &c) {
    if (!EntryTags(v, path, record + VARNELO_ITEM_MAINTYPE_AT, record + VARNELO_ITEM_SUBTYPE_AT, c)) return false;
    const struct {
        const char *name;
        size_t at;
    } numbers[] = {{"filelen", VARNELO_ITEM_FILELEN_AT}, {"storelen", VARNELO_ITEM_STORELEN_AT}, {"offset", VARNELO_ITEM_OFFSET_AT}};
    for (const auto &n : numbers) {
        uint64_t value = 0;
        if (!c.Number(*v.Field(n.name), path + "." + n.name, UINT32_MAX, &value)) return false;
        for (int k = 0; k < 4; ++k) record[n.at + k] = static_cast<uint8_t>(value >> (8 * k));
    }
    if (const Value *extra = v.Field("extra")) {
        uint8_t bytes[kExtraBytes];
        size_t got = 0;
        if (!c.Bytes(*extra, path + ".extra", kExtraBytes, kExtraBytes, bytes, &got)) return false;
        PutExtra(bytes, record);
    }
    return true;
}

// Reads records[i] from `v` into `e` (the container enciphered or not),
// its file name checked against `names` (the lower-case names so far, with
// their records) and added to them, and hands its 1024 bytes to `keep`.
// Returns true; false with the fault told through `c`.
// An entry that gives only "maintype", "subtype", "file" (and perhaps
// "index") is a new record, kept in `added` with `*fresh` set; the
// container's own records must all come before the first of them.
bool ConvertRecord(const Value &v, size_t i, bool enciphered, std::map<std::string, size_t> &names, RecordEntry &e,
                   std::vector<NewEntry> &added, bool *fresh, const BytesKeeper &keep, Checker &c) {
    const std::string path = "records[" + std::to_string(i) + "]";
    uint64_t index = 0;
    size_t got = 0;
    *fresh = false;
    bool adding = v.type == Value::kObject;
    for (const char *name : {"size", "xxh64", "record", "filelen", "storelen", "offset"})
        if (adding && v.Field(name) != nullptr) adding = false;
    if (!adding && !added.empty())
        return c.Fail(v, path, "the container's records come before the new ones (those that give only tags and a file)");
    if (adding) {
        NewEntry n;
        if (!c.Fields(v, path, {"maintype", "subtype", "file"}, {"index"})) return false;
        if (const Value *given = v.Field("index")) {
            if (!c.Number(*given, path + ".index", UINT32_MAX, &index)) return false;
            if (index != i)
                return c.Fail(*given, path + ".index",
                              std::to_string(index) + ", but it is record " + std::to_string(i) + " (records keep their order)");
        }
        if (!c.String(*v.Field("file"), path + ".file", &n.file)) return false;
        if (!PlainName(n.file) || n.file == kManifestName || n.file == kSideName)
            return c.Fail(*v.Field("file"), path + ".file", "a plain file name in the folder is needed");
        const auto [it, unused] = names.emplace(Lower(n.file), i);
        if (!unused)
            return c.Fail(*v.Field("file"), path + ".file", "record " + std::to_string(it->second) + " has this file too");
        if (!EntryTags(v, path, n.maintype, n.subtype, c)) return false;
        n.fileline = v.Field("file")->line;
        added.push_back(std::move(n));
        *fresh = true;
        return true;
    }
    // A record of 1.2.0's manifest gives its bytes whole.
    const bool whole = v.type == Value::kObject && v.Field("record") != nullptr;
    const bool fields = whole ? c.Fields(v, path, {"index", "file", "size", "xxh64", "record"}, {"tail", "note"})
                              : c.Fields(v, path, {"index", "file", "size", "xxh64", "maintype", "subtype", "filelen", "storelen", "offset"},
                                         {"tail", "note", "extra"});
    if (!fields || !c.Number(*v.Field("index"), path + ".index", UINT32_MAX, &index)) return false;
    if (index != i)
        return c.Fail(*v.Field("index"), path + ".index",
                      std::to_string(index) + ", but it is record " + std::to_string(i) + " (records keep their order)");
    if (!c.String(*v.Field("file"), path + ".file", &e.file)) return false;
    if (!PlainName(e.file) || e.file == kManifestName || e.file == kSideName)
        return c.Fail(*v.Field("file"), path + ".file", "a plain file name in the folder is needed");
    const auto [it, first] = names.emplace(Lower(e.file), i);
    if (!first)
        return c.Fail(*v.Field("file"), path + ".file", "record " + std::to_string(it->second) + " has this file too");
    if (!c.Number(*v.Field("size"), path + ".size", UINT32_MAX, &e.size)) return false;
    e.fileline = v.Field("file")->line;
    e.sizeline = v.Field("size")->line;
    e.recordline = whole ? v.Field("record")->line : v.Field("offset")->line;
    e.recordfield = whole ? "record" : "offset";
    uint8_t digest[8];
    if (!c.Bytes(*v.Field("xxh64"), path + ".xxh64", 8, 8, digest, &got)) return false;
    e.hash = 0;
    for (int k = 0; k < 8; ++k) e.hash = e.hash << 8 | digest[k];
    uint8_t record[VARNELO_ITEM_RECORD_SIZE] = {};
    if (whole) {
        if (!c.Bytes(*v.Field("record"), path + ".record", VARNELO_ITEM_RECORD_SIZE, VARNELO_ITEM_RECORD_SIZE, record, &got))
            return false;
    } else if (!RecordFields(v, path, record, c)) {
        return false;
    }
    const uint64_t partial = e.size % VARNELO_BLOCK_SIZE;
    const uint32_t want = enciphered && partial != 0 ? static_cast<uint32_t>(VARNELO_BLOCK_SIZE - partial) : 0;
    if (v.Field("tail") == nullptr && want > 0) return c.Fail(v, path + ".tail", "missing");
    if (const Value *tail = v.Field("tail")) {
        if (!c.Bytes(*tail, path + ".tail", 0, VARNELO_BLOCK_SIZE - 1, e.tail, &got)) return false;
        e.taillength = static_cast<uint32_t>(got);
        if (e.taillength != want)
            return c.Fail(*tail, path + ".tail",
                          std::to_string(e.taillength) + " bytes, but the last block of " + std::to_string(e.size) +
                              " bytes leaves " + std::to_string(want) + (enciphered ? "" : " (a plain container has no tails)"));
    }
    if (const Value *note = v.Field("note")) {
        if (!c.String(*note, path + ".note", &e.note)) return false;
        if (!e.note.empty() && e.note != "cut short" && e.note != "outside")
            return c.Fail(*note, path + ".note", "\"\", \"cut short\" or \"outside\" is needed");
    }
    TakeFields(record, &e);
    keep(static_cast<uint32_t>(i), whole ? v.Field("record") : v.Field("extra"), whole, record);
    return true;
}

// The root's "size" and the side file's, when both are already there and
// sound (so that gaps can be checked as they come).
bool KnownSizes(const Value &root, uint64_t *filesize, uint64_t *sidesize) {
    const Value *size = root.Field("size");
    const Value *side = root.Field("side");
    if (size == nullptr || size->type != Value::kNumber || !size->number_ok || size->number > UINT64_MAX / 2 ||
        size->number < VARNELO_HEADER_SIZE || side == nullptr || side->type != Value::kObject)
        return false;
    const Value *sidesize_value = side->Field("size");
    if (sidesize_value == nullptr || sidesize_value->type != Value::kNumber || !sidesize_value->number_ok ||
        sidesize_value->number > size->number)
        return false;
    *filesize = size->number;
    *sidesize = sidesize_value->number;
    return true;
}

// The manifest that the parsed `root` holds, checked; each entry's value is
// released once it is read, so that entries are not held twice. The entries
// that the parser handed over are in `streamed`.
bool Convert(Value &root, Manifest *m, Streamed *streamed, const BytesKeeper &keep, std::string *why) {
    Checker c(why);
    if (!c.Fields(root, "", {"format", "version", "form", "size", "header", "side", "gaps", "records"}))
        return false;
    std::string format, form;
    uint64_t version = 0;
    if (!c.String(*root.Field("format"), "format", &format)) return false;
    if (format != kFormat) return c.Fail(*root.Field("format"), "format", "\"varnelo unpack\" is needed");
    if (!c.Number(*root.Field("version"), "version", UINT32_MAX, &version)) return false;
    if (version != kManifestVersion)
        return c.Fail(*root.Field("version"), "version", std::to_string(version) + " is not known (this varnelo reads 1)");
    if (!c.String(*root.Field("form"), "form", &form)) return false;
    if (form != "plain" && form != "enciphered")
        return c.Fail(*root.Field("form"), "form", "\"plain\" or \"enciphered\" is needed");
    m->enciphered = form == "enciphered";
    if (!c.Number(*root.Field("size"), "size", UINT64_MAX / 2, &m->filesize)) return false;
    m->sizeline = root.Field("size")->line;
    if (m->filesize < VARNELO_HEADER_SIZE)
        return c.Fail(*root.Field("size"), "size", "a container holds at least its 80 header bytes");
    size_t n = 0;
    if (!c.Bytes(*root.Field("header"), "header", VARNELO_HEADER_SIZE, VARNELO_HEADER_SIZE, m->header, &n)) return false;
    if (std::memcmp(m->header, VARNELO_SIGNATURE, VARNELO_SIGNATURE_SIZE) != 0)
        return c.Fail(*root.Field("header"), "header", "it does not begin with the signature " VARNELO_SIGNATURE);

    const Value &side = *root.Field("side");
    if (!c.Fields(side, "side", {"file", "size"})) return false;
    std::string sidefile;
    if (!c.String(*side.Field("file"), "side.file", &sidefile)) return false;
    if (sidefile != kSideName) return c.Fail(*side.Field("file"), "side.file", std::string("\"") + kSideName + "\" is needed");
    if (!c.Number(*side.Field("size"), "side.size", m->filesize, &m->sidesize)) return false;

    Value &gaps = *const_cast<Value *>(root.Field("gaps"));
    if (gaps.type != Value::kArray) return c.Fail(gaps, "gaps", "a list [...] is needed");
    if (gaps.taken > 0) { // read as they were parsed
        if (!streamed->gaps_error.empty()) {
            *why = streamed->gaps_error;
            return false;
        }
        m->gaps = std::move(streamed->gaps);
    } else {
        uint64_t end = 0;
        m->gaps.resize(gaps.items.size());
        for (size_t i = 0; i < gaps.items.size(); ++i) {
            if (!ConvertGap(gaps.items[i], i, m->filesize, m->sidesize, &end, &m->gaps[i], c)) return false;
            gaps.items[i] = Value{};
        }
    }

    Value &records = *const_cast<Value *>(root.Field("records"));
    if (records.type != Value::kArray) return c.Fail(records, "records", "a list [...] is needed");
    const size_t total = records.taken + records.items.size();
    if (total >= VARNELO_ITEM_COUNT_LIMIT)
        return c.Fail(records, "records", "more records than a container can hold");
    if (records.taken > 0) { // read as they were parsed
        if (!streamed->records_error.empty()) {
            *why = streamed->records_error;
            return false;
        }
        m->records = std::move(streamed->records);
        m->added = std::move(streamed->added);
        return true;
    }
    std::map<std::string, size_t> names;
    m->records.reserve(records.items.size());
    for (size_t i = 0; i < records.items.size(); ++i) {
        RecordEntry e;
        bool fresh = false;
        if (!ConvertRecord(records.items[i], i, m->enciphered, names, e, m->added, &fresh, keep, c)) return false;
        if (!fresh) m->records.push_back(std::move(e));
        records.items[i] = Value{};
    }
    return true;
}

// Parses with `parser`, reading each gap and record as soon as it is parsed
// once what its checks need is known (in a manifest that unpack wrote it
// comes first), so that the parsed entries are never all held at once; each
// record's bytes go to `keep`. Returns the parse's result.
bool ParseAndConvert(const std::function<bool(const EntryHook &, Value *, std::string *, bool *)> &parse,
                     const BytesKeeper &keep, Manifest *m, std::string *why, bool *unreadable) {
    Streamed streamed;
    EntryHook hook = [&streamed, &keep](List list, const Value &root, const Value &entries, size_t i, Value &entry) {
        if (list == List::kGaps) {
            uint64_t filesize = 0, sidesize = 0;
            if (!KnownSizes(root, &filesize, &sidesize)) return false;
            if (!streamed.gaps_error.empty()) return true; // the first fault is the one told
            Checker c(&streamed.gaps_error);
            Gap g;
            if (ConvertGap(entry, i, filesize, sidesize, &streamed.gaps_end, &g, c)) streamed.gaps.push_back(g);
            else if (streamed.gaps_error.empty()) streamed.gaps_error = "gaps: unreadable";
            return true;
        }
        const Value *form = root.Field("form");
        if (form == nullptr || form->type != Value::kString || (form->text != "plain" && form->text != "enciphered"))
            return false;
        if (!streamed.records_error.empty()) return true;
        if (i >= VARNELO_ITEM_COUNT_LIMIT) {
            Checker(&streamed.records_error).Fail(entries, "records", "more records than a container can hold");
            return true;
        }
        streamed.records.emplace_back();
        Checker c(&streamed.records_error);
        bool fresh = false;
        if (!ConvertRecord(entry, i, form->text == "enciphered", streamed.names, streamed.records.back(),
                           streamed.added, &fresh, keep, c) &&
            streamed.records_error.empty())
            streamed.records_error = "records: unreadable";
        if (fresh) streamed.records.pop_back();
        return true;
    };
    Value root;
    *m = Manifest{};
    *unreadable = false;
    if (!parse(hook, &root, why, unreadable)) return false;
    return Convert(root, m, &streamed, keep, why);
}

} // namespace

bool ParseManifest(const std::string &text, Manifest *m, std::string *why) {
    auto table = std::make_shared<RecordTable>(0);
    const BytesKeeper keep = [&table](uint32_t index, const Value *, bool, const uint8_t *bytes) {
        table->Set(index, bytes);
    };
    bool unreadable = false;
    const bool ok = ParseAndConvert(
        [&text](const EntryHook &hook, Value *root, std::string *reason, bool *failed) {
            return Parser(text, hook).Parse(root, reason, failed);
        },
        keep, m, why, &unreadable);
    if (ok) m->bytes = std::move(table);
    return ok && CheckNumbers(*m, why);
}

bool ReadManifest(std::shared_ptr<RawSource> file, Manifest *m, std::string *why, bool *unreadable) {
    auto bytes = std::make_shared<ManifestFileBytes>(file);
    const BytesKeeper keep = [&bytes](uint32_t index, const Value *hex, bool whole, const uint8_t *record) {
        bytes->Note(index, hex, whole, record);
    };
    const bool ok = ParseAndConvert(
        [&file](const EntryHook &hook, Value *root, std::string *reason, bool *failed) {
            return Parser(file.get(), hook).Parse(root, reason, failed);
        },
        keep, m, why, unreadable);
    if (ok) m->bytes = std::move(bytes);
    return ok && CheckNumbers(*m, why);
}

} // namespace varnelo::repack
