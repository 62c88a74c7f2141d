/*
 * Linked into a Windows host under test: catches the texts that the library
 * sends to the debugger output channel and prints each on standard error as
 * "debug: TEXT", so that a test can read the channel without a debugger.
 * OutputDebugStringA raises DBG_PRINTEXCEPTION_C {length, text}; newer
 * Windows first raises DBG_PRINTEXCEPTION_WIDE_C {wlength, wtext, length,
 * text}. A vectored handler sees either before anything else and ends it.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define DEBUG_PRINT 0x40010006UL      /* DBG_PRINTEXCEPTION_C */
#define DEBUG_PRINT_WIDE 0x4001000AUL /* DBG_PRINTEXCEPTION_WIDE_C */

/* Prints one text, ending it with a line end when it has none. */
static void print_text(const char *text) {
    size_t length = strlen(text);
    fprintf(stderr, "debug: %s%s", text, length > 0 && text[length - 1] == '\n' ? "" : "\n");
}

/* Returns EXCEPTION_CONTINUE_EXECUTION for a debug text, after printing it;
 * EXCEPTION_CONTINUE_SEARCH for anything else. */
static LONG CALLBACK catch_debug_text(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *rec = info->ExceptionRecord;
    if (rec->ExceptionCode == DEBUG_PRINT && rec->NumberParameters >= 2) {
        print_text((const char *)rec->ExceptionInformation[1]);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (rec->ExceptionCode == DEBUG_PRINT_WIDE && rec->NumberParameters >= 4) {
        print_text((const char *)rec->ExceptionInformation[3]);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

/* Installed before main runs. */
__attribute__((constructor)) static void start_capture(void) { AddVectoredExceptionHandler(1, catch_debug_text); }
