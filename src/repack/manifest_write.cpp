// Writing the manifest of an unpacked container as JSON (WriteManifest and
// ManifestText of repack.h), in pieces, with each record's bytes taken from
// the manifest's store only as its entry is written. manifest_read.cpp
// describes the fields.
#include <cstdio>
#include <string>

#include "repack/repack.h"
#include "repack/tag_text.h"

#include "numbers.h"

namespace varnelo::repack {
namespace {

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

} // namespace

bool WriteManifest(const Manifest &m, const ByteSink &sink, std::string *why) {
    std::string out;
    out.reserve(size_t{1} << 16);
    // Hands `out` to the sink once it holds enough (or `all`).
    auto flush = [&](bool all) {
        if (out.empty() || (!all && out.size() < (size_t{1} << 16))) return true;
        const bool ok = sink(reinterpret_cast<const uint8_t *>(out.data()), out.size());
        out.clear();
        if (!ok && why->empty()) *why = "the manifest could not be written";
        return ok;
    };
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
        if (!flush(false)) return false;
    }
    out += m.gaps.empty() ? "],\n" : "\n  ],\n";
    out += "  \"records\": [";
    if (!m.records.empty() && m.bytes == nullptr) {
        *why = "the records' bytes are not known";
        return false;
    }
    uint8_t record[container::kRecordBytes];
    for (size_t i = 0; i < m.records.size(); ++i) {
        const RecordEntry &e = m.records[i];
        if (!m.bytes->Get(static_cast<uint32_t>(i), record, why)) return false;
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(e.hash));
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"index\": " + std::to_string(i) + ", \"file\": ";
        Quote(out, e.file);
        out += ", \"size\": " + std::to_string(e.size) + ", \"xxh64\": \"" + hash + "\", \"tail\": \"";
        Hex(out, e.tail, e.taillength);
        out += "\", \"note\": ";
        Quote(out, e.note);
        out += ",\n     \"maintype\": ";
        Quote(out, TagText(record + VARNELO_ITEM_MAINTYPE_AT, VARNELO_MAINTYPE_SIZE));
        out += ", \"subtype\": ";
        Quote(out, TagText(record + VARNELO_ITEM_SUBTYPE_AT, VARNELO_SUBTYPE_SIZE));
        out += ", \"filelen\": " + std::to_string(LoadLe32(record + VARNELO_ITEM_FILELEN_AT)) +
               ", \"storelen\": " + std::to_string(LoadLe32(record + VARNELO_ITEM_STORELEN_AT)) +
               ", \"offset\": " + std::to_string(LoadLe32(record + VARNELO_ITEM_OFFSET_AT));
        uint8_t extra[kExtraBytes];
        if (ExtraOf(record, extra)) {
            out += ",\n     \"extra\": \"";
            Hex(out, extra, sizeof extra);
            out += '"';
        }
        out += '}';
        if (!flush(false)) return false;
    }
    out += m.records.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return flush(true);
}

std::string ManifestText(const Manifest &m) {
    std::string text, why;
    const bool ok = WriteManifest(
        m,
        [&text](const uint8_t *data, size_t n) {
            text.append(reinterpret_cast<const char *>(data), n);
            return true;
        },
        &why);
    return ok ? text : std::string();
}

} // namespace varnelo::repack
