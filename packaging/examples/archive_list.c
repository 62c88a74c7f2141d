/* archive_list.c: lists a container and reads one record with the archive library.
 *   cc -std=c99 -Wall $(pkg-config --cflags varnelo-archive) archive_list.c -o archive_list \
 *       $(pkg-config --libs varnelo-archive) -Wl,-rpath,$(pkg-config --variable=libdir varnelo-archive)
 *   x86_64-w64-mingw32-gcc -std=c99 -Wall -I<sdk>/include archive_list.c -o archive_list.exe \
 *       <sdk>/lib/varnelo-archive.lib        (run it with bin/varnelo-archive.dll beside it)
 */
#include <stdio.h>
#include "varnelo_archive.h"

int main(int argc, char **argv) {
    /* Full-width tags, NUL-padded: put your item's tags here. */
    static const uint8_t maintype[8] = "NOTES", subtype[16] = "readme";
    static unsigned char buffer[1 << 20];
    VarneloArchive *archive = NULL;
    VarneloOpenDetail detail;
    VarneloArchiveInfo info;
    VarneloRecord record;
    char name[128];
    uint32_t i, index;
    uint64_t position = 0;
    size_t count = 0;
    int32_t status;

    if (argc != 2) {
        fprintf(stderr, "usage: archive_list CONTAINER\n");
        return 2;
    }
    status = varnelo_archive_open(argv[1], &archive, &detail);
    if (status != VARNELO_ARCHIVE_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], varnelo_archive_strerror(status));
        return 1;
    }
    varnelo_archive_info(archive, &info);
    printf("%s, items: %lu\n", info.enciphered ? "enciphered" : "plain", (unsigned long)info.itemcount);
    for (i = 0; i < info.itemcount; i++) {
        varnelo_archive_record(archive, i, &record);
        if (varnelo_archive_file_name(archive, i, name, sizeof name, NULL) != VARNELO_ARCHIVE_OK) name[0] = '\0';
        printf("%lu  %s  %lu bytes%s\n", (unsigned long)i, name, (unsigned long)record.filelen,
               record.found == i ? "" : "  (its tags find an earlier record)");
    }

    status = varnelo_archive_find(archive, maintype, subtype, &index);
    if (status == VARNELO_ARCHIVE_OK) {
        varnelo_archive_record(archive, index, &record);
        /* Reads at a position of the caller's choosing; 0 bytes at the end. */
        while ((status = varnelo_archive_read(archive, index, position, buffer, sizeof buffer, &count)) ==
                   VARNELO_ARCHIVE_OK && count > 0)
            position += count; /* use buffer[0] .. buffer[count - 1] */
    }
    varnelo_archive_close(archive);
    if (status != VARNELO_ARCHIVE_OK) {
        fprintf(stderr, "%s: NOTES/readme: %s\n", argv[1], varnelo_archive_strerror(status));
        return 1;
    }
    if (position != record.filelen) {
        fprintf(stderr, "%s: NOTES/readme ends after %lu of its %lu bytes\n", argv[1], (unsigned long)position,
                (unsigned long)record.filelen);
        return 1;
    }
    printf("%lu bytes\n", (unsigned long)position);
    return 0;
}
