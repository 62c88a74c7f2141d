// Windows backend of the platform layer.
#include "platform/platform.h"
#include "platform/kept_block.h"

#include <windows.h>

#include <atomic>

namespace varnelo::platform::native {
namespace {

// The one place where native results become this layer's: INVALID_HANDLE_VALUE
// and FALSE are failures; no error code leaves the backend.
FileHandle FromNative(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }
bool Succeeded(BOOL ok) { return ok != FALSE; }

// One SetFilePointer call: the low 32 bits as the distance, the high 32 bits
// through the pointer, FILE_BEGIN. INVALID_SET_FILE_POINTER is also a valid
// low half, so the error code decides. Returns false when the move was
// refused.
bool SeekFromStart(HANDLE file, uint64_t position) {
    LONG high = static_cast<LONG>(position >> 32);
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(file, static_cast<LONG>(position & 0xFFFFFFFFu), &high, FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

} // namespace

// GENERIC_READ; others may read, rename or delete the file but not write it;
// a SECURITY_ATTRIBUTES with no descriptor and inheritance off. Keeps only a
// disk file: a pipe, a console or another device (NUL, COM1, CONIN$) is
// closed again, so the reader never waits on one or reads from it.
FileHandle OpenReadOnly(const char *path) {
    if (path == nullptr) return nullptr;
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = FALSE;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return nullptr;
    }
    return FromNative(h);
}

// SeekFromStart to the position, then one synchronous ReadFile call (no
// OVERLAPPED structure): on a disk file it delivers everything asked for
// unless the end of the file comes first.
bool Read(FileHandle file, uint64_t position, void *buffer, uint32_t length, uint32_t *delivered) {
    DWORD got = 0;
    const bool ok = file != nullptr && SeekFromStart(file, position) &&
                    Succeeded(ReadFile(file, buffer, length, &got, nullptr));
    if (delivered != nullptr) *delivered = ok ? got : 0;
    return ok;
}

bool FileSize(FileHandle file, uint64_t *size) {
    LARGE_INTEGER li;
    if (file == nullptr || size == nullptr || !Succeeded(GetFileSizeEx(file, &li))) return false;
    *size = static_cast<uint64_t>(li.QuadPart);
    return true;
}

bool CloseFile(FileHandle file) { return file != nullptr && Succeeded(CloseHandle(file)); }

namespace {

// The library's private heap, made by the first allocation (not at load) and
// destroyed, together with the kept block, by the destructor when the C
// runtime tears down the DLL's static objects at unload.
class Heap {
public:
    constexpr Heap() = default;
    ~Heap() {
        void *block = kept.Take();
        HANDLE heap = heap_.exchange(nullptr, std::memory_order_acq_rel);
        if (heap == nullptr) return;
        if (block != nullptr) HeapFree(heap, 0, block);
        HeapDestroy(heap);
    }

    // The heap, made on first use; null when it cannot be made. Threads that
    // race to make it agree on one, and the others' heaps are destroyed.
    HANDLE get() {
        HANDLE heap = heap_.load(std::memory_order_acquire);
        if (heap != nullptr) return heap;
        HANDLE made = HeapCreate(0, 0, 0);
        if (made == nullptr) return nullptr;
        if (heap_.compare_exchange_strong(heap, made, std::memory_order_acq_rel, std::memory_order_acquire))
            return made;
        HeapDestroy(made);
        return heap;
    }

    // The heap if it has been made, without making it.
    HANDLE current() const { return heap_.load(std::memory_order_acquire); }

    KeptBlock kept;

private:
    std::atomic<HANDLE> heap_{nullptr};
};

constinit Heap g_heap;

} // namespace

// The kept block when the size is the kept size and the slot holds one;
// otherwise a block from the private heap.
void *MemAlloc(size_t size) {
    if (size == kKeptBlockBytes) {
        if (void *block = g_heap.kept.Take()) return block;
    }
    HANDLE heap = g_heap.get();
    return heap == nullptr ? nullptr : HeapAlloc(heap, 0, size == 0 ? 1 : size);
}

// A block of the kept size goes to the slot, and the one it held (if any) back
// to the heap; any other block straight back to the heap. A block exists only
// once the heap does; one freed after the teardown went with the heap.
void MemFree(void *block, size_t size) {
    if (block != nullptr && size == kKeptBlockBytes) block = g_heap.kept.Keep(block);
    HANDLE heap = g_heap.current();
    if (block != nullptr && heap != nullptr) HeapFree(heap, 0, block);
}

void SecureZero(void *block, size_t size) {
    if (block != nullptr) SecureZeroMemory(block, size);
}

void DebugOutput(const char *text) {
    if (text != nullptr) OutputDebugStringA(text);
}

} // namespace varnelo::platform::native
