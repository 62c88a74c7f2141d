// Diagnostics: trace texts and two-line error reports for a developer who
// watches the debugger output channel. Neither ever changes a result, uses
// the heap or fails; both may run on any thread at once.
#pragma once

namespace varnelo::diag {

inline constexpr int kTraceBufferBytes = 1024;   // at most 1023 bytes of text
inline constexpr int kMessageBufferBytes = 1024; // at most 1023 bytes of message
inline constexpr int kReportBufferBytes = 2048;  // at most 2047 bytes of report

// Sends the printf-style text, cut to 1023 bytes, in one channel call.
void DebugTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sends "ERROR:<file>[<line>]\nFUNC:<label>:<message>\n", with the message cut
// to 1023 bytes and the whole report to 2047, in one channel call.
void ErrorReport(const char *label, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace varnelo::diag

// An error report from the calling source line. __FILE__ is the path relative
// to the repository root: the build maps the source folder away.
#define VARNELO_ERROR_REPORT(label, ...) \
    ::varnelo::diag::ErrorReport((label), __FILE__, __LINE__, __VA_ARGS__)
