#include "support/capture_store.h"

#include <windows.h>

namespace varnelo::testing {
namespace {

constexpr DWORD kDebugPrint = 0x40010006;     // DBG_PRINTEXCEPTION_C
constexpr DWORD kDebugPrintWide = 0x4001000A; // DBG_PRINTEXCEPTION_WIDE_C

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C {length, text}; recent
// Windows raises DBG_PRINTEXCEPTION_WIDE_C {wlength, wtext, length, text}
// first and falls back to the narrow one only when that is not handled. Both
// are swallowed, so every text is stored once.
LONG CALLBACK Handler(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *rec = info->ExceptionRecord;
    if (rec->ExceptionCode == kDebugPrint && rec->NumberParameters >= 2) {
        StoreText(reinterpret_cast<const char *>(rec->ExceptionInformation[1]));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (rec->ExceptionCode == kDebugPrintWide && rec->NumberParameters >= 4) {
        StoreText(reinterpret_cast<const char *>(rec->ExceptionInformation[3]));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

DebugCapture::DebugCapture(SetListenerFn set_listener) : set_listener_(set_listener) {
    ClearStore();
    handler_ = AddVectoredExceptionHandler(1, Handler);
}

void DebugCapture::pause() {
    if (handler_ != nullptr) RemoveVectoredExceptionHandler(handler_);
    handler_ = nullptr;
}

void DebugCapture::resume() {
    if (handler_ == nullptr) handler_ = AddVectoredExceptionHandler(1, Handler);
}

DebugCapture::~DebugCapture() {
    if (handler_ != nullptr) RemoveVectoredExceptionHandler(handler_);
    ClearStore();
}

} // namespace varnelo::testing
