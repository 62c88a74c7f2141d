// The manifest of an unpacked container as JSON: written by ManifestText,
// read and checked by ParseManifest (repack.h).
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
//                  "record": the 1024 record bytes in plain form, as 2048 hex digits}, ...]
//   }
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "container/format.h"
#include "repack/repack.h"

namespace varnelo::repack {
namespace {

constexpr char kFormat[] = "varnelo unpack";

void Hex(std::string &out, const uint8_t *bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
}

// A JSON string: the text's bytes, with quotes, backslashes and control
// bytes escaped. Names are ASCII (the archive library's file names), so
// nothing else needs care.
void Quote(std::string &out, const std::string &text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// ---- A small JSON reader that keeps each value's line ----

struct Value {
    enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
    int line = 0;
    bool flag = false;
    uint64_t number = 0;
    bool number_ok = true; // false: negative, fractional or too large
    std::string text;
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

// Hands over an entry of the top-level "records" list as soon as it is
// parsed. Returns true when it took the entry (the list then keeps only the
// count), false to leave it in the list.
using RecordHook = std::function<bool(const Value &root, size_t index, Value &entry)>;

class Parser {
  public:
    explicit Parser(const std::string &text, RecordHook hook = nullptr) : s_(text), hook_(std::move(hook)) {}

    bool Parse(Value *root, std::string *why) {
        bool ok = ParseValue(root, 0);
        if (ok) {
            Skip();
            if (pos_ != s_.size()) ok = Fail("text after the end of the manifest");
        }
        if (!ok) *why = std::to_string(error_line_) + ": " + error_;
        return ok;
    }

  private:
    bool Fail(const std::string &what) {
        if (error_.empty()) {
            error_ = what;
            error_line_ = line_;
        }
        return false;
    }

    void Skip() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '\n') ++line_;
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool ParseValue(Value *v, int depth) {
        if (depth > 16) return Fail("nested too deeply");
        Skip();
        v->line = line_;
        if (pos_ >= s_.size()) return Fail("the manifest ends where a value is needed");
        const char c = s_[pos_];
        if (c == '{') return ParseObject(v, depth);
        if (c == '[') return ParseArray(v, depth);
        if (c == '"') {
            v->type = Value::kString;
            return ParseString(&v->text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
        for (const char *word : {"true", "false", "null"}) {
            const size_t n = std::strlen(word);
            if (s_.compare(pos_, n, word) == 0) {
                pos_ += n;
                v->type = word[0] == 'n' ? Value::kNull : Value::kBool;
                v->flag = word[0] == 't';
                return true;
            }
        }
        return Fail(std::string("unexpected '") + c + "'");
    }

    bool ParseNumber(Value *v) {
        v->type = Value::kNumber;
        const size_t start = pos_;
        if (s_[pos_] == '-') {
            v->number_ok = false;
            ++pos_;
        }
        uint64_t n = 0;
        bool digits = false;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            const uint64_t d = static_cast<uint64_t>(s_[pos_] - '0');
            if (n > (UINT64_MAX - d) / 10) v->number_ok = false;
            n = n * 10 + d;
            digits = true;
            ++pos_;
        }
        if (!digits) return Fail("a number needs digits");
        if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
            v->number_ok = false;
            while (pos_ < s_.size() && std::strchr("0123456789.eE+-", s_[pos_]) != nullptr) ++pos_;
        }
        v->number = n;
        v->text = s_.substr(start, pos_ - start);
        return true;
    }

    bool ParseString(std::string *out) {
        ++pos_; // the quote
        while (pos_ < s_.size()) {
            // A run of plain characters in one piece, so that a long string
            // takes no more room than it needs.
            size_t run = pos_;
            while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20)
                ++run;
            if (run > pos_) {
                out->append(s_, pos_, run - pos_);
                pos_ = run;
                continue;
            }
            const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return Fail("a control character inside a string");
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= s_.size()) break;
            const char e = s_[pos_++];
            switch (e) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                if (pos_ + 4 > s_.size()) return Fail("a \\u escape needs four hex digits");
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = s_[pos_++];
                    code <<= 4;
                    if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
                    else return Fail("a \\u escape needs four hex digits");
                }
                if (code >= 0x80) return Fail("only ASCII characters may be escaped with \\u here");
                *out += static_cast<char>(code);
                break;
            }
            default:
                return Fail(std::string("unknown escape \\") + e);
            }
        }
        return Fail("a string is not closed");
    }

    bool ParseArray(Value *v, int depth) {
        v->type = Value::kArray;
        ++pos_;
        Skip();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        const bool records = depth == 1 && in_records_ && hook_ != nullptr;
        in_records_ = false;
        for (;;) {
            v->items.emplace_back();
            if (!ParseValue(&v->items.back(), depth + 1)) return false;
            if (records && hook_(*root_, v->taken + v->items.size() - 1, v->items.back())) {
                v->items.pop_back();
                ++v->taken;
            }
            Skip();
            if (pos_ >= s_.size()) return Fail("a list is not closed");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return Fail("',' or ']' is needed after a list entry");
        }
    }

    bool ParseObject(Value *v, int depth) {
        v->type = Value::kObject;
        ++pos_;
        Skip();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            Skip();
            if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("a field name in quotes is needed");
            std::string name;
            if (!ParseString(&name)) return false;
            for (const std::string &known : v->names)
                if (known == name) return Fail("the field \"" + name + "\" is given twice");
            Skip();
            if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("':' is needed after the field name");
            ++pos_;
            v->names.push_back(name);
            v->fields.emplace_back();
            if (depth == 0) root_ = v;
            in_records_ = depth == 0 && name == "records";
            if (!ParseValue(&v->fields.back(), depth + 1)) return false;
            in_records_ = false;
            Skip();
            if (pos_ >= s_.size()) return Fail("an object is not closed");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return Fail("',' or '}' is needed after a field");
        }
    }

    const std::string &s_;
    RecordHook hook_;
    const Value *root_ = nullptr; // the top-level object being read
    bool in_records_ = false;     // the value being read is the top-level "records"
    size_t pos_ = 0;
    int line_ = 1;
    std::string error_;
    int error_line_ = 1;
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

} // namespace

std::string ManifestText(const Manifest &m) {
    std::string out;
    out.reserve(256 + m.gaps.size() * 64 + m.records.size() * 2200);
    out += "{\n  \"format\": \"varnelo unpack\",\n  \"version\": 1,\n  \"form\": ";
    out += m.enciphered ? "\"enciphered\"" : "\"plain\"";
    out += ",\n  \"size\": " + std::to_string(m.filesize) + ",\n  \"header\": \"";
    Hex(out, m.header, sizeof m.header);
    out += "\",\n  \"side\": {\"file\": ";
    Quote(out, kSideName);
    out += ", \"size\": " + std::to_string(m.sidesize) + "},\n  \"gaps\": [";
    for (size_t i = 0; i < m.gaps.size(); ++i) {
        const Gap &g = m.gaps[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"offset\": " + std::to_string(g.offset) + ", \"length\": " + std::to_string(g.length) +
               ", \"at\": " + std::to_string(g.at) + "}";
    }
    out += m.gaps.empty() ? "],\n" : "\n  ],\n";
    out += "  \"records\": [";
    for (size_t i = 0; i < m.records.size(); ++i) {
        const RecordEntry &e = m.records[i];
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(e.hash));
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"index\": " + std::to_string(i) + ", \"file\": ";
        Quote(out, e.file);
        out += ", \"size\": " + std::to_string(e.size) + ", \"xxh64\": \"" + hash + "\", \"tail\": \"";
        Hex(out, e.tail, e.taillength);
        out += "\", \"note\": ";
        Quote(out, e.note);
        out += ",\n     \"record\": \"";
        Hex(out, e.record, sizeof e.record);
        out += "\"}";
    }
    out += m.records.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

namespace {

// Records read as the parser handed them over: the entries, the names so far
// and the first fault, told as Checker tells it.
struct Streamed {
    std::vector<RecordEntry> records;
    std::map<std::string, size_t> names;
    std::string error;
};

// Reads records[i] from `v` into `e` (the container enciphered or not),
// its file name checked against `names` (the lower-case names so far, with
// their records) and added to them. Returns true; false with the fault told
// through `c`.
bool ConvertRecord(const Value &v, size_t i, bool enciphered, std::map<std::string, size_t> &names, RecordEntry &e,
                   Checker &c) {
    const std::string path = "records[" + std::to_string(i) + "]";
    uint64_t index = 0;
    std::string hash;
    size_t got = 0;
    if (!c.Fields(v, path, {"index", "file", "size", "xxh64", "record"}, {"tail", "note"}) ||
        !c.Number(*v.Field("index"), path + ".index", UINT32_MAX, &index))
        return false;
    if (index != i)
        return c.Fail(*v.Field("index"), path + ".index",
                      std::to_string(index) + ", but it is record " + std::to_string(i) + " (records keep their order)");
    if (!c.String(*v.Field("file"), path + ".file", &e.file)) return false;
    if (!PlainName(e.file) || e.file == kManifestName || e.file == kSideName)
        return c.Fail(*v.Field("file"), path + ".file", "a plain file name in the folder is needed");
    const auto [it, fresh] = names.emplace(Lower(e.file), i);
    if (!fresh)
        return c.Fail(*v.Field("file"), path + ".file", "record " + std::to_string(it->second) + " has this file too");
    if (!c.Number(*v.Field("size"), path + ".size", UINT32_MAX, &e.size)) return false;
    uint8_t digest[8];
    if (!c.Bytes(*v.Field("xxh64"), path + ".xxh64", 8, 8, digest, &got)) return false;
    e.hash = 0;
    for (int k = 0; k < 8; ++k) e.hash = e.hash << 8 | digest[k];
    if (!c.Bytes(*v.Field("record"), path + ".record", 1024, 1024, e.record, &got)) return false;
    const uint32_t want = enciphered && e.size % 16 != 0 ? static_cast<uint32_t>(16 - e.size % 16) : 0;
    if (v.Field("tail") == nullptr && want > 0) return c.Fail(v, path + ".tail", "missing");
    if (const Value *tail = v.Field("tail")) {
        if (!c.Bytes(*tail, path + ".tail", 0, 15, e.tail, &got)) return false;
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
    return true;
}

// The manifest that the parsed `root` holds, checked; each record's value is
// released once it is read, so that the records are not held twice. The
// records that the parser handed over are in `streamed`.
bool Convert(Value &root, Manifest *m, Streamed *streamed, std::string *why) {
    Checker c(why);
    *m = Manifest{};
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
    if (m->filesize < container::kHeaderBytes)
        return c.Fail(*root.Field("size"), "size", "a container holds at least its 80 header bytes");
    size_t n = 0;
    if (!c.Bytes(*root.Field("header"), "header", 80, 80, m->header, &n)) return false;
    if (!container::HasSignature(m->header))
        return c.Fail(*root.Field("header"), "header", "it does not begin with the signature IMAGEWTY");

    const Value &side = *root.Field("side");
    if (!c.Fields(side, "side", {"file", "size"})) return false;
    std::string sidefile;
    if (!c.String(*side.Field("file"), "side.file", &sidefile)) return false;
    if (sidefile != kSideName) return c.Fail(*side.Field("file"), "side.file", std::string("\"") + kSideName + "\" is needed");
    if (!c.Number(*side.Field("size"), "side.size", m->filesize, &m->sidesize)) return false;

    const Value &gaps = *root.Field("gaps");
    if (gaps.type != Value::kArray) return c.Fail(gaps, "gaps", "a list [...] is needed");
    uint64_t end = 0;
    for (size_t i = 0; i < gaps.items.size(); ++i) {
        const Value &v = gaps.items[i];
        const std::string path = "gaps[" + std::to_string(i) + "]";
        Gap g;
        if (!c.Fields(v, path, {"offset", "length", "at"}) ||
            !c.Number(*v.Field("offset"), path + ".offset", m->filesize, &g.offset) ||
            !c.Number(*v.Field("length"), path + ".length", m->filesize, &g.length) ||
            !c.Number(*v.Field("at"), path + ".at", m->sidesize, &g.at))
            return false;
        if (g.length == 0) return c.Fail(*v.Field("length"), path + ".length", "a gap holds at least one byte");
        if (g.offset < end) return c.Fail(*v.Field("offset"), path + ".offset", "gaps must come in file order, apart");
        if (g.offset + g.length > m->filesize)
            return c.Fail(*v.Field("length"), path + ".length", "the gap ends past the container's size");
        if (g.at + g.length > m->sidesize)
            return c.Fail(*v.Field("at"), path + ".at", "the gap ends past the side file's size");
        end = g.offset + g.length;
        m->gaps.push_back(g);
    }

    Value &records = const_cast<Value &>(*root.Field("records"));
    if (records.type != Value::kArray) return c.Fail(records, "records", "a list [...] is needed");
    const size_t total = records.taken + records.items.size();
    if (total >= container::kItemCountLimit)
        return c.Fail(records, "records", "more records than a container can hold");
    if (records.taken > 0) { // read as they were parsed
        if (!streamed->error.empty()) {
            *why = streamed->error;
            return false;
        }
        m->records = std::move(streamed->records);
        return true;
    }
    std::map<std::string, size_t> names;
    m->records.resize(records.items.size());
    for (size_t i = 0; i < records.items.size(); ++i) {
        if (!ConvertRecord(records.items[i], i, m->enciphered, names, m->records[i], c)) return false;
        records.items[i] = Value{};
    }
    return true;
}

} // namespace

namespace {

// Parses `text`, reading each record as soon as it is parsed once the form
// is known (it comes before the records in a manifest that unpack wrote), so
// that the parsed records are never all held at once. Returns the parse's
// result; `*release` (when given) is emptied once the text is parsed.
bool ParseAndConvert(const std::string &text, std::string *release, Manifest *m, std::string *why) {
    Streamed streamed;
    RecordHook hook = [&streamed](const Value &root, size_t i, Value &entry) {
        const Value *form = root.Field("form");
        if (form == nullptr || form->type != Value::kString || (form->text != "plain" && form->text != "enciphered"))
            return false;
        if (!streamed.error.empty()) return true; // the first fault is the one told
        streamed.records.emplace_back();
        Checker c(&streamed.error);
        if (!ConvertRecord(entry, i, form->text == "enciphered", streamed.names, streamed.records.back(), c) &&
            streamed.error.empty())
            streamed.error = "records: unreadable";
        return true;
    };
    Value root;
    if (!Parser(text, hook).Parse(&root, why)) return false;
    if (release != nullptr) std::string().swap(*release);
    return Convert(root, m, &streamed, why);
}

} // namespace

bool ParseManifest(const std::string &text, Manifest *m, std::string *why) {
    return ParseAndConvert(text, nullptr, m, why);
}

bool ParseManifest(std::string &&text, Manifest *m, std::string *why) {
    return ParseAndConvert(text, &text, m, why);
}

} // namespace varnelo::repack
