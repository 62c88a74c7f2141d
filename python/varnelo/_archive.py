"""Open containers, their records, and reading them."""

from __future__ import annotations

import ctypes
import enum
import io
import operator
import os
import threading
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Iterator, List, Optional, Union

from . import _codes, _lib
from ._errors import (
    Error,
    IncompleteItemError,
    NotFoundError,
    OpenDetail,
    ReadError,
    class_for,
    open_error,
)
from ._format import MAINTYPE_BYTES, RECORD_BYTES, SUBTYPE_BYTES
from ._text import TagLike, padded_tag, quoted_tag, tag_text

if TYPE_CHECKING:
    from ._extract import Extracted

PathLike = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[PathLike, bytes, bytearray, memoryview]


class Check(str, enum.Enum):
    """How a record's data lies in the file, named as the tool's JSON names it."""

    COMPLETE = "complete"  #: every filelen byte can be read
    CUT_SHORT = "cut-short"  #: the file ends inside the item's data
    OUTSIDE = "outside"  #: the data starts at or past the file's end
    STORED_SHORT = "stored-short"  #: storelen is less than filelen

    def __str__(self) -> str:
        return self.value


_CHECKS = {
    _codes.RECORD_COMPLETE: Check.COMPLETE,
    _codes.RECORD_CUT_SHORT: Check.CUT_SHORT,
    _codes.RECORD_OUTSIDE: Check.OUTSIDE,
    _codes.RECORD_STORED_SHORT: Check.STORED_SHORT,
}


@dataclass(frozen=True)
class Record:
    """One record of a container's item table.

    ``maintype`` and ``subtype`` are the tags without their padding (the NUL
    bytes at the end of their fields, 8 and 16 bytes wide); ``raw_maintype`` and
    ``raw_subtype`` are the fields as stored. ``held`` is the number of bytes
    a read can deliver; it equals ``filelen`` exactly when ``check`` is
    :attr:`Check.COMPLETE`. ``name`` is the file name that extract-all
    gives the record (the library's varnelo_archive_file_name): no two
    records of an archive share one, so it names the record as zipfile's
    names name members.
    """

    index: int  #: the record's place in the table, from 0
    raw_maintype: bytes  #: the main type field as stored (MAINTYPE_BYTES)
    raw_subtype: bytes  #: the subtype field as stored (SUBTYPE_BYTES)
    filelen: int  #: the item's length
    storelen: int  #: bytes stored from offset on
    offset: int  #: file offset of the item's first byte
    found: int  #: the record that a lookup by these tags finds
    check: Check  #: how the data lies in the file
    held: int  #: bytes a read can deliver
    name: str = ""  #: the file name that extract_all() writes (the tool's names, unique in the archive)
    maintype: bytes = field(init=False)  #: the main type without its NUL padding
    subtype: bytes = field(init=False)  #: the subtype without its NUL padding

    def __post_init__(self) -> None:
        object.__setattr__(self, "maintype", self.raw_maintype.rstrip(b"\0"))
        object.__setattr__(self, "subtype", self.raw_subtype.rstrip(b"\0"))

    @property
    def reachable(self) -> bool:
        """True when a lookup by the record's tags finds this record."""
        return self.found == self.index

    @property
    def text(self) -> str:
        """The tags as the tool shows them: ``MAINTYPE SUBTYPE`` (see tag_text)."""
        return tag_text(self.raw_maintype) + " " + tag_text(self.raw_subtype)

    def __str__(self) -> str:
        return "record %d (%s %s)" % (self.index, quoted_tag(self.raw_maintype), quoted_tag(self.raw_subtype))


#: A record, its index, or its file name (Record.name).
RecordRef = Union[Record, int, str]


def _count(value: Any, what: str) -> int:
    """`value` as an int of 0 or more; raises TypeError, or ValueError when negative."""
    number = _lib.integer(value, "the " + what)
    if number < 0:
        raise ValueError("a negative " + what)
    return number


def _shown(path: bytes) -> str:
    """A path as messages quote it: 'path'."""
    return "'" + os.fsdecode(path) + "'"


class Archive:
    """An open image container. Make one with :func:`varnelo.open`.

    An archive is a context manager and closes on leaving its ``with``
    block. Every method may be called from several threads at once; a close
    waits for nothing but takes effect when the last running call returns.
    """

    path: Optional[str]  #: the path it was opened from (None for bytes)
    enciphered: bool  #: True when the container is RC6-enciphered
    itemcount: int  #: the records in the item table
    itemoffset: int  #: the item table's file offset
    filesize: int  #: bytes the file held when it was opened
    header: bytes  #: the header's bytes (HEADER_BYTES) in plain form

    def __init__(self, handle: int, path: Optional[bytes], held: Optional[_lib.HeldBuffer]) -> None:
        """Takes over an open library handle; use varnelo.open() instead."""
        self._lib = _lib.library()
        self._handle: Optional[int] = handle
        self._held = held
        self._lock = threading.Lock()
        self._users = 0
        self._closing = False
        self._records: Optional[List[Record]] = None
        self._identity: Optional[tuple] = None
        self.path = os.fsdecode(path) if path is not None else None
        info = _lib.ArchiveInfo()
        status = self._lib.varnelo_archive_info(handle, ctypes.byref(info))
        if status != _codes.OK:
            self._handle = self._held = None  # the opener closes and releases them
            self._check(status)
        self.enciphered = bool(info.enciphered)
        self.itemcount = info.itemcount
        self.itemoffset = info.itemoffset
        self.filesize = info.filesize
        self.header = bytes(info.header)
        if path is not None:
            try:
                st = os.stat(path)
                self._identity = (st.st_dev, st.st_ino)
            except OSError:
                pass

    # -- the handle, kept alive while calls run -------------------------------

    def _enter(self) -> int:
        """Returns the handle, counted as in use; raises ValueError once closed."""
        with self._lock:
            if self._handle is None or self._closing:
                raise ValueError("the archive is closed")
            self._users += 1
            return self._handle

    def _leave(self) -> None:
        """Ends a use of the handle; the last one after close() frees it."""
        with self._lock:
            self._users -= 1
            if self._closing and self._users == 0:
                self._free()

    def _free(self) -> None:
        """Closes the library's handle and gives back the held bytes (lock held)."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._lib.varnelo_archive_close(handle)
        if self._held is not None:
            self._held.release()
            self._held = None

    def close(self) -> None:
        """Closes the archive; later calls on it raise ValueError. Idempotent."""
        with self._lock:
            if self._handle is None:
                return
            self._closing = True
            if self._users == 0:
                self._free()

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._closing or self._handle is None

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # pragma: no cover - interpreter shutdown
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "%d records" % self.itemcount
        where = repr(self.path) if self.path is not None else "bytes"
        return "<varnelo.Archive %s, %s, %s>" % (where, "enciphered" if self.enciphered else "plain", state)

    def _check(self, status: int, what: str = "") -> None:
        """Raises the exception for a status other than OK."""
        if status != _codes.OK:
            sentence = _lib.strerror(status)
            raise class_for(status)(what + sentence if what else sentence, status=status, sentence=sentence)

    # -- records ---------------------------------------------------------------

    def _index(self, record: RecordRef) -> int:
        """The index of a Record, an int or a file name; raises TypeError,
        IndexError, or NotFoundError for a name that no record has."""
        if isinstance(record, Record):
            index = record.index
        elif isinstance(record, str):
            return self._named(record)
        elif isinstance(record, bool) or not hasattr(type(record), "__index__"):
            raise TypeError("a record, a record index or a file name is needed, not %s" % type(record).__name__)
        else:
            index = operator.index(record)  # type: ignore[arg-type]
        if not 0 <= index < self.itemcount:
            raise IndexError("record %d is past the item count (%d)" % (index, self.itemcount))
        return index

    def _named(self, name: str) -> int:
        """The index of the record whose file name is `name`; raises NotFoundError."""
        for r in self.records:
            if r.name == name:
                return r.index
        raise NotFoundError("no record is named '%s' (names() lists the names)" % name, path=self.path)

    def _load_record(self, handle: int, index: int) -> Record:
        """Record `index` from the library."""
        r = _lib.RecordStruct()
        self._check(self._lib.varnelo_archive_record(handle, index, ctypes.byref(r)))
        if r.check not in _CHECKS:
            raise Error("record %d: the library gives a check result (%d) that this package does not know; "
                        "the library is newer than the package" % (index, r.check))
        return Record(
            index=index,
            raw_maintype=bytes(r.maintype),
            raw_subtype=bytes(r.subtype),
            filelen=r.filelen,
            storelen=r.storelen,
            offset=r.offset,
            found=r.found,
            check=_CHECKS[r.check],
            held=r.held,
            name=self._file_name(handle, index),
        )

    @property
    def records(self) -> List[Record]:
        """Every record in table order (made once and kept; do not change it)."""
        if self._records is None:
            handle = self._enter()
            try:
                self._records = [self._load_record(handle, i) for i in range(self.itemcount)]
            finally:
                self._leave()
        return self._records

    def __len__(self) -> int:
        return self.itemcount

    def __iter__(self) -> Iterator[Record]:
        return iter(self.records)

    def record(self, index: RecordRef) -> Record:
        """Record `index` (made alone when the whole list is not). Raises IndexError past the count."""
        i = self._index(index)
        if self._records is not None:
            return self._records[i]
        handle = self._enter()
        try:
            return self._load_record(handle, i)
        finally:
            self._leave()

    def record_bytes(self, record: RecordRef) -> bytes:
        """The record's table bytes (RECORD_BYTES of them), in plain form."""
        index = self._index(record)
        out = ctypes.create_string_buffer(RECORD_BYTES)
        handle = self._enter()
        try:
            self._check(self._lib.varnelo_archive_record_bytes(handle, index, out))
        finally:
            self._leave()
        return out.raw

    def find(self, maintype: TagLike, subtype: TagLike) -> Optional[Record]:
        """Returns the record that the reader's lookup opens for these tags, or None.

        Tags are bytes, or str encoded as UTF-8 (taken as it is: the tool's
        escapes such as ``\\x20`` are not decoded); shorter ones than 8
        (main type) and 16 (subtype) bytes get NUL bytes added, as the tool
        adds them. The lookup is the reader's: the first record in table order
        with both tags, or for a main type of ``b"VIDEZOR "`` the first with
        that main type. Raises ValueError for a tag that is too long.
        """
        main = padded_tag(maintype, MAINTYPE_BYTES, "the main type")
        sub = padded_tag(subtype, SUBTYPE_BYTES, "the subtype")
        index = ctypes.c_uint32()
        handle = self._enter()
        try:
            status = self._lib.varnelo_archive_find(handle, main, sub, ctypes.byref(index))
        finally:
            self._leave()
        if status == _codes.E_NOT_FOUND:
            return None
        self._check(status)
        return self.record(index.value)

    def file_name(self, record: RecordRef) -> str:
        """The file name that extract_all() gives the record (Record.name)."""
        return self.record(record).name

    def names(self) -> List[str]:
        """Every record's file name (Record.name), in table order, as zipfile's namelist()."""
        return [r.name for r in self.records]

    def _file_name(self, handle: int, index: int) -> str:
        """Record `index`'s file name from the library."""
        length = ctypes.c_size_t()
        size = 128
        while True:
            buffer = ctypes.create_string_buffer(size)
            status = self._lib.varnelo_archive_file_name(handle, index, buffer, size, ctypes.byref(length))
            if status == _codes.E_BUFFER and length.value + 1 > size:
                size = length.value + 1
                continue
            self._check(status)
            return buffer.raw[: length.value].decode("utf-8")

    # -- reading ---------------------------------------------------------------

    def _read(self, index: int, position: int, address: int, length: int, partial: bool) -> int:
        """Reads into memory at `address`; returns the count.

        When the system fails the read after some bytes arrived, returns
        their count if `partial` (the next read then raises), and raises
        ReadError (with ``count``) otherwise or when none arrived.
        """
        if position >= 1 << 64:
            return 0  # past any record's end (ctypes would cut it to 64 bits)
        count = ctypes.c_size_t()
        handle = self._enter()
        try:
            status = self._lib.varnelo_archive_read(handle, index, position, address, length, ctypes.byref(count))
        finally:
            self._leave()
        if status == _codes.OK:
            return count.value
        if status == _codes.E_READ and count.value > 0 and partial:
            return count.value
        sentence = _lib.strerror(status)
        where = "cannot read record %d at byte %d%s: %s" % (
            index,
            position,
            " of '%s'" % self.path if self.path is not None else "",
            sentence,
        )
        if status == _codes.E_READ:
            where += " (%d bytes arrived)" % count.value
            raise ReadError(where, count=count.value, status=status, sentence=sentence, path=self.path)
        raise class_for(status)(where, status=status, sentence=sentence, path=self.path)

    def readinto_at(self, record: RecordRef, position: int, buffer: Any) -> int:
        """Reads the record's bytes from `position` into `buffer`, with no copy.

        `buffer` is any writable bytes-like object. Returns the count: up to
        len(buffer), fewer at the end of what the record holds, 0 at or past
        it. Keeps no position, so threads may read one archive at once.
        When the system fails the read after some bytes arrived, returns
        their count (as pread does), and the next read raises ReadError.
        """
        index = self._index(record)
        position = _count(position, "position")
        with memoryview(buffer) as view:
            if view.readonly:
                raise TypeError("readinto needs a writable buffer")
            with view.cast("B") as flat:
                if flat.nbytes == 0:
                    return 0
                target = (ctypes.c_char * flat.nbytes).from_buffer(flat)
                try:
                    return self._read(index, position, ctypes.addressof(target), flat.nbytes, True)
                finally:
                    del target

    def read_at(self, record: RecordRef, position: int, size: int, partial: bool = False) -> bytes:
        """Returns up to `size` of the record's bytes from `position` on.

        Raises ReadError when the system fails the read, even after some
        bytes arrived, unless `partial` is true: then those are returned.
        """
        index = self._index(record)
        position = _count(position, "position")
        size = _count(size, "size")
        size = min(size, max(0, self.record(index).held - position))
        data, address = _lib.new_bytes(size)
        if size == 0:
            return data
        count = self._read(index, position, address, size, partial)
        return data if count == size else data[:count]

    def read(self, record: RecordRef) -> bytes:
        """Returns the record's data, all ``filelen`` bytes of it.

        `record` is a Record, its index or its file name (Record.name);
        every call that takes a record takes these three.

        Raises IncompleteItemError when the record cannot be read whole (its
        check is cut-short, outside or stored-short); the exception's
        ``data`` holds the bytes that can be read. Raises ReadError when the
        system fails the read.
        """
        rec = self.record(record)
        data = self.read_at(rec.index, 0, rec.held)
        if len(data) < rec.filelen:
            raise IncompleteItemError(
                "%s: its data ends after %d of %d bytes (%s)" % (rec, len(data), rec.filelen, rec.check),
                data=data,
                held=len(data),
                filelen=rec.filelen,
                index=rec.index,
                check=rec.check,
            )
        return data

    def open(self, record: RecordRef) -> "ItemFile":
        """Returns a seekable, read-only binary file over the record's data."""
        return ItemFile(self, self.record(record))

    def extract(self, record: RecordRef, path: Optional[PathLike] = None, force: bool = False) -> str:
        """Writes one record to the file ``Record.name`` in the folder `path`
        (the current one when None), as zipfile's extract() does, and
        returns the file's path.

        The rules are extract_all()'s for that one record: the folder is
        made (with its missing parents) when it is not there; a file of
        that name that is there already is an ExistingFileError, nothing
        written, unless `force` (replace it atomically). Raises FolderError
        as extract_all() does, and ExtractError when the item cannot be
        read whole or written (its ``failures`` holds the one Failure).
        """
        from ._extract import extract_records

        index = self._index(record)
        results = extract_records(self, "." if path is None else path, [index], force=force,
                                  hint="force=True replaces it")
        return results[0].path

    def extract_all(
        self,
        folder: Optional[PathLike] = None,
        force: bool = False,
        skip_existing: bool = False,
        patterns: Optional[Any] = None,
    ) -> List["Extracted"]:
        """Writes every record (or those that `patterns` pick) to its own
        file in `folder` (the current one when None), by the tool's rules.

        `patterns` is one shell pattern or a list of them (str or bytes),
        matched as ``varnelo extract-all IMAGE PATTERN...`` matches them: a
        record is picked when one matches its file name or its tags as
        ``Record.text`` shows them ("MAINTYPE SUBTYPE"); see varnelo._pattern.
        None or an empty list picks every record. Returns an Extracted for
        each record picked. Raises ValueError for both flags; NotFoundError
        naming the patterns that pick no record, FolderError or
        ExistingFileError, all before anything is written; ExtractError
        after the run when items failed. The rules are in varnelo._extract's
        description.
        """
        from ._extract import extract_all

        return extract_all(self, "." if folder is None else folder, force=force, skip_existing=skip_existing,
                           patterns=patterns)


class ItemFile(io.RawIOBase):
    """A record's data as a read-only, seekable binary file.

    Its size is the record's ``filelen``. Reads deliver what the container
    holds; a read that starts where the held bytes end but before
    ``filelen`` raises IncompleteItemError, so a copy of a record that the
    file cuts short fails instead of ending quietly. Not for several threads
    at once (each thread opens its own, or uses Archive.readinto_at).
    """

    def __init__(self, archive: Archive, record: Record) -> None:
        super().__init__()
        self._archive = archive
        self._record = record
        self._position = 0
        self.name = record.text

    @property
    def record(self) -> Record:
        """The record that this file reads."""
        return self._record

    @property
    def size(self) -> int:
        """The item's length (filelen)."""
        return self._record.filelen

    def readable(self) -> bool:
        self._checkClosed()
        return True

    def seekable(self) -> bool:
        self._checkClosed()
        return True

    def writable(self) -> bool:
        self._checkClosed()
        return False

    def tell(self) -> int:
        self._checkClosed()
        return self._position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Moves to `offset` from the start, the position or the end (filelen)."""
        self._checkClosed()
        offset = _lib.integer(offset, "the offset")
        if whence == io.SEEK_SET:
            base = 0
        elif whence == io.SEEK_CUR:
            base = self._position
        elif whence == io.SEEK_END:
            base = self._record.filelen
        else:
            raise ValueError("whence must be SEEK_SET, SEEK_CUR or SEEK_END, not %r" % (whence,))
        position = base + offset
        if position < 0:
            raise ValueError("a negative position (%d)" % position)
        self._position = position
        return position

    def _short(self) -> IncompleteItemError:
        """The error for a read where the held bytes end before filelen."""
        r = self._record
        return IncompleteItemError(
            "%s: its data ends after %d of %d bytes (%s)" % (r, r.held, r.filelen, r.check),
            data=b"",
            held=r.held,
            filelen=r.filelen,
            index=r.index,
            check=r.check,
        )

    def readinto(self, buffer: Any) -> int:  # type: ignore[override]
        """Fills `buffer` from the position on, with no copy; returns the count."""
        self._checkClosed()
        r = self._record
        if r.held <= self._position < r.filelen:
            with memoryview(buffer) as view:
                if view.nbytes == 0:
                    return 0
            raise self._short()
        count = self._archive.readinto_at(r.index, self._position, buffer)
        self._position += count
        return count

    def read(self, size: Optional[int] = -1) -> bytes:
        """Reads up to `size` bytes (all that are left for None or a negative size)."""
        self._checkClosed()
        r = self._record
        if size is not None:
            size = _lib.integer(size, "the size")
        if size is None or size < 0:
            size = max(0, r.filelen - self._position)
        if size == 0:
            return b""
        if r.held <= self._position < r.filelen:
            raise self._short()
        size = min(size, max(0, r.held - self._position))
        data = self._archive.read_at(r.index, self._position, size, partial=True)
        self._position += len(data)
        return data

    def readall(self) -> bytes:
        """Reads everything from the position to the end."""
        return self.read(-1)


def _open_path(path: Union[str, bytes, "os.PathLike[Any]"]) -> Archive:
    """Opens the container at `path` (its bytes, through os.fsencode)."""
    raw = os.fsencode(path)
    lib = _lib.library()
    handle = ctypes.c_void_p()
    detail = _lib.OpenDetail()
    if b"\0" in raw:
        raise ValueError("a path with a NUL byte")
    status = lib.varnelo_archive_open(raw, ctypes.byref(handle), ctypes.byref(detail))
    if status != _codes.OK:
        raise _failed(status, detail, _shown(raw), raw)
    try:
        return Archive(handle.value, raw, None)
    except BaseException:
        lib.varnelo_archive_close(handle.value)
        raise


def _open_memory(data: Any) -> Archive:
    """Opens the container in `data`'s buffer, held in place until close."""
    lib = _lib.library()
    held = _lib.HeldBuffer(data)
    handle = ctypes.c_void_p()
    detail = _lib.OpenDetail()
    try:
        status = lib.varnelo_archive_open_memory(held.address, held.size, ctypes.byref(handle), ctypes.byref(detail))
    except BaseException:
        held.release()
        raise
    if status != _codes.OK:
        held.release()
        raise _failed(status, detail, "the given bytes", None)
    try:
        return Archive(handle.value, None, held)
    except BaseException:
        lib.varnelo_archive_close(handle.value)
        held.release()
        raise


def _failed(status: int, detail: _lib.OpenDetail, shown: str, path: Optional[bytes]) -> Error:
    """The exception for a failed open."""
    numbers = OpenDetail(detail.filesize, detail.tableoffset, detail.tablebytes, detail.itemcount, detail.syserror)
    return open_error(status, _lib.strerror(status), numbers, shown, path, _lib.open_message(status, detail, shown))


def open(source: Source) -> Archive:  # noqa: A001 - shaped like zipfile/tarfile
    """Opens a container and returns its :class:`Archive`.

    `source` is a path (str, or an os.PathLike giving str or bytes) or the
    container's bytes (bytes, bytearray, memoryview or any other contiguous
    buffer, such as an mmap). Bytes are read in place, not copied: they are
    held (a bytearray cannot be resized, an mmap not closed) until the
    archive closes. A path in bytes is given through open_path().

    Raises CannotOpenError, NotRegularFileError (a FIFO, a device or a
    folder; refused at once, without waiting on it), a NotAContainerError
    subclass (TooShortError, NoSignatureError, TooManyItemsError,
    TableOutsideError), ReadError or OutOfMemoryError, each with the
    library's status and the open's detail; LibraryNotFoundError when the
    library cannot be loaded.
    """
    if isinstance(source, str) or isinstance(source, os.PathLike):
        return _open_path(source)
    if isinstance(source, (bytes, bytearray, memoryview)) or _is_buffer(source):
        return _open_memory(source)
    raise TypeError("a path or the container's bytes are needed, not %s" % type(source).__name__)


def open_path(path: Union[str, bytes, "os.PathLike[Any]"]) -> Archive:
    """Opens the container at `path`, which may also be bytes (a file name's bytes)."""
    return _open_path(path)


def _is_buffer(obj: Any) -> bool:
    """True when `obj` offers the buffer protocol."""
    try:
        memoryview(obj).release()
        return True
    except TypeError:
        return False
