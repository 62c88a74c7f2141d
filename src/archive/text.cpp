// The tools-only calls on the text of names (varnelo_text_*): the library's
// own UTF-8 decoding and display check (names.h), for the tools' tag texts.
// Built into the static form only.
#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include "archive/names.h"

extern "C" {

VARNELO_ARCHIVE_API size_t varnelo_text_decode(const uint8_t *text, size_t left, uint32_t *codepoint) {
    if (text == nullptr || codepoint == nullptr || left == 0) return 0;
    return varnelo::archive::DecodeChar(text, left, codepoint);
}

VARNELO_ARCHIVE_API int varnelo_text_displays_plainly(uint32_t codepoint) {
    return varnelo::archive::DisplaysPlainly(codepoint) ? 1 : 0;
}

} // extern "C"
