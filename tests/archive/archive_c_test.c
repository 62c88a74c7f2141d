/*
 * The archive library from C: the header compiles as strict C99, and a
 * container made here by hand (plain, two records) opens from memory, lists,
 * finds, reads and names as the header says. Exits 0 when every check
 * holds; otherwise prints each failed check and exits 1.
 */
#include <stdio.h>
#include <string.h>

#include "varnelo_archive.h"

/* Checks the archive library's C interface against bytes whose layout is known in advance.
   make_image() fills a two-record container. main() opens it from memory, compares catalogue,
   lookup, reads and names with figures worked out from that layout, then has check_edits() add a
   record through a writer. The writer's output goes through to_block() into a static block, which
   is opened again as an archive. CHECK adds to one shared counter, from which main() takes its
   exit status. */
static int failures = 0;

/* The condition often holds the library call itself, so a build that left CHECK empty would drop
   the calls too. A failed check is counted and the test goes on. */
#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

/* Writes the low byte first: 2128 is 0x850 and is stored as 50 08 00 00. The shifts give the same
   bytes on a host of either byte order. */
static void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

/* Header at 0, two records from 80, data "hello, world" at 2128 for both
 * records (the second stored two bytes short of its length). */
static unsigned char image[80 + 2 * 1024 + 12];

static void make_image(void) {
    unsigned char *rec;
    memset(image, 0, sizeof image);
    memcpy(image, "IMAGEWTY", 8);
    put32(image + 56, 2);
    put32(image + 60, 80);
    rec = image + 80;
    memcpy(rec + 8, "NOTE", 4);
    memcpy(rec + 16, "greeting", 8);
    put32(rec + 36, 12);
    put32(rec + 40, 12);
    put32(rec + 44, 2128);
    rec += 1024;
    memcpy(rec + 8, "note", 4);
    memcpy(rec + 16, "GREETING", 8);
    /* Offset 36 is the stored length and 40 the item's length, so 10 against 12 makes this record
       the short one. */
    put32(rec + 36, 10);
    put32(rec + 40, 12);
    put32(rec + 44, 2128);
    memcpy(image + 2128, "hello, world", 12);
}

/* The writer's sink into a block of memory. */
static unsigned char edited[8192];
static size_t edited_size = 0;

static int32_t to_block(void *context, uint64_t position, const void *data, size_t length) {
    (void)context;
    /* A nonzero result refuses the write, here one that would end past the 8192 bytes. */
    if (position + length > sizeof edited) return 1;
    /* A null data pointer stands for a run of zero bytes of the given length. */
    if (data != NULL) memcpy(edited + position, data, length);
    else memset(edited + position, 0, length);
    /* The size is the end of the latest write, not the furthest end reached, so the check against
       result.filesize needs the writer's last write to end the container. */
    edited_size = (size_t)(position + length);
    return 0;
}

/* An edit of the archive through the public calls, from C, with the _INIT
 * macros: the refusals of arguments, and an add whose table grows into the
 * items, which move up by 1024 with their offsets. */
static void check_edits(const VarneloArchive *archive) {
    VarneloEdit edit = VARNELO_EDIT_INIT;
    VarneloEditResult result = VARNELO_EDIT_RESULT_INIT;
    VarneloWriter *writer = NULL;
    VarneloArchive *back = NULL;
    VarneloRecord record;
    static const unsigned char bytes[3] = {'a', 'b', 'c'};
    edit.kind = VARNELO_EDIT_ADD;
    memcpy(edit.maintype, "NEW", 3);
    edit.data.source = VARNELO_SOURCE_MEMORY;
    edit.data.data = bytes;
    edit.data.size = sizeof bytes;

    CHECK(varnelo_writer_create_sink(to_block, NULL, VARNELO_WRITE_ENCIPHERED, &writer) == VARNELO_ARCHIVE_OK);
    CHECK(varnelo_writer_edit(writer, archive, &edit, &result) == VARNELO_ARCHIVE_E_ARGUMENT); /* the other form */
    varnelo_writer_free(writer);
    CHECK(varnelo_writer_create_sink(to_block, NULL, VARNELO_WRITE_PLAIN, &writer) == VARNELO_ARCHIVE_OK);
    edit.size = 4;
    /* A size of 4 is refused as a bad argument. The refusals leave the writer usable, since the
       add further down succeeds on this same writer. */
    CHECK(varnelo_writer_edit(writer, archive, &edit, &result) == VARNELO_ARCHIVE_E_ARGUMENT);
    edit.size = sizeof edit;
    edit.kind = VARNELO_EDIT_REMOVE;
    edit.index = 2;
    CHECK(varnelo_writer_edit(writer, archive, &edit, &result) == VARNELO_ARCHIVE_E_RANGE);
    edit.kind = VARNELO_EDIT_ADD;
    CHECK(varnelo_writer_edit(writer, archive, &edit, &result) == VARNELO_ARCHIVE_OK);
    CHECK(varnelo_writer_finish(writer) == VARNELO_ARCHIVE_OK);
    varnelo_writer_free(writer);
    /* The new record comes last and is the first with its tags, so index and found agree. Both old
       records count as moved although they share one run of data. */
    CHECK(result.index == 2 && result.found == 2 && result.moved == 1024 && result.movedcount == 2);
    /* The table of three ends at 80 + 3 * 1024 = 3152. The 12 shared bytes move there and end at
       3164, and the new item starts at the next multiple of 16, 3168. */
    CHECK(result.itemcount == 3 && result.filesize == edited_size && result.offset == 3152 + 16);
    CHECK(varnelo_archive_open_memory(edited, edited_size, &back, NULL) == VARNELO_ARCHIVE_OK);
    CHECK(varnelo_archive_record(back, 0, &record) == VARNELO_ARCHIVE_OK && record.offset == 3152);
    CHECK(varnelo_archive_record(back, 2, &record) == VARNELO_ARCHIVE_OK && record.offset == 3168);
    CHECK(record.filelen == 3 && memcmp(edited + 3168, "abc", 3) == 0 && memcmp(edited + 3152, "hello", 5) == 0);
    varnelo_archive_close(back);
}

int main(void) {
    VarneloArchive *archive = NULL;
    VarneloOpenDetail detail;
    VarneloArchiveInfo info;
    VarneloRecord record;
    uint8_t main_tag[8] = {'N', 'O', 'T', 'E', 0, 0, 0, 0};
    uint8_t sub_tag[16] = {'g', 'r', 'e', 'e', 't', 'i', 'n', 'g', 0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t index = 99;
    char text[32];
    size_t count = 0, length = 0;

    make_image();
    CHECK(varnelo_archive_open_memory(image, 79, &archive, &detail) == VARNELO_ARCHIVE_E_TOO_SHORT);
    CHECK(archive == NULL && detail.filesize == 79);
    CHECK(strcmp(varnelo_archive_strerror(VARNELO_ARCHIVE_E_TOO_SHORT),
                 "the file is too short for a container header") == 0);

    CHECK(varnelo_archive_open_memory(image, sizeof image, &archive, &detail) == VARNELO_ARCHIVE_OK);
    if (archive == NULL) return 1;
    CHECK(varnelo_archive_info(archive, &info) == VARNELO_ARCHIVE_OK);
    CHECK(info.enciphered == 0 && info.itemcount == 2 && info.itemoffset == 80 && info.filesize == sizeof image);

    CHECK(varnelo_archive_record(archive, 1, &record) == VARNELO_ARCHIVE_OK);
    /* The held count is the least of the length 12, the stored length 10 and the 12 bytes from
       2128 to the end at 2140. */
    CHECK(record.filelen == 12 && record.storelen == 10 && record.held == 10);
    CHECK(record.check == VARNELO_RECORD_STORED_SHORT && record.found == 1);

    CHECK(varnelo_archive_find(archive, main_tag, sub_tag, &index) == VARNELO_ARCHIVE_OK && index == 0);
    sub_tag[0] = 'G';
    CHECK(varnelo_archive_find(archive, main_tag, sub_tag, &index) == VARNELO_ARCHIVE_E_NOT_FOUND);

    memset(text, 0, sizeof text);
    CHECK(varnelo_archive_read(archive, 0, 7, text, sizeof text, &count) == VARNELO_ARCHIVE_OK);
    CHECK(count == 5 && memcmp(text, "world", 5) == 0);
    CHECK(varnelo_archive_read(archive, 1, 0, text, sizeof text, &count) == VARNELO_ARCHIVE_OK);
    CHECK(count == 10 && memcmp(text, "hello, wor", 10) == 0);
    CHECK(varnelo_archive_read(archive, 2, 0, text, sizeof text, &count) == VARNELO_ARCHIVE_E_RANGE);

    CHECK(varnelo_archive_file_name(archive, 0, text, sizeof text, &length) == VARNELO_ARCHIVE_OK);
    CHECK(strcmp(text, "NOTE.greeting") == 0 && length == 13);
    CHECK(varnelo_archive_file_name(archive, 1, text, sizeof text, &length) == VARNELO_ARCHIVE_OK);
    /* Ignoring case this equals the first record's name, so the record's index is put after it: 4
       + 1 + 8 + 2 = 15 characters. */
    CHECK(strcmp(text, "note.GREETING~1") == 0 && length == 15);

    check_edits(archive);
    varnelo_archive_close(archive);
    return failures == 0 ? 0 : 1;
}
