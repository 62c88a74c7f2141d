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
#define VARNELO_ARCHIVE_E_READ 9           /* the system failed a read (detail: syserror on open) */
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
 * line end, e.g. "the file is too short for a container header"); an unknown
 * code gives "unknown status". Never null. Any thread.
 */
VARNELO_ARCHIVE_API const char *varnelo_archive_strerror(int32_t status);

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
    uint8_t header[80];   /* the header in plain form */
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
    uint8_t maintype[8];  /* the main type tag, as stored (NUL-padded, not NUL-terminated) */
    uint8_t subtype[16];  /* the subtype tag, as stored */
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
                                                         uint8_t bytes[1024]);

/*
 * Finds the record that the plug-in's Img_OpenItem opens for these tags: the
 * first, in table order, whose 8 main type and 16 subtype bytes equal
 * `maintype` and `subtype` (full-width fields, NUL-padded by the caller);
 * for a main type of "VIDEZOR " the first with that main type alone.
 * Returns OK with its index in `*index`; NOT_FOUND when none matches;
 * ARGUMENT for a null argument.
 */
VARNELO_ARCHIVE_API int32_t varnelo_archive_find(const VarneloArchive *archive, const uint8_t maintype[8],
                                                 const uint8_t subtype[16], uint32_t *index);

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

#ifdef __cplusplus
}
#endif

#endif /* VARNELO_ARCHIVE_H */
