/*
 * Formats printf-style text into fixed stack buffers and hands each finished string to
 * platform::DebugOutput, so calls share no state.
 */
#include "diag/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace varnelo::diag {

void DebugTrace(const char *format, ...) {
    char text[kTraceBufferBytes];
    std::memset(text, 0, sizeof text);
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    text[sizeof text - 1] = '\0';
    platform::DebugOutput(text);
}

void ErrorReport(const char *label, const char *file, int line, const char *format, ...) {
    char message[kMessageBufferBytes];
    char report[kReportBufferBytes];
    std::memset(message, 0, sizeof message);
    std::memset(report, 0, sizeof report);
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    message[sizeof message - 1] = '\0';
    // The message comes near the end, so a report over 2047 bytes loses its final newline and the
    // message's tail first; a full 1023-byte message leaves 1024 bytes for everything else.
    std::snprintf(report, sizeof report, "ERROR:%s[%d]\nFUNC:%s:%s\n", file, line, label, message);
    report[sizeof report - 1] = '\0';
    platform::DebugOutput(report);
}

} // namespace varnelo::diag
