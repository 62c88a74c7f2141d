/*
 * A caller of release 1.2.0: compiled against the 1.2.0 header (the fixture
 * abi_1_2_0/varnelo_archive.h, found before the current one) and linked
 * against the current shared library. It writes a container with the
 * writer, to a file and to a sink, with the 1.2.0 layout of
 * VarneloWriterItem, then opens it from the file and from memory and reads
 * it back with every reading call, and checks what the calls report as
 * 1.2.0 documented it. Exits 0 when every check holds; otherwise prints each
 * failed check and exits 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varnelo_archive.h"

/* The header of 1.3.0 and later defines these; 1.2.0's did not. */
#ifdef VARNELO_ARCHIVE_VERSION_NUMBER
#error "abi_1_2_0_test.c must be compiled against the 1.2.0 header"
#endif

/* Counted rather than acted on at once, so that one run shows every failed check; main turns it
   into the exit status. */
static int failures = 0;

/* The condition is evaluated exactly once, and many checks contain the library call itself, so
   removing a check also removes a step of the test. The do-while makes it a single statement,
   usable as the body of a loop. */
#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
            ++failures;                                                                \
        }                                                                              \
    } while (0)

static const char kGreeting[] = "hello, world";
/* A relative path, so the file appears in the working directory; main removes it before and after
   use. */
static const char kPath[] = "abi_1_2_0_test.img";

/* A callback source: the bytes 0, 1, 2 ... of a 100-byte item. */
static int32_t counting_source(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    size_t i;
    (void)context;
    /* Handling positions from 100 on first keeps `100 - position` from wrapping. A read of 50 at
       position 80 gives 20 bytes, and one at 100 gives none, still with success. */
    if (position >= 100) length = 0;
    else if (length > 100 - position) length = (size_t)(100 - position);
    /* Each byte depends only on its position, so the content is the same however the writer
       divides its reads. */
    for (i = 0; i < length; ++i) ((unsigned char *)buffer)[i] = (unsigned char)(position + i);
    *count = length;
    return 0;
}

/* A sink into a growing block of memory. */
struct memory_sink {
    /* Starts as NULL with length 0, which realloc treats as a first allocation. The block belongs
       to main, which frees it at the end. */
    unsigned char *bytes;
    size_t length;
};

static int32_t to_memory(void *context, uint64_t position, const void *data, size_t length) {
    struct memory_sink *sink = (struct memory_sink *)context;
    /* The extra byte keeps the requested size above zero even for an empty write, where realloc's
       result would depend on the C library. */
    unsigned char *grown = (unsigned char *)realloc(sink->bytes, sink->length + length + 1);
    /* Accepts only a write that begins exactly at the present end, so this sink also checks that
       the writer sends its output in order, without holes or rewriting. */
    if (grown == NULL || position != sink->length) return 1;
    sink->bytes = grown;
    /* A null `data` stands for `length` zero bytes. */
    if (data != NULL) memcpy(sink->bytes + sink->length, data, length);
    else memset(sink->bytes + sink->length, 0, length);
    sink->length += length;
    return 0;
}

/* Adds the two records, in an enciphered container or a plain one. */
static void add_records(VarneloWriter *writer) {
    VarneloWriterItem item;
    uint8_t main_tag[8] = {'N', 'O', 'T', 'E', 0, 0, 0, 0};
    uint8_t sub_tag[16] = {'g', 'r', 'e', 'e', 't', 'i', 'n', 'g', 0, 0, 0, 0, 0, 0, 0, 0};
    /* A value no record can have here, so a call that leaves the index unset is caught by the
       check. */
    uint32_t index = 99;

    memset(&item, 0, sizeof item);
    item.maintype = main_tag;
    item.subtype = sub_tag;
    item.source = VARNELO_SOURCE_MEMORY;
    item.placement = VARNELO_PLACE_AUTO;
    item.data = kGreeting;
    /* The length of the text without its terminating zero. */
    item.size = 12;
    CHECK(varnelo_writer_add(writer, &item, &index) == VARNELO_ARCHIVE_OK && index == 0);

    memset(&item, 0, sizeof item);
    /* Both words have eight letters, so nothing of "greeting" remains and the zeros after it still
       hold. Reusing the array also tests that the writer is done with the first item's tag:
       check_archive still expects the name "NOTE.greeting" for record 0. */
    memcpy(sub_tag, "counting", 8);
    item.maintype = main_tag;
    item.subtype = sub_tag;
    item.source = VARNELO_SOURCE_CALLBACK;
    item.read = counting_source;
    item.size = 100;
    CHECK(varnelo_writer_add(writer, &item, &index) == VARNELO_ARCHIVE_OK && index == 1);
}

/* The container's records, read back through every reading call. */
static void check_archive(VarneloArchive *archive, int enciphered, uint64_t filesize) {
    /* Runs with the same expectations for the plain and the enciphered container, so what the
       reading calls return must not depend on the encipherment. */
    VarneloArchiveInfo info;
    VarneloRecord record;
    uint8_t bytes[1024];
    uint8_t main_tag[8] = {'N', 'O', 'T', 'E', 0, 0, 0, 0};
    uint8_t sub_tag[16] = {'c', 'o', 'u', 'n', 't', 'i', 'n', 'g', 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char data[128];
    char name[32];
    uint32_t index = 99;
    size_t count = 0, length = 0, i;

    CHECK(varnelo_archive_info(archive, &info) == VARNELO_ARCHIVE_OK);
    CHECK(info.enciphered == (uint32_t)enciphered && info.itemcount == 2 && info.itemoffset == 80);
    CHECK(info.filesize == filesize && memcmp(info.header, "IMAGEWTY", 8) == 0);

    CHECK(varnelo_archive_record(archive, 0, &record) == VARNELO_ARCHIVE_OK);
    CHECK(record.filelen == 12 && record.storelen == 12 && record.held == 12);
    CHECK(record.check == VARNELO_RECORD_COMPLETE && record.found == 0 && record.reserved == 0);
    CHECK(memcmp(record.maintype, "NOTE\0\0\0\0", 8) == 0);
    CHECK(varnelo_archive_record(archive, 1, &record) == VARNELO_ARCHIVE_OK);
    /* The table begins at 80 and takes two records of 1024 bytes, so no data can lie before 2128.
       The exact offset is left open, because record 0's data and any padding come first. */
    CHECK(record.filelen == 100 && record.held == 100 && record.offset >= 80 + 2048);
    /* Index 2 is the first one past the end. */
    CHECK(varnelo_archive_record(archive, 2, &record) == VARNELO_ARCHIVE_E_RANGE);

    CHECK(varnelo_archive_record_bytes(archive, 1, bytes) == VARNELO_ARCHIVE_OK);
    /* The subtype stands at byte 16 of the stored record. */
    CHECK(memcmp(bytes + 16, "counting", 8) == 0);

    CHECK(varnelo_archive_find(archive, main_tag, sub_tag, &index) == VARNELO_ARCHIVE_OK && index == 1);
    /* Only the case of one letter changes, which shows that the search compares tags exactly. */
    sub_tag[0] = 'C';
    CHECK(varnelo_archive_find(archive, main_tag, sub_tag, &index) == VARNELO_ARCHIVE_E_NOT_FOUND);

    memset(data, 0, sizeof data);
    /* Starting at byte 7 of the 12 leaves 5, although the buffer could take 128: a read is clipped
       to the item and still succeeds. */
    CHECK(varnelo_archive_read(archive, 0, 7, data, sizeof data, &count) == VARNELO_ARCHIVE_OK);
    CHECK(count == 5 && memcmp(data, "world", 5) == 0);
    CHECK(varnelo_archive_read(archive, 1, 3, data, sizeof data, &count) == VARNELO_ARCHIVE_OK);
    CHECK(count == 97);
    /* Byte i of the buffer is byte i + 3 of the item, hence the shifted value. */
    for (i = 0; i < 97; ++i) CHECK(data[i] == (unsigned char)(i + 3));
    /* Reading exactly at the end of an item is a success with no bytes, while a record that does
       not exist, as on the next line, is an error. */
    CHECK(varnelo_archive_read(archive, 1, 100, data, sizeof data, &count) == VARNELO_ARCHIVE_OK && count == 0);
    CHECK(varnelo_archive_read(archive, 5, 0, data, sizeof data, &count) == VARNELO_ARCHIVE_E_RANGE);

    CHECK(varnelo_archive_file_name(archive, 0, name, sizeof name, &length) == VARNELO_ARCHIVE_OK);
    CHECK(strcmp(name, "NOTE.greeting") == 0 && length == 13);
    /* The full length is reported even when the buffer is too small: 4 letters, a dot and 8
       letters make 13, so a caller can learn how much room it needs. */
    CHECK(varnelo_archive_file_name(archive, 1, name, 4, &length) == VARNELO_ARCHIVE_E_BUFFER && length == 13);
}

int main(void) {
    VarneloWriter *writer = NULL;
    VarneloWriteResult result;
    VarneloArchive *archive = NULL;
    VarneloOpenDetail detail;
    struct memory_sink sink = {NULL, 0};
    uint32_t offset = 0, storelen = 0, filelen = 0;
    uint64_t filesize = 0;
    const char *version = varnelo_archive_version();

    CHECK(version != NULL && strncmp(version, "1.", 2) == 0);
    CHECK(strcmp(varnelo_archive_strerror(VARNELO_ARCHIVE_E_TOO_SHORT),
                 "the file is too short for a container header") == 0);
    /* The status must have a sentence of its own, not the one given for unknown numbers. */
    CHECK(strcmp(varnelo_archive_strerror(VARNELO_ARCHIVE_E_EXISTS), "unknown status") != 0);

    /* To a file, plain. */
    remove(kPath);
    CHECK(varnelo_writer_create(kPath, VARNELO_WRITE_PLAIN, &writer) == VARNELO_ARCHIVE_OK);
    /* Every later step needs the writer, so the test stops here; the failed check above has
       already been printed. */
    if (writer == NULL) return 1;
    add_records(writer);
    CHECK(varnelo_writer_finish(writer) == VARNELO_ARCHIVE_OK);
    CHECK(strcmp(varnelo_writer_message(writer), "") == 0);
    CHECK(varnelo_writer_result(writer, &result) == VARNELO_ARCHIVE_OK);
    CHECK(result.itemcount == 2 && result.itemoffset == 80 && result.enciphered == 0 && result.reserved == 0);
    CHECK(varnelo_writer_placed(writer, 0, &offset, &storelen, &filelen) == VARNELO_ARCHIVE_OK);
    /* The first item's data follows directly on the table: 80 + 2 * 1024 = 2128. */
    CHECK(offset == 80 + 2048 && storelen == 12 && filelen == 12);
    /* A writer can be finished once; a second call must report the wrong state. */
    CHECK(varnelo_writer_finish(writer) == VARNELO_ARCHIVE_E_STATE);
    filesize = result.filesize;
    varnelo_writer_free(writer);
    writer = NULL;
    /* The file just written must still be there for this check: creating a container never
       replaces an existing file, and the writer pointer stays NULL. It is also why the path is
       cleared before the first creation. */
    CHECK(varnelo_writer_create(kPath, VARNELO_WRITE_PLAIN, &writer) == VARNELO_ARCHIVE_E_EXISTS && writer == NULL);

    CHECK(varnelo_archive_open(kPath, &archive, &detail) == VARNELO_ARCHIVE_OK);
    if (archive != NULL) {
        check_archive(archive, 0, filesize);
        varnelo_archive_close(archive);
        archive = NULL;
    }
    remove(kPath);
    /* With the file gone, the open must fail with the system's error number filled in and no
       archive handed out. */
    CHECK(varnelo_archive_open(kPath, &archive, &detail) == VARNELO_ARCHIVE_E_CANNOT_OPEN);
    CHECK(archive == NULL && detail.syserror != 0);

    /* To a sink, enciphered; opened from memory. */
    CHECK(varnelo_writer_create_sink(to_memory, &sink, VARNELO_WRITE_ENCIPHERED, &writer) == VARNELO_ARCHIVE_OK);
    if (writer == NULL) return 1;
    add_records(writer);
    CHECK(varnelo_writer_finish(writer) == VARNELO_ARCHIVE_OK);
    CHECK(varnelo_writer_result(writer, &result) == VARNELO_ARCHIVE_OK && result.enciphered == 1);
    /* The size the writer reports must equal what the sink received. */
    CHECK(result.filesize == sink.length);
    varnelo_writer_free(writer);
    CHECK(varnelo_archive_open_memory(sink.bytes, sink.length, &archive, &detail) == VARNELO_ARCHIVE_OK);
    if (archive != NULL) {
        check_archive(archive, 1, sink.length);
        varnelo_archive_close(archive);
    }
    /* Only the first 40 bytes are offered, half of the 80 that come before the item table. */
    CHECK(varnelo_archive_open_memory(sink.bytes, 40, &archive, &detail) == VARNELO_ARCHIVE_E_TOO_SHORT);
    /* `archive` was closed above but not reset, so this also checks that a failed open sets the
       pointer to NULL. No system call is to blame, hence the zero `syserror`. */
    CHECK(archive == NULL && detail.filesize == 40 && detail.syserror == 0);
    /* Freed only now, because both opens from memory read this block. */
    free(sink.bytes);
    return failures == 0 ? 0 : 1;
}
