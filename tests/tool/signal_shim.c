/* Loaded into varnelo (LD_PRELOAD) to interrupt it at a set point of its
 * output: once a stream into a file of the folder VARNELO_SHIM_SIGNAL_DIR
 * has reached VARNELO_SHIM_SIGNAL_AT bytes, the process sends itself SIGINT
 * (once), as a user pressing Ctrl+C in the middle of that file would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int g_sent = 0;

/* True when the stream writes into a file directly inside `dir`. */
static int InFolder(FILE *stream, const char *dir) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    const size_t length = strlen(dir);
    return strncmp(path, dir, length) == 0 && path[length] == '/' && strchr(path + length + 1, '/') == NULL;
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
    size_t (*real)(const void *, size_t, size_t, FILE *) =
        (size_t(*)(const void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fwrite");
    const size_t written = real(data, size, count, stream);
    const char *dir = getenv("VARNELO_SHIM_SIGNAL_DIR");
    const char *at = getenv("VARNELO_SHIM_SIGNAL_AT");
    if (!g_sent && dir != NULL && at != NULL && ftell(stream) >= atol(at) && InFolder(stream, dir)) {
        g_sent = 1;
        raise(SIGINT);
    }
    return written;
}
