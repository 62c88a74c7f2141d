// The diagnostics take no memory from any heap while they format and send a
// text: not from the library's, not from operator new, and (where the C
// allocator can be replaced: glibc builds without a sanitizer) not from
// malloc, which vsnprintf could use. This program counts every allocation of
// the process, so it runs on its own, apart from the other tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "diag/diag.h"
#include "support/fault.h"
#include "varnelo.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Allocations made on this thread while armed.
thread_local bool t_armed = false;
thread_local uint64_t t_allocations = 0;

void Count() {
    if (t_armed) ++t_allocations;
}

} // namespace

// The replacements pair operator new with malloc, as the standard allows.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Without a sanitizer, every form of operator new without an alignment
// reaches this one. The matching deletes keep malloc and free paired.
void *operator new(std::size_t size) {
    Count();
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }

#if defined(VARNELO_COUNT_MALLOC)
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

void *malloc(size_t size) noexcept {
    Count();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) noexcept {
    Count();
    return __libc_calloc(count, size);
}
void *realloc(void *block, size_t size) noexcept {
    Count();
    return __libc_realloc(block, size);
}
}
#endif

namespace {

// What the channel received, kept without allocating.
struct Received {
    int count = 0;
    char last[2048] = {};
};
Received g_received;

void Keep(const char *text) {
    ++g_received.count;
    std::strncpy(g_received.last, text, sizeof g_received.last - 1);
}

#if defined(_WIN32)
LONG CALLBACK Handler(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *rec = info->ExceptionRecord;
    if (rec->ExceptionCode == 0x40010006 && rec->NumberParameters >= 2) { // DBG_PRINTEXCEPTION_C
        Keep(reinterpret_cast<const char *>(rec->ExceptionInformation[1]));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (rec->ExceptionCode == 0x4001000A && rec->NumberParameters >= 4) { // DBG_PRINTEXCEPTION_WIDE_C
        Keep(reinterpret_cast<const char *>(rec->ExceptionInformation[3]));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

// Listens on the channel for the length of one test.
class Listening {
public:
    Listening() {
        g_received = Received{};
#if defined(_WIN32)
        handler_ = AddVectoredExceptionHandler(1, Handler);
#else
        SetDebugListener(Keep);
#endif
    }
    ~Listening() {
#if defined(_WIN32)
        RemoveVectoredExceptionHandler(handler_);
#else
        SetDebugListener(nullptr);
#endif
    }

private:
    void *handler_ = nullptr;
};

// Counts the allocations of this thread for the length of one scope.
class Counting {
public:
    Counting() {
        t_allocations = 0;
        t_armed = true;
    }
    ~Counting() { t_armed = false; }
    uint64_t allocations() const { return t_allocations; }
};

TEST(DiagHeap, NoHeapUse) {
    using varnelo::testing::Faults;
    using varnelo::testing::Op;
    varnelo::testing::FaultScope faults;
    Faults::Fail(Op::Alloc, 1, true); // the library's heap has nothing to give
    Listening listening;
    const std::string longtext(3000, 'x');

    uint64_t used;
    {
        Counting counting;
        varnelo::diag::ErrorReport("Img_OpenItem", "src/container/items.cpp", 1, "malloc");
        varnelo::diag::DebugTrace("%s|%d|%x|%s", "tag", -7, 0xABCu, longtext.c_str());
        varnelo::diag::ErrorReport("Img_ReadItemData", longtext.c_str(), 2, "pos(%x) >= %s", 5u, longtext.c_str());
        used = counting.allocations();
    }
    EXPECT_EQ(g_received.count, 3);
    EXPECT_EQ(std::strlen(g_received.last), 2047u);
    EXPECT_EQ(Faults::Calls(Op::Alloc), 0u) << "the library's heap";
    EXPECT_EQ(used, 0u) << "operator new or the C allocator";

    // The counter sees the allocations it claims to see.
    uint64_t seen;
    {
        Counting counting;
        int *volatile number = new int(1);
        delete number;
#if defined(VARNELO_COUNT_MALLOC)
        void *volatile block = std::malloc(16);
        std::free(block);
#endif
        seen = counting.allocations();
    }
    EXPECT_GE(seen, 1u);
#if !defined(VARNELO_COUNT_MALLOC)
    GTEST_SKIP() << "malloc is not counted in this build (Windows or a sanitizer): only the library's heap "
                    "and operator new were checked";
#else
    EXPECT_GE(seen, 2u) << "malloc is counted";
#endif
}

} // namespace
