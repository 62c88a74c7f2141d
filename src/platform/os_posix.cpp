// POSIX backend of the platform layer.
//
// POSIX has no mandatory share modes: a file opened here can still be opened
// for writing by others, and a file that someone else holds open for writing
// can still be opened. The Windows backend enforces both through CreateFileA's
// share mode; on POSIX the open is O_RDONLY | O_CLOEXEC. Only regular files
// are opened, on both backends.
#include "platform/platform.h"
#include "platform/kept_block.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varnelo.h"

namespace varnelo::platform::native {
namespace {

std::atomic<VarneloDebugListener> g_listener{nullptr};

// A descriptor is stored as fd + 1, so that null means "no file" as on
// Windows, and descriptor 0 stays representable.
FileHandle FromFd(int fd) { return reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1); }
int ToFd(FileHandle file) { return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1); }

// The one place where native results become this layer's: a system call
// result of -1 is a failure, except for an interrupted call, which is retried
// by the callers below.
bool Failed(long result) { return result < 0; }

} // namespace

// Opens without blocking and without taking a controlling terminal, so that
// a FIFO with no writer or a device cannot hold the call, then keeps the file
// only when it is a regular one (CreateFileA refuses a folder; the Windows
// backend refuses devices and pipes the same way) and makes it blocking again.
FileHandle OpenReadOnly(const char *path) {
    if (path == nullptr) return nullptr;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (Failed(fd) && errno == EINTR);
    if (Failed(fd)) return nullptr;
    struct stat st;
    const int flags = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::fcntl(fd, F_GETFL) : -1;
    if (Failed(flags) || Failed(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK))) {
        ::close(fd);
        return nullptr;
    }
    return FromFd(fd);
}

// Loops over pread() at the position plus what has arrived, until `length`
// bytes, the end of the file or an error: pread() may deliver less than asked
// for reasons other than the end of the file (a signal, or Linux's cap of
// 0x7FFFF000 bytes per call). A position that off_t cannot hold is refused.
bool Read(FileHandle file, uint64_t position, void *buffer, uint32_t length, uint32_t *delivered) {
    uint32_t got = 0;
    bool ok = file != nullptr && (buffer != nullptr || length == 0) &&
              position <= static_cast<uint64_t>(INT64_MAX) - length;
    while (ok && got < length) {
        const ssize_t n = ::pread(ToFd(file), static_cast<char *>(buffer) + got, length - got,
                                  static_cast<off_t>(position + got));
        if (Failed(n)) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            got += static_cast<uint32_t>(n);
        }
    }
    if (delivered != nullptr) *delivered = got;
    return ok;
}

bool FileSize(FileHandle file, uint64_t *size) {
    struct stat st;
    if (file == nullptr || size == nullptr || Failed(::fstat(ToFd(file), &st))) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool CloseFile(FileHandle file) {
    if (file == nullptr) return false;
    return !Failed(::close(ToFd(file))); // never retried: the descriptor is gone either way
}

namespace {

// The heap's kept block, given back by the destructor when the library is
// unloaded or the program ends.
class Heap {
public:
    constexpr Heap() = default;
    ~Heap() { std::free(kept.Take()); }
    KeptBlock kept;
};

constinit Heap g_heap;

} // namespace

// The kept block when the size is the kept size and the slot holds one;
// otherwise a block from malloc.
void *MemAlloc(size_t size) {
    if (size == kKeptBlockBytes) {
        if (void *block = g_heap.kept.Take()) return block;
    }
    return std::malloc(size == 0 ? 1 : size);
}

// A block of the kept size goes to the slot, and the one it held (if any) back
// to malloc; any other block straight back to malloc.
void MemFree(void *block, size_t size) {
    if (block != nullptr && size == kKeptBlockBytes) block = g_heap.kept.Keep(block);
    std::free(block);
}

void SecureZero(void *block, size_t size) {
    if (block != nullptr) explicit_bzero(block, size);
}

void DebugOutput(const char *text) {
    VarneloDebugListener listener = g_listener.load(std::memory_order_acquire);
    if (listener != nullptr && text != nullptr) listener(text);
}

} // namespace varnelo::platform::native

extern "C" VARNELO_API void SetDebugListener(VarneloDebugListener listener) {
    varnelo::platform::native::g_listener.store(listener, std::memory_order_release);
}
