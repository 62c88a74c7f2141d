/*
 * varnelo.h - the reader plug-in's public interface.
 *
 * varnelo is a read-only reader for image container files: an 80-byte
 * header, a table of 1024-byte item records and the items' data, stored
 * plain or RC6-enciphered. A host loads the library, checks what it is with
 * the identity exports, asks for the interface by its identifier and then
 * does all reading through the six slots of the ImageOps table:
 *
 *   Img_Open -> Img_OpenItem -> Img_GetItemSize / Img_ReadItemData (repeated)
 *            -> Img_CloseItem -> Img_Close
 *
 * Everything here is plain C: no exception, class or allocator crosses the
 * boundary. Handles are opaque; the library allocates and frees them and the
 * host gives each back exactly once. Failures are told by the result alone
 * (null, 0, or a fixed nonzero status); some also send a text to the debugger
 * output channel.
 *
 * Threads: the library starts no threads and takes no locks. Calls on one
 * image (and its items) come from one thread at a time; different images may
 * be used from different threads at once. A host that wants to read one
 * container from several threads opens it once per thread.
 */
#ifndef VARNELO_H
#define VARNELO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * VARNELO_CALL is the platform's standard calling convention, used by every
 * export and every ImageOps slot. VARNELO_API marks the exports. On Windows
 * the DLL's export table comes from its .def file, so building the library
 * needs no attribute, and a host that links the import library gets
 * dllimport. Elsewhere the exports are the library's only visible symbols.
 */
#if defined(_WIN32) || defined(__CYGWIN__)
#  define VARNELO_CALL __stdcall
#  if defined(VARNELO_BUILDING_LIBRARY)
#    define VARNELO_API
#  elif defined(__GNUC__) /* MinGW */
#    define VARNELO_API __attribute__((dllimport))
#  else
#    define VARNELO_API __declspec(dllimport)
#  endif
#else
#  define VARNELO_CALL
#  if defined(__GNUC__) || defined(__clang__)
#    define VARNELO_API __attribute__((visibility("default")))
#  else
#    define VARNELO_API
#  endif
#endif

/* The interface identifier: GetPlugInType returns it, and QueryInterface and
 * GetInterface accept exactly this text (case-sensitive, 36 characters). */
#define VARNELO_INTERFACE_ID "A336E328-2BDB-425e-8B34-5385B5747264"

/* GetPlugInVersion's value. */
#define VARNELO_PLUGIN_VERSION 256

/* Status codes. */
#define VARNELO_OK 0
#define VARNELO_E_NO_INTERFACE 189 /* QueryInterface: identifier does not match */
#define VARNELO_E_NULL_ITEM 863    /* Img_CloseItem: item handle is null */

/* Opaque handles. */
typedef struct ImageHandle ImageHandle; /* one open container file */
typedef struct ItemHandle ItemHandle;   /* one open item, with its read position */

/*
 * The operations table: exactly six function pointers, in this order, with
 * nothing before, between or after them. The table is owned by the library
 * and never changes; the host only reads it.
 */
typedef struct ImageOps {
    /* Slot 0. Opens the container at `path` (NUL-terminated, ANSI code page)
     * and reads its header and whole item table into memory. Returns a new
     * image handle, which the host gives back through Img_Close; null when
     * the path is null or empty, the file cannot be opened, or it is not a
     * container. Sends no diagnostic text. */
    ImageHandle *(VARNELO_CALL *Img_Open)(const char *path);

    /* Slot 1. Finds the first record, in table order, whose 8-byte main type
     * equals the first 8 bytes at `maintype` and whose 16-byte subtype equals
     * the first 16 bytes at `subtype` (plain byte equality; a main type of
     * "VIDEZOR " matches on the main type alone). Both arguments are also
     * printed as NUL-terminated texts. Returns a new item handle at read
     * position 0, given back through Img_CloseItem; null when an argument is
     * null, nothing matches, or memory runs out. */
    ItemHandle *(VARNELO_CALL *Img_OpenItem)(ImageHandle *image,
                                             const char *maintype,
                                             const char *subtype);

    /* Slot 2. Returns the item's length in bytes; 0 when a handle is null
     * (and for an empty item). Touches neither the file nor the position. */
    uint32_t (VARNELO_CALL *Img_GetItemSize)(ImageHandle *image, ItemHandle *item);

    /* Slot 3. Reads up to `length` bytes of the item from its read position
     * into `buffer` (room for `length` bytes) and returns how many of the
     * item's bytes it delivered; the position advances by that count. 0 at
     * the end of the item (with an error report) and on failure. Reads from
     * a position that is a multiple of 16 take the fast path; others send an
     * alignment notice. */
    uint32_t (VARNELO_CALL *Img_ReadItemData)(ImageHandle *image, ItemHandle *item,
                                              void *buffer, uint32_t length);

    /* Slot 4. Frees the item handle and returns VARNELO_OK; returns
     * VARNELO_E_NULL_ITEM when `item` is null. `image` is not used. */
    int32_t (VARNELO_CALL *Img_CloseItem)(ImageHandle *image, ItemHandle *item);

    /* Slot 5. Closes the file, frees everything the image holds and the
     * handle itself. Close the image's items first. Null is allowed. */
    void (VARNELO_CALL *Img_Close)(ImageHandle *image);
} ImageOps;

/*
 * Identity exports (ordinals 1 to 7 on Windows, in this alphabetical order).
 * Any of them may be called at any time, from any thread, in any order. The
 * texts they return are constants of the library: valid while it is loaded,
 * never written or freed by the host.
 */

/* Ordinal 1. The author text. */
VARNELO_API const char *VARNELO_CALL GetAuthor(void);

/* Ordinal 2. The same entry point as GetAuthor. */
VARNELO_API const char *VARNELO_CALL GetCopyRight(void);

/* Ordinal 3. Returns the ImageOps table when `identifier` is exactly
 * VARNELO_INTERFACE_ID; null otherwise, a null identifier included. Every
 * successful call returns the same address. The table lives in read-only
 * memory: the host only reads it. */
VARNELO_API ImageOps *VARNELO_CALL GetInterface(const char *identifier);

/* Ordinal 4. The plug-in name, "varnelo". */
VARNELO_API const char *VARNELO_CALL GetPlugInName(void);

/* Ordinal 5. The plug-in type: the interface identifier text. */
VARNELO_API const char *VARNELO_CALL GetPlugInType(void);

/* Ordinal 6. The interface version, VARNELO_PLUGIN_VERSION (256). */
VARNELO_API uint32_t VARNELO_CALL GetPlugInVersion(void);

/* Ordinal 7. Returns VARNELO_OK when `identifier` is exactly
 * VARNELO_INTERFACE_ID, VARNELO_E_NO_INTERFACE otherwise (null included). */
VARNELO_API int32_t VARNELO_CALL QueryInterface(const char *identifier);

#if !defined(_WIN32) && !defined(__CYGWIN__)
/*
 * Linux only. Sets the process-wide listener of the debug output channel:
 * every diagnostic text is handed to `listener` whole, once, on the thread
 * that produced it, and is valid only during the call. Null (the default)
 * means nothing listens and the text is lost, as on Windows when no debugger
 * is attached. On Windows the channel is OutputDebugStringA.
 */
typedef void (*VarneloDebugListener)(const char *text);
VARNELO_API void SetDebugListener(VarneloDebugListener listener);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VARNELO_H */
