/* Loaded into varnelo (LD_PRELOAD) to stand for a file system that has no
 * rename without replacing: renameat2 fails with EINVAL. With
 * VARNELO_SHIM_LINKAT=EPERM the file system makes no hard links either. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags) {
    (void)olddirfd;
    (void)oldpath;
    (void)newdirfd;
    (void)newpath;
    (void)flags;
    errno = EINVAL;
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
