/*
 * varnelo_archive.h - the archive library's public interface.
 *
 * The archive library reads image container files for everything that the
 * reader plug-in's interface (varnelo.h) does not cover: it lists every
 * record, reads any record at any position (also one that its tags cannot
 * reach), tells why a file is no container, names the files an extraction
 * makes, and lets any number of threads read one open container at once.
 * It is a library of its own (libvarnelo-archive.so.1, varnelo-archive.dll
 * with its import library varnelo-archive.lib) on the same container and
 * cipher code as the plug-in, and it sends nothing to the debug output
 * channel.
 *
 * Everything here is plain C: no exception, class or allocator crosses the
 * boundary. Handles are opaque; the library allocates and frees them. Every
 * call returns a status, VARNELO_ARCHIVE_OK (0) or one of the codes below,
 * and varnelo_archive_strerror() turns a code into an English sentence.
 *
 * Threads: an open archive is never changed after varnelo_archive_open*()
 * returns, and reads keep no position and share no file pointer, so every
 * call on one archive may come from any number of threads at once, except
 * varnelo_archive_close(), which must come after all others have returned.
 */
#ifndef VARNELO_ARCHIVE_H
#define VARNELO_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>

/*
 * The version of this header, for a program to compare at compile time
 * (#if VARNELO_ARCHIVE_VERSION_NUMBER >= 10300) before it uses a call that a
 * release added; varnelo_archive_version_number() gives the loaded
 * library's at run time. The number is major x 10000 + minor x 100 + patch.
 *
 * Growth without breaking a program built against an earlier release of
 * libvarnelo-archive.so.1: calls and status codes are only ever added; a
 * structure that the library fills and the caller only reads keeps its
 * layout; a structure that a caller fills for a call added later carries
 * its own size first (set by its _INIT macro), so that the library fills
 * only the fields that the caller knows of.
 */
#define VARNELO_ARCHIVE_VERSION_MAJOR 1
#define VARNELO_ARCHIVE_VERSION_MINOR 3
#define VARNELO_ARCHIVE_VERSION_PATCH 0
#define VARNELO_ARCHIVE_VERSION_NUMBER                                                   \
    (VARNELO_ARCHIVE_VERSION_MAJOR * 10000 + VARNELO_ARCHIVE_VERSION_MINOR * 100 +      \
     VARNELO_ARCHIVE_VERSION_PATCH)

/*
 * The container format's sizes and field offsets, in bytes. They are the
 * format's own and never change; the fields are little-endian.
 */
#define VARNELO_BLOCK_SIZE 16              /* the unit of enciphering: every region is whole blocks */
#define VARNELO_HEADER_SIZE 80             /* the header at file offset 0 (five blocks) */
#define VARNELO_SIGNATURE "IMAGEWTY"       /* the first bytes of a header in plain form */
#define VARNELO_SIGNATURE_SIZE 8           /* the signature's bytes (without a NUL) */
#define VARNELO_HEADER_ITEMCOUNT_AT 56     /* u32 in the header: records in the item table */
#define VARNELO_HEADER_ITEMOFFSET_AT 60    /* u32 in the header: file offset of the item table */
#define VARNELO_ITEM_RECORD_SIZE 1024      /* one record of the item table (64 blocks) */
#define VARNELO_ITEM_MAINTYPE_AT 8         /* in a record: the main type tag */
#define VARNELO_ITEM_SUBTYPE_AT 16         /* in a record: the subtype tag */
#define VARNELO_ITEM_STORELEN_AT 36        /* u32 in a record: bytes stored from offset on */
#define VARNELO_ITEM_FILELEN_AT 40         /* u32 in a record: the item's length */
#define VARNELO_ITEM_OFFSET_AT 44          /* u32 in a record: file offset of the item's first byte */
#define VARNELO_MAINTYPE_SIZE 8            /* a main type tag (NUL-padded, not NUL-terminated) */
#define VARNELO_SUBTYPE_SIZE 16            /* a subtype tag (NUL-padded, not NUL-terminated) */
#define VARNELO_MAINTYPE_ALONE "VIDEZOR "  /* the main type that a lookup matches without the subtype */
#define VARNELO_ITEM_COUNT_LIMIT 4194304u  /* 2^22: item counts from this one on (tables of 4 GiB) are refused */

/* `n` bytes rounded up to whole blocks (n is unsigned and below 2^64 - 15). */
#define VARNELO_WHOLE_BLOCKS(n) (((n) + (VARNELO_BLOCK_SIZE - 1)) / VARNELO_BLOCK_SIZE * VARNELO_BLOCK_SIZE)

#ifdef __cplusplus
extern "C" {
#endif

/*
 * VARNELO_ARCHIVE_API marks the exports, which use the platform's default C
 * calling convention. On Windows the library is built with dllexport and a
 * host that links the import library gets dllimport; elsewhere the exports
 * are the library's only visible symbols. A program that links the archive
 * code in as a static library (the build's varnelo_archive_static) defines
 * VARNELO_ARCHIVE_STATIC, and the functions are then plain ones.
 */
#if defined(VARNELO_ARCHIVE_STATIC)
#  define VARNELO_ARCHIVE_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#  if defined(VARNELO_BUILDING_ARCHIVE)
#    if defined(__GNUC__) /* MinGW */
#      define VARNELO_ARCHIVE_API __attribute__((dllexport))
#    else
#      define VARNELO_ARCHIVE_API __declspec(dllexport)
#    endif
#  elif defined(__GNUC__) /* MinGW */
#    define VARNELO_ARCHIVE_API __attribute__((dllimport))
#  else
#    define VARNELO_ARCHIVE_API __declspec(dllimport)
#  endif
#else
#  if defined(__GNUC__) || defined(__clang__)
#    define VARNELO_ARCHIVE_API __attribute__((visibility("default")))
#  else
#    define VARNELO_ARCHIVE_API
#  endif
#endif

/* Status codes. The numbers are fixed: new ones are only ever added. */
#define VARNELO_ARCHIVE_OK 0
#define VARNELO_ARCHIVE_E_ARGUMENT 1       /* a null handle, pointer or path, or an empty path */
#define VARNELO_ARCHIVE_E_RANGE 2          /* a record index past the count, or a range whose end wraps */
#define VARNELO_ARCHIVE_E_CANNOT_OPEN 3    /* the file cannot be opened (detail: syserror) */
#define VARNELO_ARCHIVE_E_NOT_REGULAR 4    /* the path names a folder, FIFO, device or the like */
#define VARNELO_ARCHIVE_E_TOO_SHORT 5      /* fewer than 80 bytes (detail: filesize) */
#define VARNELO_ARCHIVE_E_NO_SIGNATURE 6   /* no signature, plain or enciphered */
#define VARNELO_ARCHIVE_E_TOO_MANY_ITEMS 7 /* an item count of 2^22 or more (detail: itemcount, tablebytes) */
#define VARNELO_ARCHIVE_E_TABLE_OUTSIDE 8  /* the item table does not fit in the file (detail: tablebytes, tableoffset, filesize) */
#define VARNELO_ARCHIVE_E_READ 9           /* the system failed a read (detail: syserror on open; VarneloFailure) */
#define VARNELO_ARCHIVE_E_NO_MEMORY 10     /* memory cannot be had */
#define VARNELO_ARCHIVE_E_NOT_FOUND 11     /* no record has these tags */
#define VARNELO_ARCHIVE_E_BUFFER 12        /* the caller's buffer is too small (the size needed is given) */

/* An open container. */
typedef struct VarneloArchive VarneloArchive;

/*
 * Why an open failed, in numbers. Fields that a status does not name are 0,
 * except that itemcount, tableoffset and tablebytes are set as soon as the
 * header is read in plain form with its signature.
 */
typedef struct VarneloOpenDetail {
    uint64_t filesize;    /* bytes the file holds (TOO_SHORT, TABLE_OUTSIDE; 0 when unknown) */
    uint64_t tableoffset; /* the header's item table offset */
    uint64_t tablebytes;  /* itemcount x 1024 */
    uint32_t itemcount;   /* the header's item count */
    int32_t syserror;     /* errno (POSIX) or GetLastError() (Windows) for CANNOT_OPEN and READ; else 0 */
} VarneloOpenDetail;

/*
 * Returns a static, NUL-terminated English sentence for `status` (without a
 * line end, e.g. "the file is too short for a container header"): a
 * distinct one for every code this header names, the writer's included,
 * and "unknown status" for any other number. Never null. Any thread.
 */
VARNELO_ARCHIVE_API const char *varnelo_archive_strerror(int32_t status);

/*
 * Why an open failed, as the one sentence that the varnelo tool prints for
 * it (the Python package's too), with its numbers, for the file that
 * `shown` names (NUL-terminated, put in as it is, e.g. "'fw.img'"):
 *   TOO_SHORT       SHOWN is not an image container: it is too short for a
 *                   header (12 bytes; a header is 80)
 *   NO_SIGNATURE    SHOWN is not an image container: no signature, plain or
 *                   enciphered
 *   TOO_MANY_ITEMS  SHOWN is not an image container: its item count 4194304
 *                   is too large (a table of 4 GiB or more)
 *   TABLE_OUTSIDE   SHOWN is not an image container: the item table needs
 *                   3072 bytes at offset 80 and the file has 1104
 *   CANNOT_OPEN     cannot open SHOWN: REASON (the system's words for
 *                   detail->syserror)
 *   NOT_REGULAR     SHOWN is not a regular file
 *   READ            cannot read SHOWN: a read of its header or item table
 *                   failed[: REASON]
 *   NO_MEMORY       cannot read SHOWN: out of memory
 * and "cannot open SHOWN: " with varnelo_archive_strerror()'s sentence for
 * any other status. With `shown` null it gives the reason alone: the part
 * after the colon ("it is too short for a header (12 bytes; a header is
 * 80)"), or "it is not a regular file". `detail` is the open's (null reads
 * as zeros); the sentence has no line end.
 *
 * Writes it to `buffer` when `size` has room for it and its NUL; `*length`
 * (which may be null) gets its length without the NUL either way. Returns
 * OK; BUFFER when `size` is too small (nothing written when `size` is 0,
 * else an empty text); ARGUMENT for VARNELO_ARCHIVE_OK (nothing failed) or
 * a null buffer with a nonzero size. Any thread. (Since 1.3.0.)
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_open_message(int32_t status, const VarneloOpenDetail *detail,
                                                         const char *shown, char *buffer, size_t size,
                                                         size_t *length);

/*
 * Why a call failed, for the calls that take one (added in 1.3.0; the
 * structure may grow at its end). The caller sets `size`, best with
 * VARNELO_FAILURE_INIT; the call fills the rest (zero-filled first, up to
 * `size`) whatever its result. A `size` below that of this structure in
 * 1.3.0 (280 bytes) makes the call fail with ARGUMENT and touch nothing.
 */
typedef struct VarneloFailure {
    uint32_t size;      /* sizeof(VarneloFailure), as the caller was built with it */
    int32_t status;     /* the call's result */
    int32_t syserror;   /* errno (POSIX) or GetLastError() (Windows) when the system failed the call; else 0 */
    uint32_t reserved;  /* 0 */
    uint64_t position;  /* reads: the item position of the first byte that did not arrive */
    char message[256];  /* the reason, NUL-terminated, without a line end: the system's words when
                           syserror is set, else a sentence of the call's own; "" on success */
} VarneloFailure;

#define VARNELO_FAILURE_INIT {sizeof(VarneloFailure), 0, 0, 0, 0, ""}

/*
 * Opens the container at `path` (NUL-terminated; its bytes as they are on
 * POSIX, UTF-8 on Windows, where it is opened with CreateFileW), reads its
 * header and item table and brings them into plain form. Only a regular file
 * is opened (a folder, FIFO or device is refused without waiting on it). The
 * file stays open, read-only, until varnelo_archive_close().
 *
 * On success returns VARNELO_ARCHIVE_OK with the new archive in `*archive`.
 * On failure returns the reason, sets `*archive` to null, leaves nothing
 * open or allocated and, when `detail` is not null, fills it (zero-filled
 * first). `archive` must not be null; `detail` may be.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_open(const char *path, VarneloArchive **archive,
                                                 VarneloOpenDetail *detail);

/*
 * As varnelo_archive_open(), for a container of `size` bytes already in
 * memory at `data`. The bytes are not copied: the caller keeps them
 * unchanged and in place until varnelo_archive_close(). `data` may be null
 * only when `size` is 0 (which gives TOO_SHORT).
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_open_memory(const void *data, size_t size, VarneloArchive **archive,
                                                        VarneloOpenDetail *detail);

/*
 * Closes the file (if any) and frees everything the archive holds. Accepts
 * null. No other call on this archive may be running or follow.
 */
VARNELO_ARCHIVE_API void varnelo_archive_close(VarneloArchive *archive);

/* The container as a whole. */
typedef struct VarneloArchiveInfo {
    uint32_t enciphered;  /* 1 enciphered, 0 plain */
    uint32_t itemcount;   /* records in the item table */
    uint32_t itemoffset;  /* file offset of the item table */
    uint32_t reserved;    /* 0 */
    uint64_t filesize;    /* bytes the file held when it was opened */
    uint8_t header[VARNELO_HEADER_SIZE]; /* the header in plain form */
} VarneloArchiveInfo;

/*
 * Fills `*info`. Returns OK; ARGUMENT for a null argument.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_info(const VarneloArchive *archive, VarneloArchiveInfo *info);

/* How a record's data lies in the file, as a whole read of it would find it. */
#define VARNELO_RECORD_COMPLETE 0     /* all filelen bytes can be read */
#define VARNELO_RECORD_CUT_SHORT 1    /* the file ends inside the item's data (held: the bytes it holds) */
#define VARNELO_RECORD_OUTSIDE 2      /* the data starts at or past the file's end */
#define VARNELO_RECORD_STORED_SHORT 3 /* storelen is less than filelen: only storelen bytes can be read */

/* One record of the item table. */
typedef struct VarneloRecord {
    uint8_t maintype[VARNELO_MAINTYPE_SIZE]; /* the main type tag, as stored (NUL-padded, not NUL-terminated) */
    uint8_t subtype[VARNELO_SUBTYPE_SIZE];   /* the subtype tag, as stored */
    uint32_t storelen;    /* bytes stored from offset on */
    uint32_t filelen;     /* the item's length */
    uint32_t offset;      /* file offset of the item's first byte */
    uint32_t found;       /* the record that a lookup by these tags finds: this index when reachable */
    uint32_t check;       /* VARNELO_RECORD_* */
    uint32_t reserved;    /* 0 */
    uint64_t held;        /* bytes a read can deliver: min(filelen, storelen, what the file holds;
                             whole 16-byte blocks when enciphered) */
} VarneloRecord;

/*
 * Fills `*record` for record `index`. Returns OK; ARGUMENT for a null
 * argument; RANGE when `index` is not below the item count.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_record(const VarneloArchive *archive, uint32_t index,
                                                   VarneloRecord *record);

/*
 * Copies record `index`'s 1024 bytes, in plain form, to `bytes`. Returns OK,
 * ARGUMENT or RANGE as varnelo_archive_record() does.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_record_bytes(const VarneloArchive *archive, uint32_t index,
                                                         uint8_t bytes[VARNELO_ITEM_RECORD_SIZE]);

/*
 * Finds the record that the plug-in's Img_OpenItem opens for these tags: the
 * first, in table order, whose 8 main type and 16 subtype bytes equal
 * `maintype` and `subtype` (full-width fields, NUL-padded by the caller);
 * for a main type of "VIDEZOR " the first with that main type alone.
 * Returns OK with its index in `*index`; NOT_FOUND when none matches;
 * ARGUMENT for a null argument.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_find(const VarneloArchive *archive, const uint8_t maintype[VARNELO_MAINTYPE_SIZE],
                                                 const uint8_t subtype[VARNELO_SUBTYPE_SIZE], uint32_t *index);

/*
 * Reads record `index`'s bytes from `position` on into `buffer`, deciphered
 * when the container is enciphered: min(length, held - position) bytes, where
 * held is VarneloRecord.held, and none when `position` is at or past that.
 * The bytes equal those that Img_ReadItemData delivers from the same
 * position. Keeps no position: any number of threads may read one archive at
 * once. `buffer` may be null only when `length` is 0.
 *
 * Returns OK with the count in `*count` (0 at or past the end);
 * ARGUMENT for a null archive, count or buffer; RANGE for an index past the
 * item count or when position + length wraps; READ when the system failed
 * the read or the file has shrunk below what it held at open (with the bytes
 * that did arrive counted in `*count`); NO_MEMORY.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_read(const VarneloArchive *archive, uint32_t index, uint64_t position,
                                                 void *buffer, size_t length, size_t *count);

/*
 * As varnelo_archive_read(), and says why it failed in `*failure` (which
 * may be null; see VarneloFailure): for READ the system's code and words
 * when the system failed the read, "the file has shrunk since it was
 * opened" when the file ended early, and in either case `position` the item
 * position where the bytes stopped (position + `*count`). Returns as
 * varnelo_archive_read() does, and ARGUMENT for a failure whose size is too
 * small. Any number of threads at once, each with its own `failure`.
 * (Since 1.3.0.)
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_read_ex(const VarneloArchive *archive, uint32_t index,
                                                    uint64_t position, void *buffer, size_t length, size_t *count,
                                                    VarneloFailure *failure);

/*
 * The file name that an extraction gives record `index`: "MAIN.SUB" made
 * safe and distinct on every supported system (see the tool's manual for
 * the rules), as a NUL-terminated UTF-8 text. Writes it to `buffer` when
 * `size` has room for it and its NUL; `*length` (which may be null) gets
 * its length without the NUL either way.
 *
 * Returns OK; BUFFER when `size` is too small (nothing written when `size`
 * is 0, else an empty text); ARGUMENT; RANGE.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_file_name(const VarneloArchive *archive, uint32_t index, char *buffer,
                                                      size_t size, size_t *length);

/*
 * The library's version as "MAJOR.MINOR.PATCH". Static, never null.
 */
VARNELO_ARCHIVE_API const char *varnelo_archive_version(void);

/*
 * The library's version as a number, major x 10000 + minor x 100 + patch,
 * to compare with VARNELO_ARCHIVE_VERSION_NUMBER: a program built against a
 * later header than the library it runs with learns here which calls it may
 * use. (Since 1.3.0.)
 */
VARNELO_ARCHIVE_API uint32_t varnelo_archive_version_number(void);

/* ------------------------------------------------------------------------
 * Writing containers
 *
 * A writer makes one container: it is started on a target (a path, or a
 * caller's sink), given the 80 header bytes and the records in table order,
 * each with its 1024 record bytes and a source of its data, and finished.
 * It sets the header's itemcount and itemoffset and each record's storelen,
 * filelen and offset, and nothing else: every other byte of the header and
 * the records travels as given. Nothing is written before
 * varnelo_writer_finish(), which first lays the container out and checks it
 * against the format's limits, then writes it in one pass in file order
 * (enciphering it when asked). It holds the item table (itemcount x 1024
 * bytes; none with a record source), about 200 bytes more per record and
 * raw run, and one 4 MiB staging block, whatever the size of the data, and
 * never a copy of an item's data.
 *
 * Threads: a writer is used by one thread at a time; different writers are
 * independent. Sources and sinks are called on the thread that calls
 * varnelo_writer_finish().
 * --------------------------------------------------------------------- */

/* Status codes of the writer (after the reader's). */
#define VARNELO_ARCHIVE_E_EXISTS 13  /* the target exists and replacing it was not asked for */
#define VARNELO_ARCHIVE_E_WRITE 14   /* the system failed a write, the temporary file or the rename (syserror) */
#define VARNELO_ARCHIVE_E_LIMIT 15   /* the container would pass a limit of the format (the message names it) */
#define VARNELO_ARCHIVE_E_SOURCE 16  /* an item's data cannot be read, or its size changed (the message says which) */
#define VARNELO_ARCHIVE_E_STATE 17   /* a call out of order: a record after the finish, a finish twice */
#define VARNELO_ARCHIVE_E_STOPPED 18 /* the caller's sink or source asked to stop */

/* A container being written. */
typedef struct VarneloWriter VarneloWriter;

/* Flags of varnelo_writer_create() and varnelo_writer_create_sink(). */
#define VARNELO_WRITE_PLAIN 0u           /* store the container plain */
#define VARNELO_WRITE_ENCIPHERED 1u      /* encipher the header, the table and every item */
#define VARNELO_WRITE_REPLACE 2u         /* path targets: an existing file (or link) may be replaced */
#define VARNELO_WRITE_DEFER_PUBLISH 4u   /* path targets: finish leaves the file under its temporary
                                            name until varnelo_writer_publish() */

/*
 * A sink receives the container's bytes in file order: each call continues
 * where the last one ended (`position` is that place, for the sink's
 * convenience), and the calls together cover the whole file once. `data`
 * null means `length` zero bytes, which a file sink may leave as a hole.
 * Returns 0 to go on; anything else stops the finish, which then returns
 * VARNELO_ARCHIVE_E_STOPPED. The bytes at `data` are valid only during the
 * call.
 */
typedef int32_t (*VarneloWriteSink)(void *context, uint64_t position, const void *data, size_t length);

/*
 * A source delivers an item's bytes from `position` on into `buffer`, up to
 * `length` of them, and sets `*count` to how many it delivered. Positions
 * need not come in order (a record whose bytes other records cover may be
 * read in pieces). Returns 0; a count of 0 before the item's size is reached,
 * or any nonzero result, fails the finish with VARNELO_ARCHIVE_E_SOURCE
 * (nonzero) or VARNELO_ARCHIVE_E_STOPPED.
 */
typedef int32_t (*VarneloReadSource)(void *context, uint64_t position, void *buffer, size_t length,
                                     size_t *count);

/*
 * Starts a container that will be written to the file at `path`
 * (NUL-terminated; its bytes on POSIX, UTF-8 on Windows). The finish writes
 * it to a new temporary file in the same folder (mode 0666 less the umask;
 * a replaced file's permission bits are carried over only when the caller
 * owns it, and never a set-user-ID, set-group-ID or sticky bit) and then
 * renames that over `path`: with VARNELO_WRITE_REPLACE over whatever is
 * there (a symbolic link is replaced, never followed), otherwise only when
 * nothing of that name appeared meanwhile. A failure at any point removes
 * the temporary file and leaves `path` as it was.
 *
 * `flags` is VARNELO_WRITE_PLAIN or VARNELO_WRITE_ENCIPHERED, or-ed with
 * VARNELO_WRITE_REPLACE and VARNELO_WRITE_DEFER_PUBLISH as wished. The
 * target is looked at right away: EXISTS when something of that name exists
 * and REPLACE was not given, NOT_REGULAR when it exists and is neither a
 * regular file nor a link, or is a link to something that is not a regular
 * file; nothing is created until the finish. "/dev/stdout", "/dev/stderr",
 * "/dev/fd/N" and "/proc/self/fd/N" are the open descriptor, written in
 * place (holes as zeros). The path is walked as the tools' outputs are (a
 * link that another user owns in a sticky, world-writable folder is not
 * followed in any part of it), and the container is flushed to the disk
 * before it is renamed, and its folder after.
 *
 * Returns OK with the new writer in `*writer` (give it back with
 * varnelo_writer_free()); otherwise the reason, with `*writer` null.
 * ARGUMENT for a null `path` or `writer`, an empty path or unknown flags.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_create(const char *path, uint32_t flags, VarneloWriter **writer);

/*
 * As varnelo_writer_create(), and says why it failed in `*failure` (which
 * may be null; see VarneloFailure): for WRITE (the target could not be
 * looked at, as for a path through a file) the system's code and words,
 * for the others the status's sentence. Returns as varnelo_writer_create()
 * does, and ARGUMENT for a failure whose size is too small. (Since 1.3.0.)
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_create_ex(const char *path, uint32_t flags, VarneloWriter **writer,
                                                     VarneloFailure *failure);

/*
 * Starts a container whose bytes go to `sink` (called with `context`),
 * for memory, pipes, Python and fuzzing. `flags` as above, without the path
 * flags. Returns OK with the writer in `*writer`; ARGUMENT; NO_MEMORY.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_create_sink(VarneloWriteSink sink, void *context, uint32_t flags,
                                                       VarneloWriter **writer);

/*
 * Gives the header's 80 bytes in plain form; they are copied. Bytes 0-7
 * should hold the signature "IMAGEWTY" (a reader finds no container
 * without it); itemcount (bytes 56-59) and itemoffset (60-63) are set by
 * the writer. Without this call the header is the signature and zeros.
 * Returns OK; ARGUMENT for a null argument; STATE after the finish.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_set_header(VarneloWriter *writer, const uint8_t header[VARNELO_HEADER_SIZE]);

/*
 * Where the item table goes (default 80, right after the header), and the
 * boundary that the offsets the writer chooses are multiples of (default 1;
 * 16 or more keeps enciphered items on block boundaries). Returns OK;
 * ARGUMENT for a null writer or an alignment of 0 or above 2^31; LIMIT for a
 * table offset past 4 GiB; STATE after the finish.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_set_layout(VarneloWriter *writer, uint64_t tableoffset,
                                                      uint32_t alignment);

/* Where a record's data comes from. */
#define VARNELO_SOURCE_NONE 0u     /* no data: a record of size 0 */
#define VARNELO_SOURCE_MEMORY 1u   /* `size` bytes at `data`, kept in place by the caller until the finish */
#define VARNELO_SOURCE_FILE 2u     /* the whole file at `path` (UTF-8 on Windows); opened at the finish */
#define VARNELO_SOURCE_CALLBACK 3u /* `size` bytes from `read` with `context` */

/* How a record is placed. */
#define VARNELO_PLACE_AUTO 0u /* after the table and everything placed before it; storelen = filelen = size */
#define VARNELO_PLACE_AT 1u   /* at `offset`, with `storelen` and `filelen` recorded as given */

/* One record to add. Zero-fill it, then set what is needed. */
typedef struct VarneloWriterItem {
    const uint8_t *record;   /* the 1024 record bytes in plain form, copied; null: zeros */
    const uint8_t *maintype; /* 8 bytes that replace record bytes 8-15, or null */
    const uint8_t *subtype;  /* 16 bytes that replace record bytes 16-31, or null */
    uint32_t source;         /* VARNELO_SOURCE_* */
    uint32_t placement;      /* VARNELO_PLACE_* */
    const void *data;        /* MEMORY: the bytes */
    const char *path;        /* FILE: the file, copied */
    VarneloReadSource read;  /* CALLBACK: the source */
    void *context;           /* CALLBACK: its context */
    uint64_t size;           /* MEMORY, CALLBACK: the item's bytes; FILE: filled in by the add */
    uint64_t offset;         /* AT: the file offset of the data */
    uint32_t storelen;       /* AT: the storelen to record */
    uint32_t filelen;        /* AT: the filelen to record */
    const uint8_t *tail;     /* bytes stored right after the data (copied): in an enciphered container
                                the rest of its last block, at most 15; null for zeros */
    uint32_t taillength;     /* bytes at `tail` */
    uint32_t reserved;       /* 0 */
} VarneloWriterItem;

/*
 * Adds the next record of the table. A FILE source is looked at now: its
 * size goes into `item->size`, and NOT_REGULAR or SOURCE (cannot be opened,
 * with the reason in the message) refuse it. In an enciphered container an
 * item takes whole blocks: the rest of its last block holds `tail`, then
 * zeros.
 *
 * Returns OK with the record's index in `*index` (which may be null);
 * ARGUMENT for a null writer or item, an unknown source or placement, a
 * tail that is too long, or record bytes or tags given to a writer with a
 * record source; LIMIT for a size of 4 GiB or more, or a record past
 * the most a table may hold; SOURCE; NO_MEMORY; STATE after the finish.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_add(VarneloWriter *writer, VarneloWriterItem *item, uint32_t *index);

/*
 * A record source gives record `index`'s 1024 bytes in plain form: it
 * copies them to `record` and returns 0. Any nonzero result fails the finish
 * with VARNELO_ARCHIVE_E_STOPPED.
 */
typedef int32_t (*VarneloRecordSource)(void *context, uint32_t index, uint8_t record[VARNELO_ITEM_RECORD_SIZE]);

/*
 * Has the writer ask `source` (with `context`) for the records' bytes when
 * it writes the item table, instead of keeping a copy of them: the writer
 * then holds about 200 bytes a record rather than 1224, for a caller that
 * has the table already (an open archive) or can read it again (a
 * manifest). It asks in table order, a record at a time, and may ask for a
 * record again (for a message that names it). The bytes it is given may be
 * anything at storelen, filelen and offset, which it sets as ever; the
 * records must be added with `record`, `maintype` and `subtype` null.
 * Returns OK; ARGUMENT for a null writer or source; STATE once a record is
 * added or after the finish.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_source_records(VarneloWriter *writer, VarneloRecordSource source,
                                                          void *context);

/*
 * Adds `length` bytes to be stored as they are at file offset `offset`, in
 * places that no header, table or record covers (where one does, it wins),
 * from `read` (with `context`; positions count from `offset`), or zeros
 * when `read` is null. The file is at least as long as its last such run.
 * Returns OK; ARGUMENT; NO_MEMORY; STATE after the finish.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_add_raw(VarneloWriter *writer, uint64_t offset, uint64_t length,
                                                   VarneloReadSource read, void *context);

/*
 * Lays the container out, checks it, and writes it. The checks come before
 * anything is written: the table must lie within the first 4 GiB and hold
 * fewer than 2^22 records, and every item's data must end within the first
 * 4 GiB. A path target's temporary file is renamed over the target unless
 * DEFER_PUBLISH was given.
 *
 * Returns OK; LIMIT (the message names the record and the limit), SOURCE,
 * STOPPED, WRITE (with the system's code in varnelo_writer_message()'s
 * text), EXISTS, NO_MEMORY, or STATE when called twice. On failure a path
 * target is left as it was and no temporary file remains.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_finish(VarneloWriter *writer);

/*
 * After a finish with DEFER_PUBLISH: renames the temporary file over the
 * target (as the finish would have). Returns OK; EXISTS, WRITE (the
 * temporary file is removed); STATE when there is nothing to publish.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_publish(VarneloWriter *writer);

/*
 * Hears of a path target's temporary file: `listener` is called with its
 * path (NUL-terminated, valid until the next call) just before the finish
 * makes it, and with null once it is gone, renamed or removed (or when a
 * name turned out to be taken, before the next name is tried), so that a
 * program can remove it when a signal ends it half-way, at any moment of
 * the file's life. Called on the
 * thread of the finish, publish or free. A null listener stops the calls.
 * Returns OK; ARGUMENT for a null writer; STATE after the finish.
 */
typedef void (*VarneloTempListener)(void *context, const char *temppath);
VARNELO_ARCHIVE_API int32_t varnelo_writer_watch_temp(VarneloWriter *writer, VarneloTempListener listener,
                                                      void *context);

/*
 * The last failure of this writer as an English sentence without a line end
 * (naming the record, file, limit or system error), or "" when none.
 * Static until the next call on the writer; never null; null writer gives "".
 */
VARNELO_ARCHIVE_API const char *varnelo_writer_message(const VarneloWriter *writer);

/* What a finished container holds. */
typedef struct VarneloWriteResult {
    uint64_t filesize;   /* bytes written */
    uint32_t itemcount;  /* records */
    uint32_t itemoffset; /* the table's offset */
    uint32_t enciphered; /* 1 enciphered, 0 plain */
    uint32_t reserved;   /* 0 */
} VarneloWriteResult;

/*
 * After a successful finish: the container's figures, and where record
 * `index` went (`offset`, `storelen`, `filelen`, any of which may be null).
 * Returns OK; ARGUMENT; RANGE for an index past the count; STATE before a
 * successful finish.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_result(const VarneloWriter *writer, VarneloWriteResult *result);
VARNELO_ARCHIVE_API int32_t varnelo_writer_placed(const VarneloWriter *writer, uint32_t index, uint32_t *offset,
                                                  uint32_t *storelen, uint32_t *filelen);

/*
 * Frees the writer; a path target that was not published loses its
 * temporary file and stays as it was. Accepts null.
 */
VARNELO_ARCHIVE_API void varnelo_writer_free(VarneloWriter *writer);

/* ------------------------------------------------------------------------
 * Editing a container's records (since 1.3.0)
 *
 * varnelo_writer_edit() hands a writer an open container with one edit of
 * its item table: a record added at the table's end, one removed, or one
 * given new tags. Every other record keeps its fields and its stored bytes
 * and reads as before; bytes that no record claims keep their places too.
 *  - ADD: the new record goes at the end of the table, its data at the end
 *    of the last item's data (its offset plus its bytes, whole blocks when
 *    enciphered, and at least the new table's end), rounded up to the
 *    container's grain: the largest power of two (16 to 64 KiB) that
 *    divides every record's nonzero offset, 16 when there is none; it gets
 *    storelen = filelen = its size. When the table's growth (1024 bytes)
 *    reaches bytes that a record reads, everything from the old table's end
 *    on moves up by 1024 rounded up to that grain, the records' offsets
 *    with it.
 *  - REMOVE: the record leaves the table, the records after it move up one
 *    place in it, and the table's last 1024 bytes become zeros that no
 *    record claims; its data stays where it is, unclaimed. The file keeps
 *    its length.
 *  - RENAME: the record's 8 + 16 tag bytes are replaced; nothing else. A
 *    record whose own data lies over its tags is not renamed (LIMIT), as
 *    that would change what it reads.
 * An edit that would change what another record reads (one whose bytes lie
 * over the header's item count, over table bytes that change, across the
 * old table's end when it moves, or that is cut short by the file's end or
 * lies past it where the new data would lengthen it) is refused with LIMIT
 * and a message that names the record.
 * --------------------------------------------------------------------- */

#define VARNELO_EDIT_ADD 1u    /* a record at the end of the table, with data */
#define VARNELO_EDIT_REMOVE 2u /* record `index` out of the table */
#define VARNELO_EDIT_RENAME 3u /* record `index` with new tags */

#define VARNELO_EDIT_NONE 4294967295u /* no record, in VarneloEditResult */

/* One edit. The caller sets `size`, best with VARNELO_EDIT_INIT, then the rest. */
typedef struct VarneloEdit {
    uint32_t size;      /* sizeof(VarneloEdit), as the caller was built with it */
    uint32_t kind;      /* VARNELO_EDIT_* */
    uint32_t index;     /* REMOVE, RENAME: the record */
    uint32_t reserved;  /* 0 */
    uint8_t maintype[VARNELO_MAINTYPE_SIZE]; /* ADD, RENAME: the new main type tag (NUL-padded) */
    uint8_t subtype[VARNELO_SUBTYPE_SIZE];   /* ADD, RENAME: the new subtype tag (NUL-padded) */
    VarneloWriterItem data; /* ADD: where its data comes from: source, data, path, read, context
                               and size as for varnelo_writer_add(); everything else zero */
} VarneloEdit;

#define VARNELO_EDIT_INIT                                                                            \
    {sizeof(VarneloEdit), 0, 0, 0, {0}, {0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}

/* What an edit did. The caller sets `size` (VARNELO_EDIT_RESULT_INIT); the call fills the rest. */
typedef struct VarneloEditResult {
    uint32_t size;       /* sizeof(VarneloEditResult), as the caller was built with it */
    uint32_t index;      /* the record added, removed or renamed */
    uint32_t found;      /* ADD, RENAME: the record that a lookup by its new tags finds in the new
                            table (varnelo_archive_find's rule): `index` when its tags reach it */
    uint32_t shadowed;   /* RENAME: the record that such a lookup found before and no longer finds,
                            since the renamed one comes first; else VARNELO_EDIT_NONE */
    uint64_t offset;     /* ADD: the new record's data offset */
    uint64_t size_added; /* ADD: its bytes (a FILE source's size, as found) */
    uint64_t moved;      /* ADD: the bytes that the records after the item table move by (0: none) */
    uint32_t movedcount; /* ADD: how many records move */
    uint32_t itemcount;  /* records in the new table */
    uint64_t filesize;   /* bytes of the new container */
} VarneloEditResult;

#define VARNELO_EDIT_RESULT_INIT {sizeof(VarneloEditResult), 0, 0, 0, 0, 0, 0, 0, 0, 0}

/*
 * Gives `writer` (fresh from varnelo_writer_create*(), of the archive's
 * form: enciphered or plain, and given nothing yet) the container open as
 * `archive` with `edit` applied; varnelo_writer_finish() then writes it (and
 * varnelo_writer_publish() publishes it, with DEFER_PUBLISH, for a target
 * that is the archive's own file: close the archive first). The archive
 * must stay open, and an ADD's data source valid, until the finish: the
 * stored bytes are read from it then. `result` (may be null) is filled on
 * success.
 *
 * Returns OK; ARGUMENT for a null writer, archive or edit, a size below
 * this release's, an unknown kind, a writer of the other form or one that
 * was given anything already (nothing is given to it then); RANGE for an
 * index past the count; LIMIT when the edit would change what another
 * record reads, the table would hold too many records, or the data cannot
 * lie within the first 4 GiB (varnelo_writer_message() says which and
 * names the record); SOURCE and NOT_REGULAR for an ADD's FILE source;
 * NO_MEMORY. After a failure other than ARGUMENT the writer may hold part
 * of the container: free it. One thread per writer; the archive may be
 * read by others meanwhile.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_edit(VarneloWriter *writer, const VarneloArchive *archive,
                                                const VarneloEdit *edit, VarneloEditResult *result);


#ifdef __cplusplus
}
#endif

#endif /* VARNELO_ARCHIVE_H */

/* ------------------------------------------------------------------------
 * For the project's own tools only.
 *
 * The calls below serve the varnelo tool, the repack logic and the tests:
 * they are not part of the stable interface, may change in any release, and
 * are reached only by a program that defines VARNELO_ARCHIVE_TOOLS_ONLY
 * before it includes this header (as zstd keeps its unstable calls behind
 * ZSTD_STATIC_LINKING_ONLY). They are built into the archive library's
 * static form (VARNELO_ARCHIVE_STATIC) only. The section stands outside the
 * header's include guard, so that a file that defines the macro and
 * includes the header gets it even when the header came in before.
 * ------------------------------------------------------------------------ */
#if defined(VARNELO_ARCHIVE_TOOLS_ONLY) && !defined(VARNELO_ARCHIVE_TOOLS_H)
#define VARNELO_ARCHIVE_TOOLS_H

#include <stdio.h> /* FILE, for the tools' outputs */

#ifdef __cplusplus
extern "C" {
#endif

/* -- Files the tools write (outputs) --
 *
 * One layer for every file the tools and the writer make, so that its rules
 * hold everywhere:
 *
 *  - A path is walked once, through descriptors (handles on Windows): its
 *    folder is opened, and the final part is looked at and opened relative
 *    to it, never resolved by name again. What was opened is checked itself
 *    (fstat, GetFileInformationByHandle), not the name.
 *  - A symbolic link that another user owns in a sticky, world-writable
 *    folder (one where anyone can plant a link) is not followed, wherever it
 *    stands in the path: a folder part or the final part. Links owned by the
 *    caller or by that folder's owner, and links in any other folder (a
 *    sticky one that is not world-writable included), are followed.
 *  - "/dev/stdout", "/dev/stderr", "/dev/fd/N" and "/proc/self/fd/N" name
 *    the open descriptor, which is written in place (as "-" is), never
 *    replaced. Any other link whose target is not a regular file is refused,
 *    with or without VARNELO_OUTPUT_REPLACE.
 *  - A regular file is written as a new temporary file in the target's own
 *    folder (".NAME.PID-XXXX.tmp"), made exclusively, mode 0600 while it is
 *    written, holding an exclusive flock (on Windows its handle's share
 *    mode) while it lives; publishing gives it its permission bits and
 *    renames it to the final name, over what is there only when replacing
 *    was asked for.
 *    Nothing half-written ever has the final name.
 *  - Permission bits: a replaced file's own when the caller owns it,
 *    otherwise 0666 less the umask; never a set-user-ID, set-group-ID or
 *    sticky bit.
 *  - Durability: a file that replaces another, and every file published
 *    with VARNELO_OUTPUT_SYNC, is flushed to the disk (fsync,
 *    FlushFileBuffers) before the rename, and its folder after it. A new
 *    file without that flag is not flushed.
 *
 * Every call returns VARNELO_ARCHIVE_OK or a status of this header, and,
 * when `error` is not null, fills it: the status again, the system's code
 * and the reason as a sentence (see VarneloOutputError). Paths are
 * NUL-terminated: their bytes on POSIX, UTF-8 on Windows (opened with the W
 * functions, longer than 260 characters allowed). Threads: outputs and
 * folders are used by one thread at a time; different ones are independent,
 * except for the process-wide settings (varnelo_output_watch_temp,
 * varnelo_output_set_probe), which are made before any output is opened.
 */

/* A file being written; a folder held open that files are made in. */
typedef struct VarneloOutput VarneloOutput;
typedef struct VarneloOutputDir VarneloOutputDir;

/* Why an output call failed. */
typedef struct VarneloOutputError {
    int32_t status;    /* the call's result (VARNELO_ARCHIVE_OK on success) */
    int32_t syserror;  /* errno (POSIX) or GetLastError() (Windows) behind it; 0 when none */
    char reason[1024]; /* the reason, an English sentence without a line end and without the
                          target's name in front: the system's text ("No such file or directory")
                          or the layer's own (see below); "" on success */
} VarneloOutputError;

/*
 * The layer's own reasons (PATH is the path as given, cut after the part
 * concerned; KIND is "a FIFO", "a folder", "a character device", "a block
 * device", "a socket"):
 *   "'PATH' is a symbolic link that another user (uid N) owns in a sticky,
 *    world-writable folder, where anyone can plant one: it is not followed"
 *   "'PATH' is a symbolic link to something that is not a regular file
 *    (KIND): it is not written through"
 *   "'PATH' exists and is not a regular file (KIND)"   (NOT_REGULAR)
 *   "this file system can neither rename a file without replacing another
 *    nor link it (SYSTEM TEXT)"
 * A folder where a file is to go gives the system's "Is a directory", a
 * taken name (EXISTS) the system's "File exists".
 */

/* Flags of varnelo_output_open() and varnelo_output_open_in(). */
#define VARNELO_OUTPUT_REPLACE 1u   /* an existing file of the name may be replaced; without it the
                                       name is given only when nothing has it at the publish (EXISTS) */
#define VARNELO_OUTPUT_FOLLOW 2u    /* open only: a link at the final part is followed (by the rules
                                       above) to the file it names, which is then the target (it need
                                       not exist); without it the link itself is replaced */
#define VARNELO_OUTPUT_IN_PLACE 4u  /* open only: a FIFO or device named directly (not through a
                                       link, which is refused) is written in place; without it such
                                       a target is NOT_REGULAR */
#define VARNELO_OUTPUT_SYNC 8u      /* flush the file (and its folder) at the publish even when it
                                       replaces nothing */
#define VARNELO_OUTPUT_EXCLUSIVE 16u /* open_in only: no temporary file: the final name is made at
                                       once, exclusively (an existing name, link or not, is EXISTS);
                                       discard removes it */

/* What an open output is. */
typedef struct VarneloOutputInfo {
    uint32_t inplace;  /* 1: written in place (a FIFO, a device, a standard stream): publish only
                          flushes it; 0: a temporary file (or EXCLUSIVE's new file) */
    uint32_t existed;  /* 1: a regular file had the target's name at the open */
    int32_t stream;    /* the descriptor a standard stream name means ("/dev/fd/N": N), else -1 */
    uint32_t reserved; /* 0 */
} VarneloOutputInfo;

/*
 * Opens an output for `path`, by the rules above and `flags`
 * (VARNELO_OUTPUT_*; EXCLUSIVE is not allowed here). A regular target gets
 * a temporary file beside it; nothing has the final name before
 * varnelo_output_publish().
 *
 * Returns OK with the output in `*output` (give it back with publish or
 * discard); otherwise `*output` null and nothing left behind: ARGUMENT (a
 * null or empty path, unknown flags), EXISTS (a file of the name exists and
 * REPLACE was not given), NOT_REGULAR (a folder, FIFO, device or the like
 * that IN_PLACE does not allow, or a link to one), CANNOT_OPEN (a link not
 * followed by the rules above, a missing folder, no access: the reason says
 * which), WRITE (the temporary file cannot be made), NO_MEMORY.
 */
VARNELO_ARCHIVE_API int32_t varnelo_output_open(const char *path, uint32_t flags, VarneloOutput **output,
                                                VarneloOutputError *error);

/*
 * As varnelo_output_open() for the entry `name` (one path component, no
 * separator, not "." or "..") of the folder `dir`: a temporary file in
 * `dir` that the publish renames to `name` (a link of that name is
 * replaced, never followed; without REPLACE only when nothing has the name
 * by then, which the open does not check), or, with EXCLUSIVE, `name`
 * itself made exclusively (announced to the watch listener as a temporary
 * file is, until the publish). `flags`: REPLACE, SYNC, EXCLUSIVE. Returns
 * as above; EXISTS for a taken name with EXCLUSIVE.
 */
VARNELO_ARCHIVE_API int32_t varnelo_output_open_in(VarneloOutputDir *dir, const char *name, uint32_t flags,
                                                   VarneloOutput **output, VarneloOutputError *error);

/*
 * The stdio stream (binary, "wb") that writes the output. Owned by the
 * output: the caller writes and seeks forward with it (a seek past the end
 * leaves a hole) but never closes it; publish and discard do. Never null for
 * an open output.
 */
VARNELO_ARCHIVE_API FILE *varnelo_output_stream(VarneloOutput *output);

/* Fills `*info`. Returns OK; ARGUMENT for a null argument. */
VARNELO_ARCHIVE_API int32_t varnelo_output_info(const VarneloOutput *output, VarneloOutputInfo *info);

/*
 * Flushes and closes the stream; for a temporary file gives it its
 * permission bits, flushes it to the disk when it replaces a file or SYNC
 * was given, renames it to the final name (over what is there with REPLACE;
 * otherwise only when nothing has the name: renameat2 RENAME_NOREPLACE, or a
 * hard link and the temporary name removed where the file system has no
 * such rename), then flushes the folder when the file was flushed. An
 * EXCLUSIVE file is flushed when SYNC asks. Always frees the output.
 *
 * Returns OK; EXISTS (the name was taken meanwhile), WRITE (a write, flush
 * or rename failed: the reason says which); on failure the temporary file
 * (or EXCLUSIVE's file) is removed and the target is as it was. A target
 * written in place keeps what was written. ARGUMENT for a null output.
 */
VARNELO_ARCHIVE_API int32_t varnelo_output_publish(VarneloOutput *output, VarneloOutputError *error);

/*
 * Closes the stream and removes the temporary file (or EXCLUSIVE's file);
 * the target stays as it was (a target written in place keeps what was
 * written). Frees the output. Accepts null.
 */
VARNELO_ARCHIVE_API void varnelo_output_discard(VarneloOutput *output);

/*
 * The descriptor that `path` names when it is one of the standard stream
 * names above ("/dev/stdout" 1, "/dev/stderr" 2, "/dev/fd/N" and
 * "/proc/self/fd/N" N; on Windows none), or -1. Looks at the text only.
 */
VARNELO_ARCHIVE_API int32_t varnelo_output_standard_stream(const char *path);

/*
 * The descriptor that an output opened for `path` now would be written to in
 * place: varnelo_output_standard_stream()'s, or N when the path's final part
 * is a link to "/dev/fd/N" or "/proc/self/fd/N" (as the system's
 * /dev/stdout is), found by the walk an open makes; else -1 (on Windows
 * always the former). For where a tool tells its summary; the open itself
 * decides again. Threads: any.
 */
VARNELO_ARCHIVE_API int32_t varnelo_output_stream_of(const char *path);

/* Flags of varnelo_output_dir_open(). */
#define VARNELO_OUTPUT_DIR_MAKE 1u /* make the folder and its missing parents (mkdir -p; 0777 less the umask) */

/*
 * Opens the folder at `path`, walked by the rules above (each part that is
 * made is made relative to its parent's descriptor), and makes sure that
 * files can be made in it (by making one and removing it again).
 *
 * Returns OK with the folder in `*dir` (close it with
 * varnelo_output_dir_close()); otherwise `*dir` null: ARGUMENT, CANNOT_OPEN
 * (missing, not a folder, a link not followed; with MAKE the reason is
 * "cannot make 'PART': SYSTEM TEXT" for a part that cannot be made, and
 * "cannot make 'PART': Not a directory" for one that is there and is no
 * folder), WRITE (files cannot be made in it), NO_MEMORY.
 */
VARNELO_ARCHIVE_API int32_t varnelo_output_dir_open(const char *path, uint32_t flags, VarneloOutputDir **dir,
                                                    VarneloOutputError *error);

/* Closes the folder. Outputs opened in it must be published or discarded first. Accepts null. */
VARNELO_ARCHIVE_API void varnelo_output_dir_close(VarneloOutputDir *dir);

/* What an entry of a folder is, links not followed. */
#define VARNELO_ENTRY_NONE 0u    /* nothing of that name */
#define VARNELO_ENTRY_FILE 1u    /* a regular file */
#define VARNELO_ENTRY_LINK 2u    /* a symbolic link (Windows: any reparse point) */
#define VARNELO_ENTRY_FOLDER 3u  /* a folder */
#define VARNELO_ENTRY_OTHER 4u   /* a FIFO, device, socket or the like */

/*
 * Tells what the entry `name` of `dir` is (VARNELO_ENTRY_*), links not
 * followed. Returns OK with `*kind`; ARGUMENT; CANNOT_OPEN when the system
 * cannot tell (not ENOENT).
 */
VARNELO_ARCHIVE_API int32_t varnelo_output_dir_entry(const VarneloOutputDir *dir, const char *name, uint32_t *kind,
                                                     VarneloOutputError *error);

/*
 * Sets `*same` to 1 when the entry `name` of `dir` (links not followed) is
 * the existing file that `path` names (links followed; same device and
 * inode, or volume and file index), else 0. Returns OK; ARGUMENT.
 */
VARNELO_ARCHIVE_API int32_t varnelo_output_dir_same_file(const VarneloOutputDir *dir, const char *name,
                                                         const char *path, int32_t *same);

/* Removes the entry `name` (not a folder) of `dir`. Returns OK; ARGUMENT; WRITE. */
VARNELO_ARCHIVE_API int32_t varnelo_output_dir_remove(VarneloOutputDir *dir, const char *name,
                                                      VarneloOutputError *error);

/*
 * Stale temporary files: a run that was killed (SIGKILL, a power loss)
 * leaves its temporary file behind. A sweep removes the files of the
 * layer's name pattern that the caller owns, that are regular files and
 * that no process holds (their flock is free), and tells `swept` (with
 * `context`; may be null) of each one's path (the folder's path as given,
 * "/", the name) after it is removed.
 *
 * varnelo_output_sweep() looks in the folder of `path` for the temporary
 * files of that one name; varnelo_output_dir_sweep() in `dir` for all of
 * them. Returns OK (also when there was nothing to remove or the folder
 * cannot be read: a sweep never stops a run); ARGUMENT.
 */
typedef void (*VarneloOutputSwept)(void *context, const char *path);
VARNELO_ARCHIVE_API int32_t varnelo_output_sweep(const char *path, VarneloOutputSwept swept, void *context);
VARNELO_ARCHIVE_API int32_t varnelo_output_dir_sweep(VarneloOutputDir *dir, VarneloOutputSwept swept,
                                                     void *context);

/*
 * Hears of every temporary file of this layer (not the writer's, which has
 * varnelo_writer_watch_temp): `listener` is called with its path (the
 * folder's path as given, "/", the name; valid until the next call) just
 * before it is made, and with null once it is gone, renamed or removed, so
 * that a signal handler can remove it. Process-wide; null stops the calls.
 */
VARNELO_ARCHIVE_API void varnelo_output_watch_temp(VarneloTempListener listener, void *context);

/*
 * For tests: `probe` is called (with `context`) at each step where the
 * layer has looked at an entry and is about to act on it, with the step's
 * name and the entry's path as given: "checked" after the final part of an
 * output's path was looked at and before it is opened or read as a link,
 * "folder" after a folder part was looked at and before it is entered.
 * What a probe changes there must be caught by the layer. Process-wide;
 * null stops the calls.
 */
typedef void (*VarneloOutputProbe)(void *context, const char *step, const char *path);
VARNELO_ARCHIVE_API void varnelo_output_set_probe(VarneloOutputProbe probe, void *context);

/* -- Tags from an extraction's file name (varnelo create) --
 *
 * varnelo_archive_file_name() read backwards. A name is read as tags
 * padded with NUL bytes: its parts before and after the first '.', %XX as
 * the byte XX, every other byte as it is. A tag's trailing spaces and NULs
 * are not in its name, so they are not restored. The name is read only when
 * exactly one pair of tags has it as its name (without an index suffix):
 * "_" alone is both an empty tag and the tag "_", and "_CON" both the main
 * type "CON" (a device name, which gets the "_") and "_CON"; a name that
 * its tags would spell otherwise ("A.B%20", "%41.B", "CON.B") is no
 * extraction's.
 */

/* Why a name was not read (VarneloNameTags.reason). */
#define VARNELO_NAME_READ_OK 0u    /* read: the tags are in maintype and subtype */
#define VARNELO_NAME_SUFFIX 1u     /* it ends in "~N", which a record gets whose name an earlier one has */
#define VARNELO_NAME_NO_DOT 2u     /* no '.' between the main type and the subtype */
#define VARNELO_NAME_BAD_ESCAPE 3u /* a '%' without two hex digits after it */
#define VARNELO_NAME_TOO_LONG 4u   /* a part longer than its tag (8 or 16 bytes) */
#define VARNELO_NAME_NOT_GIVEN 5u  /* its tags' name is another one: `given` */
#define VARNELO_NAME_SHARED 6u     /* two pairs of tags have this name: maintype/subtype and othermain/othersub */

/* The longest name of a pair of tags, without a NUL (the library's own limit). */
#define VARNELO_NAME_BASE_MAX 74

/* What a name reads as. Filled by the call (zeros first). */
typedef struct VarneloNameTags {
    uint32_t reason;                         /* VARNELO_NAME_* */
    uint8_t maintype[VARNELO_MAINTYPE_SIZE]; /* READ_OK, SHARED: the tags; NOT_GIVEN: the bytes as spelt */
    uint8_t subtype[VARNELO_SUBTYPE_SIZE];
    uint8_t othermain[VARNELO_MAINTYPE_SIZE]; /* SHARED: the other pair */
    uint8_t othersub[VARNELO_SUBTYPE_SIZE];
    char given[VARNELO_NAME_BASE_MAX + 1];   /* NOT_GIVEN: the name of maintype/subtype, NUL-terminated */
} VarneloNameTags;

/*
 * Reads the `length` bytes at `name` (one file name, not NUL-terminated;
 * may be null when `length` is 0) as the tags whose extraction name it is,
 * by the rules above, into `*tags`. Returns OK with `tags->reason` telling
 * whether it was read; ARGUMENT for a null `tags`, or a null `name` with a
 * length. Any thread.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_name_tags(const char *name, size_t length, VarneloNameTags *tags);

/* -- Reading an unpack folder (sources beneath a folder) -- */

/*
 * A folder whose files are read by names that must stay inside it (an
 * unpack folder, which may come from someone else), and a file opened
 * beneath it. Every name is resolved relative to the folder's own handle,
 * opened once: on Linux with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS),
 * or where the kernel lacks it one part at a time without following links;
 * on Windows one part at a time with reparse points seen, not followed.
 *
 * A link on the way is followed only when the caller owns it (so that a
 * folder's owner may point a name at an edited file elsewhere) or with
 * VARNELO_BENEATH_FOLLOW_LINKS; the file reached must be a regular file.
 * A regular file with more than one hard link is refused when the folder's
 * owner does not own it, whoever the caller is (a file of root's linked
 * into another user's folder among them), unless FOLLOW_LINKS is given.
 * On Windows a name that is a device's (CON, PRN, AUX, NUL, COM1-COM9,
 * LPT1-LPT9, with or without an extension) is refused before anything is
 * opened, and a reparse point is followed only with FOLLOW_LINKS.
 *
 * Threads: a folder may be used by any number of threads at once; a file
 * by one at a time. Both are given back by their close call.
 */
typedef struct VarneloFolder VarneloFolder;
typedef struct VarneloFolderFile VarneloFolderFile;

/* Flags of varnelo_folder_open_file(). */
#define VARNELO_BENEATH_FOLLOW_LINKS 1u /* follow links whoever owns them; accept hard links */

/* Why a name was refused (VarneloBeneathDetail.reason). */
#define VARNELO_BENEATH_OK 0u
#define VARNELO_BENEATH_SYSTEM 1u      /* the system refused it (syserror), e.g. no such file */
#define VARNELO_BENEATH_LEAVES 2u      /* the name leads out of the folder ("..", an absolute name) */
#define VARNELO_BENEATH_DEVICE 3u      /* a device */
#define VARNELO_BENEATH_FIFO 4u        /* a FIFO */
#define VARNELO_BENEATH_NOT_FILE 5u    /* a folder, socket or anything else that is no regular file */
#define VARNELO_BENEATH_LINK 6u        /* a link that another user owns (part, owner) */
#define VARNELO_BENEATH_HARD_LINK 7u   /* a file of `links` hard links that another user owns (owner) */
#define VARNELO_BENEATH_DEVICE_NAME 8u /* Windows: the name of a device */

/* What an open beneath a folder found. */
typedef struct VarneloBeneathDetail {
    uint32_t reason;     /* VARNELO_BENEATH_* */
    int32_t syserror;    /* errno or GetLastError() for SYSTEM; else 0 */
    uint64_t owner;      /* LINK, HARD_LINK: the owner's user ID (0 where the system has none) */
    uint64_t links;      /* HARD_LINK: the file's link count */
    uint64_t device;     /* OK: the file's device and file number, which tell the same file again */
    uint64_t inode;
    char ownername[64];  /* LINK, HARD_LINK: the owner's user name, "" when unknown */
    char part[256];      /* LINK, LEAVES: the part of the name that is the link, cut to fit */
} VarneloBeneathDetail;

/*
 * Opens the folder at `path` (its bytes on POSIX, UTF-8 on Windows; links
 * followed: the caller named it). Returns OK with the folder in `*folder`;
 * ARGUMENT, NO_MEMORY, NOT_REGULAR (not a folder), or CANNOT_OPEN with the
 * system's code in `*syserror` (which may be null).
 */
VARNELO_ARCHIVE_API int32_t varnelo_folder_open(const char *path, VarneloFolder **folder, int32_t *syserror);

/* Gives the folder back; its open files stay usable. Accepts null. */
VARNELO_ARCHIVE_API void varnelo_folder_close(VarneloFolder *folder);

/*
 * Opens the regular file `name` (relative, parts separated by '/') beneath
 * `folder` for reading, as the rules above say. `flags` is 0 or
 * VARNELO_BENEATH_FOLLOW_LINKS. Returns OK with the file in `*file` and its
 * size in `*size`; otherwise the file is null and `detail` (which must not
 * be null) tells why: CANNOT_OPEN (SYSTEM, LEAVES, LINK, HARD_LINK,
 * DEVICE_NAME), NOT_REGULAR (DEVICE, FIFO, NOT_FILE), ARGUMENT, NO_MEMORY.
 * A device or FIFO is not waited on.
 */
VARNELO_ARCHIVE_API int32_t varnelo_folder_open_file(VarneloFolder *folder, const char *name, uint32_t flags,
                                                     VarneloFolderFile **file, uint64_t *size,
                                                     VarneloBeneathDetail *detail);

/*
 * Reads up to `length` bytes at `position` of `file`. Returns OK with the
 * count in `*got` (short only at the end); READ with the system's code in
 * `*syserror` (which may be null); ARGUMENT.
 */
VARNELO_ARCHIVE_API int32_t varnelo_folder_read(VarneloFolderFile *file, uint64_t position, void *buffer,
                                                size_t length, size_t *got, int32_t *syserror);

/* Closes a file of varnelo_folder_open_file(). Accepts null. */
VARNELO_ARCHIVE_API void varnelo_folder_file_close(VarneloFolderFile *file);

/*
 * For tests: nonzero makes the opens of this process walk the name one
 * part at a time, as where the kernel has no openat2; 0 goes back to the
 * system's best. Returns the setting before. Not thread-safe against opens.
 */
VARNELO_ARCHIVE_API int varnelo_folder_walk_only(int walk);

/* -- Raw container access -- */

/*
 * A container's bytes as they are stored, for taking it apart and putting
 * it back: a file opened for positioned reads, and the item table, an
 * item's data and the tail block of a record that the file cuts short
 * brought into plain form from any source of stored bytes, without the
 * table held in memory as an open archive holds it.
 */
typedef struct VarneloRawFile VarneloRawFile;

/*
 * Opens the existing regular file at `path` (its bytes on POSIX, UTF-8 on
 * Windows) for positioned reads, without waiting on a FIFO or device.
 * Returns OK with the file in `*file` and its size in `*size`; NOT_REGULAR
 * for a folder, FIFO, device or the like; CANNOT_OPEN with the system's code
 * in `*syserror` (which may be null), an empty path among them; ARGUMENT for
 * a null pointer; NO_MEMORY. The file stays
 * the caller's until varnelo_raw_close(); one thread at a time may read it.
 */
VARNELO_ARCHIVE_API int32_t varnelo_raw_open(const char *path, VarneloRawFile **file, uint64_t *size,
                                             int32_t *syserror);

/*
 * Reads up to `length` bytes at `position` of `file`. Returns OK with the
 * count in `*got` (short only at the end of the file; holes read as zeros);
 * READ with the system's code in `*syserror` (which may be null); ARGUMENT.
 */
VARNELO_ARCHIVE_API int32_t varnelo_raw_read(VarneloRawFile *file, uint64_t position, void *buffer, size_t length,
                                             size_t *got, int32_t *syserror);

/* Closes a file of varnelo_raw_open(). Accepts null. */
VARNELO_ARCHIVE_API void varnelo_raw_close(VarneloRawFile *file);

/*
 * The system's sentence for `syserror` (errno, or GetLastError() on
 * Windows), as the library's own messages word it, NUL-terminated into
 * `buffer` of `size` bytes (cut to fit; nothing when `size` is 0).
 */
VARNELO_ARCHIVE_API void varnelo_system_message(int32_t syserror, char *buffer, size_t size);

/*
 * A container's stored bytes, read through `read` with `context` (positions
 * in the container; the source is called once per piece, and a count short
 * of what was asked means that the stored bytes end there). `enciphered` is
 * nonzero for an enciphered container; `tableoffset` is where its item table
 * lies (the header's field, in plain form). The source and its context stay
 * the caller's and must outlive the handle. Returns OK with the handle in
 * `*stored`; ARGUMENT; NO_MEMORY. Threads: the calls below only read the
 * handle, so they may run on any number of threads at once as far as the
 * source allows.
 */
typedef struct VarneloStored VarneloStored;
VARNELO_ARCHIVE_API int32_t varnelo_stored_open(VarneloReadSource read, void *context, uint32_t enciphered,
                                                uint64_t tableoffset, VarneloStored **stored);

/* Gives the handle back. Accepts null. */
VARNELO_ARCHIVE_API void varnelo_stored_close(VarneloStored *stored);

/*
 * Copies record `index`'s 1024 bytes of the item table, in plain form, to
 * `record`, reading them from the source (one read of 1024 bytes). Returns
 * OK; READ when the source fails, ends before them or they do not decipher;
 * ARGUMENT; RANGE when their position wraps.
 */
VARNELO_ARCHIVE_API int32_t varnelo_stored_record(const VarneloStored *stored, uint32_t index,
                                                  uint8_t record[VARNELO_ITEM_RECORD_SIZE]);

/*
 * Delivers up to `length` bytes, in plain form, of the item data that lies
 * at `offset` of the container, from `position` of it on, and sets
 * `*count` to how many. Plain, they are the source's bytes there. Enciphered,
 * a read from a block's start of at least one block delivers the whole
 * blocks that arrive (0 at the end of the stored bytes); any other read
 * delivers the rest of the one block that holds `position`, which must be
 * there whole. The call has the form of a VarneloReadSource, less the handle.
 * Returns OK; READ when the source fails or ends inside the block wanted, or
 * a block does not decipher; ARGUMENT; RANGE when the position wraps.
 */
VARNELO_ARCHIVE_API int32_t varnelo_stored_read(const VarneloStored *stored, uint64_t offset, uint64_t position,
                                                void *buffer, size_t length, size_t *count);

/*
 * The tail of a record whose data lies at `offset` and whose readable bytes
 * are its first `held`: in an enciphered container whose `held` is not a
 * whole number of blocks, the bytes of its last block past them, in plain
 * form, into `tail` with their count (1 to 15) in `*taillength` (one read of
 * that block); otherwise a count of 0 and nothing read. Returns OK; READ when
 * the source fails, ends inside that block or it does not decipher;
 * ARGUMENT; RANGE when the position wraps.
 */
VARNELO_ARCHIVE_API int32_t varnelo_stored_tail(const VarneloStored *stored, uint64_t offset, uint64_t held,
                                                uint8_t tail[VARNELO_BLOCK_SIZE], uint32_t *taillength);

/* -- The writer's progress -- */

/* The `index` of a progress call for bytes that are no record's data. */
#define VARNELO_WRITE_NO_RECORD 0xFFFFFFFFu

/*
 * A progress listener hears how far a finish has come: the container's
 * first `written` bytes of `total` (its size as laid out) are handed to the
 * target, the last of them record `index`'s data, or VARNELO_WRITE_NO_RECORD
 * for the header, the table and raw runs. It is called after each piece
 * (at most 4 MiB of data, or a run of zeros); `written` only grows, and the
 * last call of a finish that succeeds has it equal to `total`.
 */
typedef void (*VarneloWriteProgress)(void *context, uint64_t written, uint64_t total, uint32_t index);

/*
 * Has the finish of `writer` call `listener` (with `context`) as it writes,
 * for a progress bar. Called on the thread of the finish, between writes to
 * the target; a listener must not call the writer. A null listener stops
 * the calls. Returns OK; ARGUMENT for a null writer; STATE after the finish.
 */
VARNELO_ARCHIVE_API int32_t varnelo_writer_watch_progress(VarneloWriter *writer, VarneloWriteProgress listener,
                                                          void *context);

/* -- Text of names -- */

/*
 * Decodes the UTF-8 character at `text` (`left` bytes there) as the
 * library's file names do. Returns the bytes it takes (1 to 4) with the
 * code point in `*codepoint`; 0 when they are not UTF-8 (cut short,
 * overlong, a surrogate, above U+10FFFF) or `left` is 0.
 */
VARNELO_ARCHIVE_API size_t varnelo_text_decode(const uint8_t *text, size_t left, uint32_t *codepoint);

/*
 * Nonzero when `codepoint` displays as what it is, as the library's file
 * names decide it: 0 for the C0 and C1 controls, DEL, the zero-width and
 * bidirectional format characters, the line and paragraph separators, the
 * byte order mark and the noncharacters.
 */
VARNELO_ARCHIVE_API int varnelo_text_displays_plainly(uint32_t codepoint);

#ifdef __cplusplus
}
#endif

#endif /* VARNELO_ARCHIVE_TOOLS_ONLY */
