/* Loaded into a tool (LD_PRELOAD) to hold it at set points of a file, so
 * that a test decides when it may go on: once the tool's reads or writes of
 * a file directly inside the folder VARNELO_SHIM_GATE_DIR reach the N-th
 * position of VARNELO_SHIM_GATE_AT (byte counts, comma-separated, rising),
 * it writes its process id into VARNELO_SHIM_GATE_CTL/reached-N and waits,
 * however long that takes, until VARNELO_SHIM_GATE_CTL/go-N exists. A read
 * reaches the position where it ends (pread: its offset plus its count); a
 * write, the file's position after it. Each gate holds once. On a
 * terminal the pane's title then becomes "held-N" (OSC 2), which comes after
 * everything the tool wrote there before: a test that reads the title knows
 * that the screen shows all of it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static int g_passed = 0; /* gates passed */

/* True when `fd` is a file directly inside `dir`. */
static int InFolder(int fd, const char *dir) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    const size_t length = strlen(dir);
    return strncmp(path, dir, length) == 0 && path[length] == '/' && strchr(path + length + 1, '/') == NULL;
}

/* The byte count of gate `index` (0-based), or -1 when there is none. */
static long long GateAt(int index) {
    const char *at = getenv("VARNELO_SHIM_GATE_AT");
    if (at == NULL) return -1;
    for (int i = 0; i < index; ++i) {
        at = strchr(at, ',');
        if (at == NULL) return -1;
        ++at;
    }
    return atoll(at);
}

/* Holds the tool at every gate that `position` of `fd` has reached. */
static void Gate(int fd, long long position) {
    const char *dir = getenv("VARNELO_SHIM_GATE_DIR");
    const char *ctl = getenv("VARNELO_SHIM_GATE_CTL");
    if (dir == NULL || ctl == NULL || fd < 0 || position < 0) return;
    const int saved = errno;
    for (;;) {
        const long long at = GateAt(g_passed);
        if (at < 0 || position < at || !InFolder(fd, dir)) break;
        ++g_passed;
        char path[PATH_MAX], tmp[PATH_MAX], pid[32];
        snprintf(path, sizeof path, "%s/reached-%d", ctl, g_passed);
        snprintf(tmp, sizeof tmp, "%s/.reached-%d", ctl, g_passed);
        const int out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            const int n = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
            if (write(out, pid, (size_t)n) != n) {}
            close(out);
            rename(tmp, path);
        }
        const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) {
            char title[64];
            const int n = snprintf(title, sizeof title, "\033]2;held-%d\033\\", g_passed);
            if (write(tty, title, (size_t)n) != n) {}
            close(tty);
        }
        snprintf(path, sizeof path, "%s/go-%d", ctl, g_passed);
        struct stat st;
        while (stat(path, &st) != 0) {
            const struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
    errno = saved;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

ssize_t write(int fd, const void *data, size_t length) {
    const ssize_t n = REAL("write", ssize_t (*)(int, const void *, size_t))(fd, data, length);
    if (n > 0) Gate(fd, (long long)lseek(fd, 0, SEEK_CUR));
    return n;
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
    const size_t n = REAL("fwrite", size_t (*)(const void *, size_t, size_t, FILE *))(data, size, count, stream);
    if (n > 0) Gate(fileno(stream), (long long)ftello(stream));
    return n;
}

ssize_t pread(int fd, void *buffer, size_t length, off_t offset) {
    const ssize_t n = REAL("pread", ssize_t (*)(int, void *, size_t, off_t))(fd, buffer, length, offset);
    if (n > 0) Gate(fd, (long long)offset + n);
    return n;
}

ssize_t pread64(int fd, void *buffer, size_t length, off_t offset) {
    const ssize_t n = REAL("pread64", ssize_t (*)(int, void *, size_t, off_t))(fd, buffer, length, offset);
    if (n > 0) Gate(fd, (long long)offset + n);
    return n;
}

ssize_t preadv(int fd, const struct iovec *iov, int count, off_t offset) {
    const ssize_t n = REAL("preadv", ssize_t (*)(int, const struct iovec *, int, off_t))(fd, iov, count, offset);
    if (n > 0) Gate(fd, (long long)offset + n);
    return n;
}

ssize_t preadv64(int fd, const struct iovec *iov, int count, off_t offset) {
    const ssize_t n = REAL("preadv64", ssize_t (*)(int, const struct iovec *, int, off_t))(fd, iov, count, offset);
    if (n > 0) Gate(fd, (long long)offset + n);
    return n;
}
