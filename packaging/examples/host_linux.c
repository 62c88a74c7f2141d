/* host_linux.c: reads items of a container through libvarnelo.so.1.
 *   cc -std=c99 -Wall $(pkg-config --cflags varnelo) host_linux.c -o host -ldl \
 *       -Wl,-rpath,$(pkg-config --variable=libdir varnelo)
 *   ./host CONTAINER [MAINTYPE SUBTYPE]...      (default: NOTES readme)
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include "varnelo.h"

typedef const ImageOps *(*GetInterfaceFn)(const char *);
typedef void (*SetDebugListenerFn)(VarneloDebugListener);

/* The library's diagnostic texts: error reports are printed each time; of
 * the traces, the first SHOWN_PER_KIND of each kind (the text before its
 * first '[' or ':', such as "Img_OpenItem now!") are printed and the rest
 * only counted, so that a host reading many items is not flooded. */
#define SHOWN_PER_KIND 2
#define KINDS 16
static struct { char text[32]; unsigned count; } kinds[KINDS];
static unsigned not_shown;

static void print_diagnostic(const char *text) {
    size_t length = strlen(text), k = strcspn(text, "[:"), i;
    while (k > 0 && text[k - 1] == ' ') k--;
    if (k >= sizeof kinds[0].text) k = sizeof kinds[0].text - 1;
    if (strncmp(text, "ERROR", 5) != 0) {
        for (i = 0; i < KINDS && kinds[i].count > 0; i++)
            if (strlen(kinds[i].text) == k && memcmp(kinds[i].text, text, k) == 0) break;
        if (i == KINDS) { /* more kinds than the table holds: counted only */
            not_shown++;
            return;
        }
        if (kinds[i].count == 0) memcpy(kinds[i].text, text, k);
        if (++kinds[i].count > SHOWN_PER_KIND) {
            not_shown++;
            return;
        }
    }
    fprintf(stderr, "varnelo: %s%s", text, length > 0 && text[length - 1] == '\n' ? "" : "\n");
}

/* Reads the item `maintype`/`subtype` of the open image and prints its
 * length. Returns 0 when it was read whole, 1 after saying why not. */
static int read_item(const ImageOps *ops, ImageHandle *image, const char *path, const char *main_text,
                     const char *sub_text) {
    /* Full-width tags, NUL-padded and each followed by a NUL. */
    char maintype[8 + 1] = {0}, subtype[16 + 1] = {0};
    static unsigned char buffer[1 << 20]; /* a multiple of 16 */
    uint32_t size, got, total = 0;
    ItemHandle *item;

    if (strlen(main_text) > 8 || strlen(sub_text) > 16) {
        fprintf(stderr, "%s: tags are at most 8 and 16 bytes: %s/%s\n", path, main_text, sub_text);
        return 1;
    }
    memcpy(maintype, main_text, strlen(main_text));
    memcpy(subtype, sub_text, strlen(sub_text));
    item = ops->Img_OpenItem(image, maintype, subtype);
    if (!item) {
        fprintf(stderr, "%s: no item %s/%s\n", path, main_text, sub_text);
        return 1;
    }
    size = ops->Img_GetItemSize(image, item);
    /* Read up to the size: a read at the item's end returns 0 and makes the
     * library send an error report. */
    while (total < size && (got = ops->Img_ReadItemData(image, item, buffer, sizeof buffer)) > 0) {
        total += got; /* use buffer[0] .. buffer[got - 1] */
    }
    ops->Img_CloseItem(image, item);
    if (total != size) {
        fprintf(stderr, "%s: %s/%s ends after %lu of its %lu bytes\n", path, main_text, sub_text,
                (unsigned long)total, (unsigned long)size);
        return 1;
    }
    printf("%lu bytes\n", (unsigned long)total);
    return 0;
}

/* Opens the container at `path` and reads each item that `tags` names (a
 * main type and a subtype each). Returns 0 when all were read whole. */
static int read_items(const ImageOps *ops, const char *path, int count, char **tags) {
    ImageHandle *image = ops->Img_Open(path);
    int i, status = 0;

    if (!image) {
        fprintf(stderr, "%s: missing, unreadable or not a container\n", path);
        return 1;
    }
    for (i = 0; i + 1 < count; i += 2) status |= read_item(ops, image, path, tags[i], tags[i + 1]);
    ops->Img_Close(image);
    return status;
}

int main(int argc, char **argv) {
    static char *readme[] = {"NOTES", "readme"};
    void *lib, *symbol;
    GetInterfaceFn get = NULL;
    SetDebugListenerFn listen = NULL;
    const ImageOps *ops;
    int status;

    if (argc < 2 || argc % 2 != 0) {
        fprintf(stderr, "usage: host CONTAINER [MAINTYPE SUBTYPE]...\n");
        return 2;
    }
    lib = dlopen("libvarnelo.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "cannot load libvarnelo.so.1: %s\n", dlerror());
        return 1;
    }
    /* dlsym returns an object pointer; copying it is the portable way to
     * turn it into a function pointer. */
    if ((symbol = dlsym(lib, "SetDebugListener")) != NULL) memcpy(&listen, &symbol, sizeof listen);
    if ((symbol = dlsym(lib, "GetInterface")) != NULL) memcpy(&get, &symbol, sizeof get);
    if (listen) listen(print_diagnostic);
    ops = get ? get(VARNELO_INTERFACE_ID) : NULL;
    if (!ops) {
        fprintf(stderr, "libvarnelo.so.1 does not offer the interface %s\n", VARNELO_INTERFACE_ID);
        status = 1;
    } else if (argc == 2) {
        status = read_items(ops, argv[1], 2, readme);
    } else {
        status = read_items(ops, argv[1], argc - 2, argv + 2);
    }
    if (listen) listen(NULL); /* others may keep the library loaded */
    dlclose(lib);
    if (not_shown > 0) fprintf(stderr, "varnelo: %u more diagnostic lines not shown\n", not_shown);
    return status;
}
