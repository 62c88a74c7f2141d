"""Editing a container's records: :func:`add`, :func:`remove` and :func:`rename`.

Each makes one edit of the item table through the archive library's
``varnelo_writer_edit``, with the rules of ``varnelo add``, ``remove`` and
``rename`` (and the same bytes out): every other record keeps its bytes and
reads as before. Without ``output`` the container itself is changed: the new
one is written beside it and renamed over it, whole, once it is closed; with
``output`` it goes to that path, an existing file replaced only with
``replace=True``. A failure leaves both as they were::

    import varnelo

    varnelo.add("fw.img", b"NOTES", b"readme", b"hello\\n")
    varnelo.rename("fw.img", (b"NOTES", b"readme"), b"NOTES", b"license")
    varnelo.remove("fw.img", 0, output="smaller.img")

A record is named by its index or by ``(maintype, subtype)`` (the reader's
lookup: the first record with them). Tags are bytes, or str encoded as
UTF-8, NUL-padded to 8 and 16 bytes. An add or rename whose tags another
record has warns with :class:`UnreachableRecordWarning`, saying which record
a lookup by them finds.
"""

from __future__ import annotations

import ctypes
import os
import warnings
from typing import Any, NamedTuple, Optional, Tuple, Union

from . import _codes, _lib
from ._archive import open_path
from ._errors import NotFoundError, OutOfRangeError
from ._format import MAINTYPE_BYTES, SUBTYPE_BYTES
from ._text import TagLike, padded_tag, quoted_tag
from .writer import PathLike, WriteError, _CLASSES, _Item, _bytes_like, _path_bytes, _writer_lib

RecordName = Union[int, Tuple[TagLike, TagLike]]


class _Edit(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("kind", ctypes.c_uint32),
        ("index", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
        ("maintype", ctypes.c_char * MAINTYPE_BYTES),
        ("subtype", ctypes.c_char * SUBTYPE_BYTES),
        ("data", _Item),
    ]


class _EditResult(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("index", ctypes.c_uint32),
        ("found", ctypes.c_uint32),
        ("shadowed", ctypes.c_uint32),
        ("offset", ctypes.c_uint64),
        ("size_added", ctypes.c_uint64),
        ("moved", ctypes.c_uint64),
        ("movedcount", ctypes.c_uint32),
        ("itemcount", ctypes.c_uint32),
        ("filesize", ctypes.c_uint64),
    ]


class UnreachableRecordWarning(UserWarning):
    """A record that its tags cannot reach: a lookup by them finds another."""


class EditResult(NamedTuple):
    """What an edit did."""

    index: int  #: the record added, removed or renamed
    found: Optional[int]  #: add, rename: the record a lookup of its tags finds (``index`` when reachable)
    shadowed: Optional[int]  #: rename: the record that such a lookup found before and no longer does
    offset: int  #: add: where its data went
    moved: int  #: add: the bytes the records after the table moved by (0: none moved)
    itemcount: int  #: records in the new container
    filesize: int  #: its bytes


def _bind(lib: ctypes.CDLL) -> ctypes.CDLL:
    function = lib.varnelo_writer_edit
    function.restype = ctypes.c_int32
    function.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(_Edit), ctypes.POINTER(_EditResult)]
    return lib


def _error(lib: ctypes.CDLL, handle: ctypes.c_void_p, status: int, fallback: str) -> WriteError:
    sentence = lib.varnelo_archive_strerror(status).decode("ascii", "replace")
    text = lib.varnelo_writer_message(handle) if handle else b""
    message = (text or b"").decode("utf-8", "replace")
    return _CLASSES.get(status, WriteError)(message or "%s: %s" % (fallback, sentence), status=status, sentence=sentence)


def _tags_text(archive: Any, index: int) -> str:
    record = archive.record(index)
    return "%s %s" % (quoted_tag(record.maintype), quoted_tag(record.subtype))


def _edit(
    image: PathLike,
    kind: int,
    which: Optional[RecordName],
    tags: Optional[Tuple[TagLike, TagLike]],
    data: Any,
    output: Optional[PathLike],
    replace: bool,
) -> EditResult:
    edit = _Edit()
    edit.size = ctypes.sizeof(_Edit)
    edit.kind = kind
    new = ""
    if tags is not None:
        main = padded_tag(tags[0], MAINTYPE_BYTES, "the main type")
        sub = padded_tag(tags[1], SUBTYPE_BYTES, "the subtype")
        ctypes.memmove(ctypes.addressof(edit) + _Edit.maintype.offset, main, MAINTYPE_BYTES)
        ctypes.memmove(ctypes.addressof(edit) + _Edit.subtype.offset, sub, SUBTYPE_BYTES)
        new = "%s %s" % (quoted_tag(main), quoted_tag(sub))
    keep: Any = None
    if kind == _codes.EDIT_ADD:
        if isinstance(data, str):
            raise TypeError("the data is a str: give bytes-like data, or name a file with an os.PathLike")
        if isinstance(data, os.PathLike):
            keep = _path_bytes(data)
            edit.data.source = _codes.SOURCE_FILE
            edit.data.path = keep
        else:
            raw = _bytes_like(data, "the data")
            keep = ctypes.create_string_buffer(raw, max(1, len(raw)))
            edit.data.source = _codes.SOURCE_MEMORY
            edit.data.data = ctypes.cast(keep, ctypes.c_void_p)
            edit.data.size = len(raw)
    target = _path_bytes(output if output is not None else image)
    lib = _bind(_writer_lib())
    archive = open_path(image)
    writer = ctypes.c_void_p()
    try:
        if kind != _codes.EDIT_ADD:
            if isinstance(which, tuple):
                record = archive.find(which[0], which[1])
                if record is None:
                    raise NotFoundError(
                        "%r has no item %s %s" % (os.fsdecode(image), quoted_tag(padded_tag(which[0], MAINTYPE_BYTES,
                                                  "the main type")), quoted_tag(padded_tag(which[1], SUBTYPE_BYTES,
                                                  "the subtype"))),
                        status=_codes.STATUSES["E_NOT_FOUND"],
                    )
                edit.index = record.index
            else:
                index = _lib.integer(which, "the record's index")
                if not 0 <= index < archive.itemcount:
                    raise OutOfRangeError(
                        "%r has no record %d (it has %d)" % (os.fsdecode(image), index, archive.itemcount),
                        status=_codes.STATUSES["E_RANGE"],
                    )
                edit.index = index
        try:
            same = os.path.samefile(target, _path_bytes(image))
        except OSError:
            same = False
        flags = _codes.WRITE_ENCIPHERED if archive.enciphered else _codes.WRITE_PLAIN
        if replace or same:
            flags |= _codes.WRITE_REPLACE
        if same:
            flags |= _codes.WRITE_DEFER_PUBLISH
        status = lib.varnelo_writer_create(target, flags, ctypes.byref(writer))
        if status != _codes.OK:
            writer = ctypes.c_void_p()
            raise _error(lib, writer, status, "cannot write %r" % (os.fsdecode(target),))
        result = _EditResult()
        result.size = ctypes.sizeof(_EditResult)
        handle = archive._enter()
        try:
            status = lib.varnelo_writer_edit(writer, handle, ctypes.byref(edit), ctypes.byref(result))
            if status == _codes.OK:
                status = lib.varnelo_writer_finish(writer)
        finally:
            archive._leave()
        if status != _codes.OK:
            raise _error(lib, writer, status, "cannot edit %r" % (os.fsdecode(image),))
        found = None if result.found == _codes.EDIT_NONE else result.found
        shadowed = None if result.shadowed == _codes.EDIT_NONE else result.shadowed
        if tags is not None:
            if found is not None and found != result.index:
                warnings.warn(
                    UnreachableRecordWarning(
                        "record %d (%s) is reachable only by its index: a lookup of its tags finds record %d (%s)"
                        % (result.index, new, found, _tags_text(archive, found))
                    ),
                    stacklevel=3,
                )
            if shadowed is not None:
                warnings.warn(
                    UnreachableRecordWarning(
                        "record %d (%s) is the one a lookup of its tags finds: record %d (%s), which it found "
                        "before, is now reachable only by its index" % (result.index, new, shadowed,
                                                                        _tags_text(archive, shadowed))
                    ),
                    stacklevel=3,
                )
        if same:
            archive.close()
            status = lib.varnelo_writer_publish(writer)
            if status != _codes.OK:
                raise _error(lib, writer, status, "cannot write %r" % (os.fsdecode(target),))
        return EditResult(result.index, found, shadowed, result.offset, result.moved, result.itemcount,
                          result.filesize)
    finally:
        if writer:
            lib.varnelo_writer_free(writer)
        archive.close()
        del keep


def add(
    image: PathLike,
    maintype: TagLike,
    subtype: TagLike,
    data: Any,
    output: Optional[PathLike] = None,
    *,
    replace: bool = False,
) -> EditResult:
    """Adds a record with these tags at the end of the table; ``data`` is
    bytes-like or an ``os.PathLike`` naming a file (a str is refused with
    TypeError). Its data goes after the last item's; when the table's growth
    reaches item bytes, everything after the table moves up by 1024 rounded
    up to the grain of the offsets. Raises LimitError (nothing written) when
    another record would read otherwise, TargetExistsError for an existing
    ``output`` without ``replace``, and the open's errors for ``image``."""
    return _edit(image, _codes.EDIT_ADD, None, (maintype, subtype), data, output, replace)


def remove(image: PathLike, which: RecordName, output: Optional[PathLike] = None, *, replace: bool = False) -> EditResult:
    """Takes record ``which`` (an index, or ``(maintype, subtype)``) out of
    the table; its data stays as bytes no record claims, nothing moves.
    Raises NotFoundError for tags that no record has, OutOfRangeError for an
    index past the count."""
    return _edit(image, _codes.EDIT_REMOVE, which, None, None, output, replace)


def rename(
    image: PathLike,
    which: RecordName,
    maintype: TagLike,
    subtype: TagLike,
    output: Optional[PathLike] = None,
    *,
    replace: bool = False,
) -> EditResult:
    """Gives record ``which`` (an index, or ``(maintype, subtype)``) new
    tags; nothing else changes."""
    return _edit(image, _codes.EDIT_RENAME, which, (maintype, subtype), None, output, replace)
