"""Writing image containers through the archive library's writer.

A :class:`Writer` makes one container, plain or enciphered, on a path (a
temporary file beside it, renamed over it when whole; an existing file is
replaced only with ``replace=True``; a failure leaves nothing behind) or on
a binary file object (anything with ``write``), or in memory::

    import varnelo

    with varnelo.Writer("new.img", enciphered=True) as w:
        w.add(b"NOTES", b"readme", b"hello\\n")
        w.add("MEDIA", "payload", path="payload.bin")
    # the container is finished (or, on an exception, nothing is left)

    data = varnelo.pack(None, [(b"A", b"a", b"x" * 100)])  # bytes

The writer sets each record's storelen, filelen and offset and the header's
item count and table offset; every other byte of the 80-byte header and of
the 1024-byte records (``header=`` and ``record=``) travels as given. The
format's limits (records within the first 4 GiB, lengths below 4 GiB) are
checked before anything is written, and a :class:`LimitError` names the
record and the limit.

Item data is bytes-like (bytes, bytearray, memoryview, an mmap ...); a file
is named by an ``os.PathLike`` (such as ``pathlib.Path``) in :func:`pack`, or
by ``path=`` in :meth:`Writer.add`. A str is never taken as either. Numbers
that do not fit the library's fields (a 32-bit alignment or record index, a
64-bit table offset) raise :class:`FieldOverflowError`, an OverflowError,
instead of being cut to their low bits.
"""

from __future__ import annotations

import ctypes
import os
from typing import Any, BinaryIO, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _codes, _lib
from ._errors import Error
from ._format import DEFAULT_TABLE_OFFSET, HEADER_BYTES, MAINTYPE_BYTES, RECORD_BYTES, SUBTYPE_BYTES
from ._text import padded_tag

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Target = Union[PathLike, BinaryIO, None]

_SINK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t)
_SOURCE_FN = ctypes.CFUNCTYPE(
    ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)
)


class _Item(ctypes.Structure):
    _fields_ = [
        ("record", ctypes.c_void_p),
        ("maintype", ctypes.c_void_p),
        ("subtype", ctypes.c_void_p),
        ("source", ctypes.c_uint32),
        ("placement", ctypes.c_uint32),
        ("data", ctypes.c_void_p),
        ("path", ctypes.c_char_p),
        ("read", _SOURCE_FN),
        ("context", ctypes.c_void_p),
        ("size", ctypes.c_uint64),
        ("offset", ctypes.c_uint64),
        ("storelen", ctypes.c_uint32),
        ("filelen", ctypes.c_uint32),
        ("tail", ctypes.c_void_p),
        ("taillength", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


class _Result(ctypes.Structure):
    _fields_ = [
        ("filesize", ctypes.c_uint64),
        ("itemcount", ctypes.c_uint32),
        ("itemoffset", ctypes.c_uint32),
        ("enciphered", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


_PROTOTYPES = {
    "varnelo_writer_create": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p)]),
    "varnelo_writer_create_sink": (
        ctypes.c_int32,
        [_SINK, ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p)],
    ),
    "varnelo_writer_set_header": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "varnelo_writer_set_layout": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint32]),
    "varnelo_writer_add": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(_Item), ctypes.POINTER(ctypes.c_uint32)]),
    "varnelo_writer_finish": (ctypes.c_int32, [ctypes.c_void_p]),
    "varnelo_writer_message": (ctypes.c_char_p, [ctypes.c_void_p]),
    "varnelo_writer_result": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(_Result)]),
    "varnelo_writer_placed": (
        ctypes.c_int32,
        [
            ctypes.c_void_p,
            ctypes.c_uint32,
            ctypes.POINTER(ctypes.c_uint32),
            ctypes.POINTER(ctypes.c_uint32),
            ctypes.POINTER(ctypes.c_uint32),
        ],
    ),
    "varnelo_writer_free": (None, [ctypes.c_void_p]),
}

_bound: Optional[ctypes.CDLL] = None


def _writer_lib() -> ctypes.CDLL:
    """The loaded archive library with the writer's prototypes set."""
    global _bound
    lib = _lib.library()
    if _bound is not lib:
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
        _bound = lib
    return lib


class WriteError(Error):
    """A container could not be written: ``status`` and ``sentence`` say why,
    the message gives the writer's own account (the record, file or limit)."""


class LimitError(WriteError):
    """The container would pass a limit of the format (the message names the
    record and the limit); nothing was written."""


class TargetExistsError(WriteError, FileExistsError):
    """The target exists and ``replace`` was not given."""


class SourceError(WriteError):
    """An item's data could not be read, or its file changed while written."""


# The writer's statuses that have a class of their own, by name.
_CLASSES = {
    _codes.STATUSES[name]: cls
    for name, cls in (("E_EXISTS", TargetExistsError), ("E_LIMIT", LimitError), ("E_SOURCE", SourceError))
}


class WriteResult(NamedTuple):
    """What a finished container holds."""

    filesize: int  #: bytes written
    itemcount: int  #: records
    itemoffset: int  #: the item table's offset
    enciphered: bool  #: enciphered or plain


def _path_bytes(path: PathLike) -> bytes:
    """A path's bytes for the library. Raises ValueError for one with a NUL
    byte (the library would end it there), as open() does."""
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("a path with a NUL byte: %r" % (path,))
    return raw


def _bytes_like(value: Any, what: str) -> bytes:
    """The bytes of a bytes-like `value`, copied. Raises TypeError for a str
    or anything else without a buffer (an int too, which bytes() would take
    as a count of zeros)."""
    if isinstance(value, str):
        raise TypeError(
            "%s must be bytes-like, not str: encode text (text.encode()), or name a file with an os.PathLike "
            "(pathlib.Path) or path=" % what
        )
    if type(value) is bytes:
        return value
    try:
        with memoryview(value) as view:
            return view.tobytes()
    except TypeError:
        raise TypeError("%s must be bytes-like, not %s" % (what, type(value).__name__)) from None


def _write_all(stream: Any, chunk: bytes, position: int) -> None:
    """Gives all of `chunk` (the container's bytes from `position` on) to
    `stream`, through short writes. Raises WriteError when its write()
    returns None (a non-blocking stream that would block), 0 or a count it
    was not given; passes the stream's own exceptions through."""
    view = memoryview(chunk)
    done = 0
    while done < len(chunk):
        count = stream.write(chunk if done == 0 else view[done:])
        if count is None:
            raise WriteError(
                "cannot write the container: the file object's write() returned None after %d bytes (it would "
                "block, or it does not return its count); give a blocking file object whose write() returns "
                "the number of bytes it took" % (position + done)
            )
        count = _lib.integer(count, "the count that write() returns")
        if not 0 < count <= len(chunk) - done:
            raise WriteError(
                "cannot write the container: the file object's write() returned %d for %d bytes (after %d bytes)"
                % (count, len(chunk) - done, position + done)
            )
        done += count


class Writer:
    """One container being written; see the module's text.

    ``target`` is a path, a binary file object (its ``write`` gets the bytes
    in order) or None (the bytes are kept and returned by :meth:`finish` in
    ``self.data``). A file object's ``write`` may take fewer bytes than it
    is given (the rest is given again) but must not return None. ``header``
    is the 80 header bytes (default: the signature and zeros);
    ``table_offset`` (below 2^64) and ``alignment`` (below 2^32) place the
    item table and the data (defaults 80 and 1). Raises ValueError for a
    path with a NUL byte, TypeError for a header that is not bytes-like or a
    number that is no integer, FieldOverflowError for one past its field.
    """

    def __init__(
        self,
        target: Target = None,
        enciphered: bool = False,
        *,
        replace: bool = False,
        header: Optional[bytes] = None,
        table_offset: int = DEFAULT_TABLE_OFFSET,
        alignment: int = 1,
    ) -> None:
        self._handle = ctypes.c_void_p()
        self._keep: List[Any] = []  # buffers the library reads until the finish
        table_offset = _lib.unsigned(table_offset, 64, "table_offset")
        alignment = _lib.unsigned(alignment, 32, "alignment")
        if header is not None:
            header = _bytes_like(header, "the header")
            if len(header) != HEADER_BYTES:
                raise ValueError("a header is %d bytes, not %d" % (HEADER_BYTES, len(header)))
        path = None if target is None or hasattr(target, "write") else _path_bytes(target)  # type: ignore[arg-type]
        self._lib = _writer_lib()
        self._sink_error: Optional[BaseException] = None
        self._stream: Optional[BinaryIO] = None
        self._chunks: Optional[List[bytes]] = None
        self.data: Optional[bytes] = None
        self.result: Optional[WriteResult] = None
        flags = _codes.WRITE_ENCIPHERED if enciphered else _codes.WRITE_PLAIN
        if path is None:
            if target is None:
                self._chunks = []
            else:
                self._stream = target  # type: ignore[assignment]
            self._sink = _SINK(self._take)
            status = self._lib.varnelo_writer_create_sink(self._sink, None, flags, ctypes.byref(self._handle))
        else:
            if replace:
                flags |= _codes.WRITE_REPLACE
            status = self._lib.varnelo_writer_create(path, flags, ctypes.byref(self._handle))
        if status != _codes.OK:
            self._handle = ctypes.c_void_p()
            raise self._error(status, "cannot start the container at %r" % (target,))
        try:
            if header is not None:
                self._check(self._lib.varnelo_writer_set_header(self._handle, header))
            if table_offset != DEFAULT_TABLE_OFFSET or alignment != 1:
                self._check(self._lib.varnelo_writer_set_layout(self._handle, table_offset, alignment))
        except BaseException:
            self.close()
            raise

    # The sink: bytes in file order; None data means zeros.
    def _take(self, context: Any, position: int, data: Optional[int], length: int) -> int:
        try:
            chunk = bytes(length) if not data else ctypes.string_at(data, length)
            if self._chunks is not None:
                self._chunks.append(chunk)
            elif self._stream is not None:
                _write_all(self._stream, chunk, position)
            return 0
        except BaseException as error:  # raised again after the library returns
            self._sink_error = error
            return 1

    def _message(self) -> str:
        text = self._lib.varnelo_writer_message(self._handle) if self._handle else b""
        return (text or b"").decode("utf-8", "replace")

    def _error(self, status: int, fallback: str) -> WriteError:
        sentence = _lib.library().varnelo_archive_strerror(status).decode("ascii", "replace")
        message = self._message() if self._handle else ""
        cls = _CLASSES.get(status, WriteError)
        return cls(message or "%s: %s" % (fallback, sentence), status=status, sentence=sentence)

    def _check(self, status: int) -> None:
        if status != _codes.OK:
            raise self._error(status, "the writer refused")

    def add(
        self,
        maintype: Union[bytes, str],
        subtype: Union[bytes, str],
        data: Optional[Union[bytes, bytearray, memoryview]] = None,
        *,
        path: Optional[PathLike] = None,
        record: Optional[bytes] = None,
    ) -> int:
        """Adds the next record: its tags (padded with NUL bytes, as ``find``
        pads them) and its data, from ``data`` (bytes-like, copied and kept
        until the finish) or the file at ``path`` (read at the finish; its
        size is taken now). ``record`` is the 1024 record bytes to start
        from. Returns the record's index. Raises TypeError for data that is
        not bytes-like (a str among them), ValueError for a path with a NUL
        byte."""
        if not self._handle:
            raise WriteError("the writer is closed")
        if data is not None and path is not None:
            raise ValueError("give data or path, not both")
        if data is not None:
            block = _bytes_like(data, "the data")  # kept alive until the finish, which reads it in place
        encoded = _path_bytes(path) if path is not None else None
        item = _Item()
        main = padded_tag(maintype, MAINTYPE_BYTES, "main type")
        sub = padded_tag(subtype, SUBTYPE_BYTES, "subtype")
        buffers: List[Any] = [main, sub]
        item.maintype = ctypes.cast(ctypes.c_char_p(main), ctypes.c_void_p)
        item.subtype = ctypes.cast(ctypes.c_char_p(sub), ctypes.c_void_p)
        if record is not None:
            record = _bytes_like(record, "the record")
            if len(record) != RECORD_BYTES:
                raise ValueError("a record is %d bytes, not %d" % (RECORD_BYTES, len(record)))
            buffers.append(record)
            item.record = ctypes.cast(ctypes.c_char_p(record), ctypes.c_void_p)
        if encoded is not None:
            item.source = _codes.SOURCE_FILE
            item.path = encoded
        elif data is not None and block:
            buffers.append(block)
            item.source = _codes.SOURCE_MEMORY
            item.data = ctypes.cast(ctypes.c_char_p(block), ctypes.c_void_p)
            item.size = len(block)
        else:
            item.source = _codes.SOURCE_NONE
        index = ctypes.c_uint32()
        self._check(self._lib.varnelo_writer_add(self._handle, ctypes.byref(item), ctypes.byref(index)))
        self._keep.extend(buffers)
        return index.value

    def finish(self) -> WriteResult:
        """Lays the container out, checks it and writes it. Returns its
        figures (and, for a writer without a target, sets ``self.data``)."""
        if not self._handle:
            raise WriteError("the writer is closed")
        status = self._lib.varnelo_writer_finish(self._handle)
        if self._sink_error is not None:
            error, self._sink_error = self._sink_error, None
            raise error
        self._check(status)
        result = _Result()
        self._check(self._lib.varnelo_writer_result(self._handle, ctypes.byref(result)))
        self.result = WriteResult(result.filesize, result.itemcount, result.itemoffset, bool(result.enciphered))
        if self._chunks is not None:
            self.data = b"".join(self._chunks)
            self._chunks = []
        return self.result

    def placed(self, index: int) -> Tuple[int, int, int]:
        """After the finish: (offset, storelen, filelen) of record ``index``.
        Raises FieldOverflowError for an index below 0 or past 2^32 - 1."""
        index = _lib.unsigned(index, 32, "the record index")
        offset, storelen, filelen = ctypes.c_uint32(), ctypes.c_uint32(), ctypes.c_uint32()
        self._check(
            self._lib.varnelo_writer_placed(
                self._handle, index, ctypes.byref(offset), ctypes.byref(storelen), ctypes.byref(filelen)
            )
        )
        return offset.value, storelen.value, filelen.value

    def close(self) -> None:
        """Frees the writer; an unfinished path target leaves nothing behind."""
        if self._handle:
            self._lib.varnelo_writer_free(self._handle)
            self._handle = ctypes.c_void_p()
        self._keep = []

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        try:
            if kind is None and self.result is None:
                self.finish()
        finally:
            self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


Entry = Union[Tuple[Union[bytes, str], Union[bytes, str], Any], Sequence[Any]]


def pack(
    target: Target,
    items: Iterable[Entry],
    enciphered: bool = False,
    *,
    replace: bool = False,
    header: Optional[bytes] = None,
    alignment: int = 1,
) -> Union[WriteResult, bytes]:
    """Makes a container of ``items``, each ``(maintype, subtype, data)``
    where data is bytes-like, an ``os.PathLike`` naming a file, or None (no
    data); a str is refused with TypeError, being neither. With a target
    (a path or a binary file object) returns the :class:`WriteResult`; with
    None, the container's bytes."""
    with Writer(target, enciphered, replace=replace, header=header, alignment=alignment) as w:
        for number, (maintype, subtype, data) in enumerate(items):
            if isinstance(data, str):
                raise TypeError(
                    "item %d: its data is a str, which is neither data nor a path: give bytes-like data "
                    "(text.encode() for text), or name a file with an os.PathLike (pathlib.Path(%r))" % (number, data)
                )
            if data is None or isinstance(data, os.PathLike):
                w.add(maintype, subtype, path=data)
            else:
                w.add(maintype, subtype, data)
        result = w.finish()
    return w.data if target is None else result  # type: ignore[return-value]
