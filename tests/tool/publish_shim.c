/* Loaded into varnelo (LD_PRELOAD) to stand for a file system that has no
 * rename without replacing: renameat2 fails with EINVAL, or with ENOSYS
 * (a kernel without it) when VARNELO_SHIM_RENAMEAT2=ENOSYS; with "real" it is
 * the C library's. With VARNELO_SHIM_LINKAT=EPERM the file system makes no
 * hard links either. With VARNELO_SHIM_FSYNC_LOG=PATH every fsync is noted
 * in PATH, a line with the path of the file or folder flushed. With
 * VARNELO_SHIM_TAKE_NAME=TEXT another program takes the name first: just
 * before each rename, a file holding TEXT is made under the new name when
 * nothing has it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Makes `newpath` in `newdirfd` with VARNELO_SHIM_TAKE_NAME's text, when it
 * is set and nothing has the name. */
static void TakeName(int newdirfd, const char *newpath) {
    const char *text = getenv("VARNELO_SHIM_TAKE_NAME");
    if (text == NULL) return;
    const int fd = openat(newdirfd, newpath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)write(fd, text, strlen(text));
    close(fd);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    TakeName(newdirfd, newpath);
    int (*real)(int, const char *, int, const char *) =
        (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
    TakeName(newdirfd, newpath);
    const char *mode = getenv("VARNELO_SHIM_RENAMEAT2");
    if (mode != NULL && strcmp(mode, "real") == 0) {
        int (*real)(int, const char *, int, const char *, unsigned int) =
            (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
        return real(olddirfd, oldpath, newdirfd, newpath, flags);
    }
    errno = mode != NULL && strcmp(mode, "ENOSYS") == 0 ? ENOSYS : EINVAL;
    return -1;
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    const char *mode = getenv("VARNELO_SHIM_LINKAT");
    if (mode != NULL && strcmp(mode, "EPERM") == 0) {
        errno = EPERM;
        return -1;
    }
    int (*real)(int, const char *, int, const char *, int) =
        (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int fsync(int fd) {
    const char *log = getenv("VARNELO_SHIM_FSYNC_LOG");
    if (log != NULL) {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\n';
            const int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                (void)write(out, path, (size_t)n + 1);
                close(out);
            }
        }
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
