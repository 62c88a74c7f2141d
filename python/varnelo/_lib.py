"""Finding and loading the archive library, and its C interface in ctypes.

The library is looked for, in this order:

1. the file that the environment variable ``VARNELO_LIBRARY`` names (when it
   is set, nothing else is tried: a wrong path is an error, never a silent
   fall-back to another copy);
2. the SDK's ``lib`` folder, when the package runs from an unpacked SDK
   (``<sdk>/python/varnelo/``), or was installed from one with pip;
3. the system's loader path (``ctypes.CDLL("libvarnelo-archive.so.1")``:
   ``LD_LIBRARY_PATH``, the ld.so cache, the default folders).

The first that loads and has the library's exports is used, for the life of
the process. When none does, :class:`LibraryNotFoundError` lists what was
tried and why each failed.
"""

from __future__ import annotations

import ctypes
import operator
import os
import threading
from typing import List, Optional, Tuple

from ._errors import FieldOverflowError, LibraryNotFoundError
from ._format import HEADER_BYTES, MAINTYPE_BYTES, SUBTYPE_BYTES

#: The file name of the library: its soname.
LIBRARY_NAME = "libvarnelo-archive.so.1"

c_uint8_p = ctypes.POINTER(ctypes.c_uint8)


class OpenDetail(ctypes.Structure):
    """VarneloOpenDetail: why an open failed, in numbers."""

    _fields_ = [
        ("filesize", ctypes.c_uint64),
        ("tableoffset", ctypes.c_uint64),
        ("tablebytes", ctypes.c_uint64),
        ("itemcount", ctypes.c_uint32),
        ("syserror", ctypes.c_int32),
    ]


class ArchiveInfo(ctypes.Structure):
    """VarneloArchiveInfo: the container as a whole."""

    _fields_ = [
        ("enciphered", ctypes.c_uint32),
        ("itemcount", ctypes.c_uint32),
        ("itemoffset", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("filesize", ctypes.c_uint64),
        ("header", ctypes.c_uint8 * HEADER_BYTES),
    ]


class RecordStruct(ctypes.Structure):
    """VarneloRecord: one record of the item table."""

    _fields_ = [
        ("maintype", ctypes.c_uint8 * MAINTYPE_BYTES),
        ("subtype", ctypes.c_uint8 * SUBTYPE_BYTES),
        ("storelen", ctypes.c_uint32),
        ("filelen", ctypes.c_uint32),
        ("offset", ctypes.c_uint32),
        ("found", ctypes.c_uint32),
        ("check", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("held", ctypes.c_uint64),
    ]



def integer(value: object, what: str) -> int:
    """`value` as an int. Raises TypeError, naming `what`, for anything that
    is no integer (a float, a str, a bool)."""
    if isinstance(value, bool):
        raise TypeError("%s must be an integer, not bool" % what)
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("%s must be an integer, not %s" % (what, type(value).__name__)) from None


def unsigned(value: object, bits: int, what: str) -> int:
    """`value` as an int for an unsigned C field of `bits` bits.

    ctypes would cut a larger number to its low bits, and fail a float with
    an ArgumentError of its own, so every number the package hands the
    library comes through here (or integer()) first. Raises TypeError as
    integer() does, and FieldOverflowError (an OverflowError) for a number
    below 0 or past the field.
    """
    number = integer(value, what)
    if not 0 <= number < 1 << bits:
        raise FieldOverflowError("%s must be from 0 to %d, not %d" % (what, (1 << bits) - 1, number))
    return number


_handle_p = ctypes.c_void_p

# name: (restype, argtypes)
_PROTOTYPES = {
    "varnelo_archive_strerror": (ctypes.c_char_p, [ctypes.c_int32]),
    "varnelo_archive_open": (
        ctypes.c_int32,
        [ctypes.c_char_p, ctypes.POINTER(_handle_p), ctypes.POINTER(OpenDetail)],
    ),
    "varnelo_archive_open_memory": (
        ctypes.c_int32,
        [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(_handle_p), ctypes.POINTER(OpenDetail)],
    ),
    "varnelo_archive_close": (None, [_handle_p]),
    "varnelo_archive_info": (ctypes.c_int32, [_handle_p, ctypes.POINTER(ArchiveInfo)]),
    "varnelo_archive_record": (
        ctypes.c_int32,
        [_handle_p, ctypes.c_uint32, ctypes.POINTER(RecordStruct)],
    ),
    "varnelo_archive_record_bytes": (ctypes.c_int32, [_handle_p, ctypes.c_uint32, ctypes.c_void_p]),
    "varnelo_archive_find": (
        ctypes.c_int32,
        [_handle_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint32)],
    ),
    "varnelo_archive_read": (
        ctypes.c_int32,
        [
            _handle_p,
            ctypes.c_uint32,
            ctypes.c_uint64,
            ctypes.c_void_p,
            ctypes.c_size_t,
            ctypes.POINTER(ctypes.c_size_t),
        ],
    ),
    "varnelo_archive_file_name": (
        ctypes.c_int32,
        [_handle_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)],
    ),
    "varnelo_archive_version": (ctypes.c_char_p, []),
    "varnelo_archive_open_message": (
        ctypes.c_int32,
        [
            ctypes.c_int32,
            ctypes.POINTER(OpenDetail),
            ctypes.c_char_p,
            ctypes.c_char_p,
            ctypes.c_size_t,
            ctypes.POINTER(ctypes.c_size_t),
        ],
    ),
}


def _sdk_library() -> List[str]:
    """Candidate paths in an SDK: beside the package, then where pip found it."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [os.path.join(os.path.dirname(os.path.dirname(here)), "lib", LIBRARY_NAME)]
    try:
        from . import _installed  # written by the build when it ran from an SDK

        recorded = getattr(_installed, "SDK_LIBRARY", None)
        if recorded and recorded not in candidates:
            candidates.append(recorded)
    except ImportError:
        pass
    return candidates


def _bind(lib: ctypes.CDLL) -> ctypes.CDLL:
    """Sets the prototypes on `lib`; raises AttributeError for a missing export."""
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def _try(path: str, tried: List[Tuple[str, str]]) -> Optional[ctypes.CDLL]:
    """Loads and binds `path`; on failure notes why in `tried` and returns None."""
    try:
        return _bind(ctypes.CDLL(path))
    except OSError as error:
        tried.append((path, str(error)))
    except AttributeError as error:
        tried.append((path, "it lacks the archive library's exports (%s)" % error))
    return None


def find_library() -> ctypes.CDLL:
    """Loads the archive library as the module's docstring describes.

    Returns the loaded library with its prototypes set. Raises
    LibraryNotFoundError, listing each place tried and its reason, when none
    loads.
    """
    tried: List[Tuple[str, str]] = []
    named = os.environ.get("VARNELO_LIBRARY")
    if named:
        lib = _try(named, tried)
        if lib is not None:
            return lib
        raise LibraryNotFoundError(tried, "VARNELO_LIBRARY is set")
    for path in _sdk_library():
        if os.path.exists(path):
            lib = _try(path, tried)
            if lib is not None:
                return lib
        else:
            tried.append((path, "no such file"))
    lib = _try(LIBRARY_NAME, tried)
    if lib is not None:
        return lib
    raise LibraryNotFoundError(tried)


_loaded: Optional[ctypes.CDLL] = None
_load_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """The archive library, loaded on first use. Raises LibraryNotFoundError."""
    global _loaded
    if _loaded is None:
        with _load_lock:
            if _loaded is None:
                _loaded = find_library()
    return _loaded


def strerror(status: int) -> str:
    """The library's sentence for `status` (never empty)."""
    text = library().varnelo_archive_strerror(status)
    return text.decode("utf-8", "replace") if text else "unknown status"


def open_message(status: int, detail: OpenDetail, shown: Optional[str]) -> str:
    """The library's sentence for a failed open of the file that `shown`
    names (put in as it is, e.g. "'fw.img'"; None: the reason alone), as
    the varnelo tool prints it. A name that is no valid UTF-8 (a file name's
    bytes through os.fsdecode) comes back as it went in."""
    lib = library()
    raw = None if shown is None else shown.encode("utf-8", "surrogateescape")
    length = ctypes.c_size_t()
    lib.varnelo_archive_open_message(status, ctypes.byref(detail), raw, None, 0, ctypes.byref(length))
    buffer = ctypes.create_string_buffer(length.value + 1)
    lib.varnelo_archive_open_message(status, ctypes.byref(detail), raw, buffer, len(buffer), ctypes.byref(length))
    return buffer.raw[: length.value].decode("utf-8", "surrogateescape")


# CPython's buffer protocol, to hold any buffer (bytes, a read-only mmap or
# memoryview too) in place for as long as the library reads from it.
class PyBuffer(ctypes.Structure):
    """Py_buffer, as the stable ABI defines it."""

    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.py_object),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_PyObject_GetBuffer = ctypes.pythonapi.PyObject_GetBuffer
_PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
_PyObject_GetBuffer.restype = ctypes.c_int
_PyBuffer_Release = ctypes.pythonapi.PyBuffer_Release
_PyBuffer_Release.argtypes = [ctypes.POINTER(PyBuffer)]
_PyBuffer_Release.restype = None
_PyBUF_SIMPLE = 0  # contiguous bytes, read-only allowed


class HeldBuffer:
    """A buffer export that keeps an object's bytes in place until release().

    The object cannot be resized (a bytearray) or closed (an mmap) while
    held. Raises TypeError (or BufferError) for an object without a
    contiguous buffer.
    """

    def __init__(self, obj: object) -> None:
        self._view = PyBuffer()
        self._held = False
        if _PyObject_GetBuffer(obj, ctypes.byref(self._view), _PyBUF_SIMPLE) != 0:
            raise TypeError("a bytes-like object with contiguous bytes is needed")  # pragma: no cover
        self._held = True
        self.address: int = self._view.buf or 0
        self.size: int = self._view.len

    def release(self) -> None:
        """Gives the export back; later calls do nothing."""
        if self._held:
            self._held = False
            _PyBuffer_Release(ctypes.byref(self._view))

    def __del__(self) -> None:
        self.release()


# A fresh bytes object that the library fills before anyone sees it, so that
# read() returns its bytes without a second copy.
_PyBytes_FromStringAndSize = ctypes.pythonapi.PyBytes_FromStringAndSize
_PyBytes_FromStringAndSize.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
_PyBytes_FromStringAndSize.restype = ctypes.py_object


def new_bytes(size: int) -> Tuple[bytes, int]:
    """Returns a new, unshared bytes object of `size` bytes and its data address."""
    if size == 0:
        return b"", 0
    obj = _PyBytes_FromStringAndSize(None, size)
    return obj, ctypes.cast(ctypes.c_char_p(obj), ctypes.c_void_p).value
