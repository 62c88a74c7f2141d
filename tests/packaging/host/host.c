/*
 * A host built against an installed varnelo SDK. It writes a one-item plain
 * container to the path it is given, then reads the item back through the
 * library exactly as a host application does and checks every byte.
 *
 *   host CONTAINER-PATH [EXPECTED-FILE-VERSION]
 *
 * The Windows build also loads the DLL by name and looks GetInterface up the
 * way a plug-in host does, and, given a version, compares it with the DLL's
 * FileVersion resource. Prints "ok" and exits 0 when everything holds.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <varnelo.h>

#ifdef _WIN32
#include <windows.h>
#endif

#define ITEM_LENGTH 100u /* not a multiple of 16: the last read is short */
#define ITEM_OFFSET (80u + 1024u)

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        failures++;
    }
}

static void put_u32(unsigned char *at, uint32_t value) {
    at[0] = (unsigned char)value;
    at[1] = (unsigned char)(value >> 8);
    at[2] = (unsigned char)(value >> 16);
    at[3] = (unsigned char)(value >> 24);
}

static unsigned char item_byte(uint32_t i) { return (unsigned char)(i * 7u + 3u); }

/*
 * Writes the container: header, one record naming the item by the given
 * tags, the item's bytes. Returns 0 on success, -1 when the file cannot be
 * written.
 */
static int write_container(const char *path, const char *maintype, const char *subtype) {
    static unsigned char file[ITEM_OFFSET + ITEM_LENGTH];
    unsigned char *record = file + 80;
    uint32_t i;
    FILE *out;
    int ok;

    memcpy(file, "IMAGEWTY", 8);
    put_u32(file + 56, 1);  /* itemcount */
    put_u32(file + 60, 80); /* itemoffset */
    memcpy(record + 8, maintype, 8);
    memcpy(record + 16, subtype, 16);
    put_u32(record + 36, ITEM_LENGTH); /* storelen */
    put_u32(record + 40, ITEM_LENGTH); /* filelen */
    put_u32(record + 44, ITEM_OFFSET); /* offset */
    for (i = 0; i < ITEM_LENGTH; i++) file[ITEM_OFFSET + i] = item_byte(i);

    out = fopen(path, "wb");
    if (!out) return -1;
    ok = fwrite(file, 1, sizeof file, out) == sizeof file;
    return (fclose(out) == 0 && ok) ? 0 : -1;
}

/* Reads the item through the table; counts what does not hold. */
static void read_item(const ImageOps *ops, const char *path,
                      const char *maintype, const char *subtype) {
    /* Full-width tags: 8 and 16 bytes, each with its NUL after it. */
    static const char other_subtype[17] = "NO-SUCH-SUBTYPE!";
    unsigned char buffer[48]; /* a multiple of 16: every read starts aligned */
    unsigned char got_bytes[ITEM_LENGTH];
    uint32_t total = 0, got, calls = 0;
    ImageHandle *image;
    ItemHandle *item;

    image = ops->Img_Open(path);
    check(image != NULL, "Img_Open opens the container");
    if (!image) return;
    check(ops->Img_OpenItem(image, maintype, other_subtype) == NULL,
          "Img_OpenItem finds nothing for another subtype");
    item = ops->Img_OpenItem(image, maintype, subtype);
    check(item != NULL, "Img_OpenItem finds the item");
    if (item) {
        check(ops->Img_GetItemSize(image, item) == ITEM_LENGTH, "Img_GetItemSize is the item's length");
        while ((got = ops->Img_ReadItemData(image, item, buffer, sizeof buffer)) > 0) {
            calls++;
            if (got > sizeof buffer || total + got > ITEM_LENGTH) {
                check(0, "Img_ReadItemData stays within the buffer and the item");
                break;
            }
            memcpy(got_bytes + total, buffer, got);
            total += got;
        }
        check(total == ITEM_LENGTH, "the reads deliver the whole item");
        check(calls == (ITEM_LENGTH + sizeof buffer - 1) / sizeof buffer, "full reads until the short last one");
        if (total == ITEM_LENGTH) {
            uint32_t i;
            for (i = 0; i < ITEM_LENGTH && got_bytes[i] == item_byte(i); i++) {
            }
            check(i == ITEM_LENGTH, "the item's bytes come back unchanged");
        }
        check(ops->Img_CloseItem(image, item) == VARNELO_OK, "Img_CloseItem returns VARNELO_OK");
    }
    check(ops->Img_CloseItem(image, NULL) == VARNELO_E_NULL_ITEM, "Img_CloseItem(NULL) returns VARNELO_E_NULL_ITEM");
    ops->Img_Close(image);
}

#ifdef _WIN32
/* Compares the DLL's FileVersion text with `expected`; counts a mismatch. */
static void check_file_version(HMODULE lib, const char *expected) {
    char path[MAX_PATH];
    DWORD ignored, size;
    void *info;
    char *text = NULL;
    UINT length = 0;

    if (!GetModuleFileNameA(lib, path, sizeof path)) {
        check(0, "GetModuleFileNameA finds the DLL");
        return;
    }
    size = GetFileVersionInfoSizeA(path, &ignored);
    check(size > 0, "the DLL has a version resource");
    if (size == 0 || (info = malloc(size)) == NULL) return;
    if (GetFileVersionInfoA(path, 0, size, info) &&
        VerQueryValueA(info, "\\StringFileInfo\\040904B0\\FileVersion", (void **)&text, &length)) {
        check(length > 0 && strcmp(text, expected) == 0, "FileVersion is the project version");
    } else {
        check(0, "the version resource holds a FileVersion");
    }
    free(info);
}
#endif

int main(int argc, char **argv) {
    static const char maintype[9] = "SDKTEST ";
    static const char subtype[17] = "HOST-0123456789A";
    const ImageOps *ops;

    if (argc < 2) {
        fprintf(stderr, "usage: host CONTAINER-PATH [EXPECTED-FILE-VERSION]\n");
        return 2;
    }
    if (write_container(argv[1], maintype, subtype) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 2;
    }

    check(GetPlugInVersion() == VARNELO_PLUGIN_VERSION, "GetPlugInVersion is 256");
    check(strcmp(GetPlugInName(), "varnelo") == 0, "GetPlugInName is varnelo");
    check(strcmp(GetPlugInType(), VARNELO_INTERFACE_ID) == 0, "GetPlugInType is the interface identifier");
    check(QueryInterface(VARNELO_INTERFACE_ID) == VARNELO_OK, "QueryInterface accepts the identifier");
    ops = GetInterface(VARNELO_INTERFACE_ID);
    check(ops != NULL, "GetInterface returns the table");

#ifdef _WIN32
    {
        typedef const ImageOps *(VARNELO_CALL *GetInterfaceFn)(const char *);
        HMODULE lib = LoadLibraryA("varnelo.dll");
        GetInterfaceFn get = lib ? (GetInterfaceFn)(void (*)(void))GetProcAddress(lib, "GetInterface") : NULL;
        check(get != NULL, "LoadLibraryA and GetProcAddress find GetInterface");
        if (get) check(get(VARNELO_INTERFACE_ID) == ops, "the loaded and the linked GetInterface agree");
        if (lib && argc > 2) check_file_version(lib, argv[2]);
        if (lib) FreeLibrary(lib);
    }
#endif

    if (ops) read_item(ops, argv[1], maintype, subtype);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    puts("ok");
    return 0;
}
