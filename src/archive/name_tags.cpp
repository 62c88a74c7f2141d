// The tags that an extraction's file name stands for: the names of
// archive/names.h read backwards (varnelo_archive_name_tags, behind
// VARNELO_ARCHIVE_TOOLS_ONLY). Built into the archive library's static form
// only.
#include <cstring>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include "archive/names.h"

namespace {

namespace archive = varnelo::archive;

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// One tag as its part of a name spells it: bytes as they are, %XX as the
// byte XX. Returns VARNELO_NAME_READ_OK with the tag NUL-padded to `width`
// in `tag`; BAD_ESCAPE or TOO_LONG.
uint32_t DecodePart(const char *part, size_t length, size_t width, uint8_t *tag) {
    std::memset(tag, 0, width);
    size_t n = 0;
    for (size_t i = 0; i < length; ++i, ++n) {
        uint8_t b = static_cast<uint8_t>(part[i]);
        if (part[i] == '%') {
            const int hi = i + 1 < length ? HexDigit(part[i + 1]) : -1;
            const int lo = i + 2 < length ? HexDigit(part[i + 2]) : -1;
            if (hi < 0 || lo < 0) return VARNELO_NAME_BAD_ESCAPE;
            b = static_cast<uint8_t>(hi << 4 | lo);
            i += 2;
        }
        if (n == width) return VARNELO_NAME_TOO_LONG;
        tag[n] = b;
    }
    return VARNELO_NAME_READ_OK;
}

// True when the tags' name (without a suffix) is the `length` bytes at `name`.
bool GivesName(const uint8_t *maintype, const uint8_t *subtype, const char *name, size_t length) {
    char made[archive::kMaxBaseName];
    const size_t n = archive::BaseName(maintype, subtype, made);
    return n == length && std::memcmp(made, name, n) == 0;
}

} // namespace

extern "C" {

VARNELO_ARCHIVE_API int32_t varnelo_archive_name_tags(const char *name, size_t length, VarneloNameTags *tags) {
    if (tags == nullptr || (name == nullptr && length != 0)) return VARNELO_ARCHIVE_E_ARGUMENT;
    std::memset(tags, 0, sizeof *tags);
    // "~" followed by digits at the end: the suffix of a record whose name
    // an earlier one has, which the name cannot tell apart.
    size_t digits = 0;
    while (digits < length && name[length - 1 - digits] >= '0' && name[length - 1 - digits] <= '9') ++digits;
    if (digits > 0 && digits < length && name[length - 1 - digits] == '~') {
        tags->reason = VARNELO_NAME_SUFFIX;
        return VARNELO_ARCHIVE_OK;
    }
    const void *dot = length > 0 ? std::memchr(name, '.', length) : nullptr;
    if (dot == nullptr) {
        tags->reason = VARNELO_NAME_NO_DOT;
        return VARNELO_ARCHIVE_OK;
    }
    const size_t mainlen = static_cast<size_t>(static_cast<const char *>(dot) - name);
    const char *sub = name + mainlen + 1;
    const size_t sublen = length - mainlen - 1;

    // The readings a part may have: its bytes as they are; a main part
    // without a leading "_" (the one a device name gets); a part of "_"
    // alone as a tag with nothing in it. A name is read when exactly one
    // pair of readings gives it back.
    uint8_t mains[3][VARNELO_MAINTYPE_SIZE], subs[2][VARNELO_SUBTYPE_SIZE];
    size_t nmain = 0, nsub = 0;
    uint32_t reason = DecodePart(name, mainlen, VARNELO_MAINTYPE_SIZE, mains[nmain++]);
    if (reason == VARNELO_NAME_READ_OK) reason = DecodePart(sub, sublen, VARNELO_SUBTYPE_SIZE, subs[nsub++]);
    if (reason != VARNELO_NAME_READ_OK) {
        tags->reason = reason;
        return VARNELO_ARCHIVE_OK;
    }
    if (mainlen > 0 && name[0] == '_' &&
        DecodePart(name + 1, mainlen - 1, VARNELO_MAINTYPE_SIZE, mains[nmain]) == VARNELO_NAME_READ_OK)
        ++nmain;
    if (mainlen == 1 && name[0] == '_') std::memset(mains[nmain++], 0, VARNELO_MAINTYPE_SIZE);
    if (sublen == 1 && sub[0] == '_') std::memset(subs[nsub++], 0, VARNELO_SUBTYPE_SIZE);

    size_t found = 0;
    for (size_t m = 0; m < nmain; ++m) {
        bool seen = false; // the same tag as an earlier reading
        for (size_t k = 0; k < m; ++k) seen = seen || std::memcmp(mains[k], mains[m], VARNELO_MAINTYPE_SIZE) == 0;
        for (size_t s = 0; s < nsub && !seen; ++s) {
            if (!GivesName(mains[m], subs[s], name, length)) continue;
            if (found++ == 0) {
                std::memcpy(tags->maintype, mains[m], VARNELO_MAINTYPE_SIZE);
                std::memcpy(tags->subtype, subs[s], VARNELO_SUBTYPE_SIZE);
            } else if (found == 2) {
                std::memcpy(tags->othermain, mains[m], VARNELO_MAINTYPE_SIZE);
                std::memcpy(tags->othersub, subs[s], VARNELO_SUBTYPE_SIZE);
            }
        }
    }
    if (found == 0) {
        // The bytes as they are, and the name that they do have.
        std::memcpy(tags->maintype, mains[0], VARNELO_MAINTYPE_SIZE);
        std::memcpy(tags->subtype, subs[0], VARNELO_SUBTYPE_SIZE);
        const size_t n = archive::BaseName(mains[0], subs[0], tags->given);
        tags->given[n] = '\0';
        tags->reason = VARNELO_NAME_NOT_GIVEN;
    } else if (found > 1) {
        tags->reason = VARNELO_NAME_SHARED;
    }
    return VARNELO_ARCHIVE_OK;
}

} // extern "C"
