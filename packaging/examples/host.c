/* host.c: reads one item of a container through varnelo.dll.
 *   x86_64-w64-mingw32-gcc -std=c99 -Wall -I<sdk>/include host.c -o host.exe
 */
#include <stdio.h>
#include <windows.h>
#include "varnelo.h"

typedef const ImageOps *(VARNELO_CALL *GetInterfaceFn)(const char *);

/* Reads the item NOTES/readme of the container at `path` and prints its
 * length. Returns 0 when it was read whole, 1 after saying why not. */
static int read_item(const ImageOps *ops, const char *path) {
    /* Full-width tags, each followed by a NUL: put your item's tags here. */
    static const char maintype[8 + 1] = "NOTES";
    static const char subtype[16 + 1] = "readme";
    static unsigned char buffer[1 << 20]; /* a multiple of 16 */
    uint32_t size, got, total = 0;
    ImageHandle *image;
    ItemHandle *item;

    image = ops->Img_Open(path);
    if (!image) {
        fprintf(stderr, "%s: missing, unreadable or not a container\n", path);
        return 1;
    }
    item = ops->Img_OpenItem(image, maintype, subtype);
    if (!item) {
        fprintf(stderr, "%s: no item NOTES/readme\n", path);
        ops->Img_Close(image);
        return 1;
    }
    size = ops->Img_GetItemSize(image, item);
    /* Read up to the size: a read at the item's end returns 0 and makes the
     * library send an error report. */
    while (total < size && (got = ops->Img_ReadItemData(image, item, buffer, sizeof buffer)) > 0) {
        total += got; /* use buffer[0] .. buffer[got - 1] */
    }
    ops->Img_CloseItem(image, item);
    ops->Img_Close(image);
    if (total != size) {
        fprintf(stderr, "%s: NOTES/readme ends after %lu of its %lu bytes\n", path,
                (unsigned long)total, (unsigned long)size);
        return 1;
    }
    printf("%lu bytes\n", (unsigned long)total);
    return 0;
}

int main(int argc, char **argv) {
    HMODULE lib;
    GetInterfaceFn get;
    const ImageOps *ops;
    int status;

    if (argc != 2) {
        fprintf(stderr, "usage: host CONTAINER\n");
        return 2;
    }
    lib = LoadLibraryA("varnelo.dll");
    if (!lib) {
        fprintf(stderr, "cannot load varnelo.dll (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    get = (GetInterfaceFn)(void (*)(void))GetProcAddress(lib, "GetInterface");
    ops = get ? get(VARNELO_INTERFACE_ID) : NULL;
    if (!ops) {
        fprintf(stderr, "varnelo.dll does not offer the interface %s\n", VARNELO_INTERFACE_ID);
        status = 1;
    } else {
        status = read_item(ops, argv[1]);
    }
    FreeLibrary(lib);
    return status;
}
