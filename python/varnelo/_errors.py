"""The package's exceptions.

Every failure is raised as a subclass of :class:`Error`. Those that come from
a library call carry its status code (``status``), the library's sentence for
it (``sentence``) and, for a failed open, the numbers of ``detail`` (an
:class:`OpenDetail`); ``str()`` of the exception is a whole message in the
words the ``varnelo`` tool uses.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import _codes


class OpenDetail(NamedTuple):
    """Why an open failed, in numbers (0 where the reason has none)."""

    filesize: int  #: bytes the file holds (too short, table outside)
    tableoffset: int  #: the header's item table offset
    tablebytes: int  #: item count x the record size (1024)
    itemcount: int  #: the header's item count
    syserror: int  #: the system's error number (cannot open, read), else 0


class Error(Exception):
    """The base of every exception the package raises.

    Attributes: ``status`` (the library's status code, or None when the
    failure is the package's own), ``sentence`` (the library's English
    sentence for the status, or None), ``detail`` (an :class:`OpenDetail`
    for a failed open, else None) and ``path`` (the container's path, or
    None).
    """

    status: Optional[int]
    sentence: Optional[str]
    detail: Optional[OpenDetail]
    path: Optional[str]

    def __init__(
        self,
        message: str,
        status: Optional[int] = None,
        sentence: Optional[str] = None,
        detail: Optional[OpenDetail] = None,
        path: Optional[str] = None,
    ) -> None:
        super().__init__(message)
        self.status = status
        self.sentence = sentence
        self.detail = detail
        self.path = path

    @property
    def errno(self) -> Optional[int]:
        """The system's error number behind the failure, or None."""
        if self.detail is not None and self.detail.syserror:
            return self.detail.syserror
        return None


class LibraryNotFoundError(Error):
    """The archive library cannot be loaded. ``tried`` lists (place, reason)."""

    tried: List[Tuple[str, str]]

    def __init__(self, tried: Sequence[Tuple[str, str]], why: Optional[str] = None) -> None:
        lines = ["cannot load the varnelo archive library" + (" (%s)" % why if why else "") + "; tried:"]
        lines += ["  %s: %s" % (place, reason) for place, reason in tried]
        lines.append("set VARNELO_LIBRARY to the path of libvarnelo-archive.so.1")
        super().__init__("\n".join(lines))
        self.tried = list(tried)


class ArgumentError(Error, ValueError):
    """The library refused an argument (a null or empty one)."""


class OutOfRangeError(Error, IndexError):
    """A record index past the item count, or a range whose end wraps."""


class FieldOverflowError(OutOfRangeError, OverflowError):
    """A number that does not fit the C field that takes it to the library
    (negative, or past 2^32 - 1 for a record index or an alignment, past
    2^64 - 1 for an offset); nothing was passed on. Not a library status:
    ``status`` is None."""


class CannotOpenError(Error):
    """The file cannot be opened; ``errno`` holds the system's reason."""


class NotRegularFileError(Error):
    """The path names a folder, a FIFO, a device or the like."""


class NotAContainerError(Error):
    """The file is no image container; a subclass says why."""


class TooShortError(NotAContainerError):
    """Fewer bytes than a header (``detail.filesize`` holds how many)."""


class NoSignatureError(NotAContainerError):
    """No signature, plain or enciphered."""


class TooManyItemsError(NotAContainerError):
    """An item count too large (``detail.itemcount``, ``detail.tablebytes``)."""


class TableOutsideError(NotAContainerError):
    """The item table does not fit in the file (``detail`` has the figures)."""


class ReadError(Error):
    """The system failed a read, or the file shrank below what it held.

    ``count`` is the number of bytes that did arrive.
    """

    count: int

    def __init__(self, message: str, count: int = 0, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.count = count


class OutOfMemoryError(Error, MemoryError):
    """The library cannot get memory."""


class NotFoundError(Error, LookupError):
    """No record has these tags or this file name, or a pattern picks none."""


class BufferTooSmallError(Error):
    """A buffer given to the library is too small."""


class IncompleteItemError(Error):
    """A record's data cannot be read whole: the file or its storelen ends first.

    ``data`` holds the bytes that can be read (all of them, when the error
    comes from :meth:`Archive.read`; empty from a file object, which has
    delivered them already), ``held`` their number, ``filelen`` the item's
    length, ``index`` the record and ``check`` its :class:`Check`.
    """

    def __init__(self, message: str, data: bytes, held: int, filelen: int, index: int, check: Any) -> None:
        super().__init__(message)
        self.data = data
        self.held = held
        self.filelen = filelen
        self.index = index
        self.check = check


class ExtractError(Error):
    """extract_all() could not write everything.

    ``failures`` lists a :class:`Failure` for each item that failed (the
    message is the first one's), ``results`` the items written or skipped
    before the run ended.
    """

    def __init__(self, message: str, failures: Sequence["Failure"] = (), results: Sequence[Any] = ()) -> None:
        super().__init__(message)
        self.failures = list(failures)
        self.results = list(results)


class FolderError(ExtractError):
    """The output folder is missing, no folder, or cannot be written into."""


class ExistingFileError(ExtractError):
    """A name that extract_all() would write is there already; nothing was written."""


class Failure(NamedTuple):
    """One item that extract_all() could not write."""

    index: int  #: the record
    name: str  #: its file name
    reason: str  #: why, as the message words it
    error: Optional[BaseException]  #: the exception behind it, if any


# The exception class for each status, by the status's name in the header.
_CLASS_BY_NAME: Dict[str, type] = {
    "E_ARGUMENT": ArgumentError,
    "E_RANGE": OutOfRangeError,
    "E_CANNOT_OPEN": CannotOpenError,
    "E_NOT_REGULAR": NotRegularFileError,
    "E_TOO_SHORT": TooShortError,
    "E_NO_SIGNATURE": NoSignatureError,
    "E_TOO_MANY_ITEMS": TooManyItemsError,
    "E_TABLE_OUTSIDE": TableOutsideError,
    "E_READ": ReadError,
    "E_NO_MEMORY": OutOfMemoryError,
    "E_NOT_FOUND": NotFoundError,
    "E_BUFFER": BufferTooSmallError,
}
_CLASSES = {_codes.STATUSES[name]: cls for name, cls in _CLASS_BY_NAME.items()}


def class_for(status: int) -> type:
    """The exception class for a library status (Error for one without its own)."""
    return _CLASSES.get(status, Error)


def _file_kind(path: Optional[bytes]) -> str:
    """What a path that is not a regular file is, as a short phrase."""
    import stat

    if path is None:
        return ""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return ""
    kinds = (
        (stat.S_ISDIR, "a folder"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISSOCK, "a socket"),
    )
    for test, name in kinds:
        if test(mode):
            return " (%s)" % name
    return ""


def open_error(
    status: int, sentence: str, detail: OpenDetail, shown: str, path: Optional[bytes], worded: str
) -> Error:
    """The exception for a failed open of `shown` (a quoted path or a phrase).

    `worded` is the archive library's sentence for the failure (as the tool
    prints it: "'fw.img' is not an image container: it is too short for a
    header (40 bytes; a header is 80)"); the message is that sentence, with
    the kind of file added for one that is not regular. The package words
    only a read that failed and a status the library gives no sentence of
    its own for an open.
    """
    cls = class_for(status)
    if status == _codes.E_NOT_REGULAR:
        message = worded + _file_kind(path)
    elif status in _LIBRARY_WORDED or (status == _codes.E_CANNOT_OPEN and detail.syserror):
        message = worded
    elif status == _codes.E_CANNOT_OPEN:
        message = "cannot open %s: %s" % (shown, sentence)
    elif status == _codes.E_READ and detail.syserror:
        message = "cannot read %s: %s" % (shown, os.strerror(detail.syserror))
    else:
        message = "cannot read %s: %s" % (shown, sentence)
    shown_path = os.fsdecode(path) if path is not None else None
    return cls(message, status=status, sentence=sentence, detail=detail, path=shown_path)


# The failed opens whose message is the library's sentence as it is.
_LIBRARY_WORDED = frozenset(
    (_codes.E_TOO_SHORT, _codes.E_NO_SIGNATURE, _codes.E_TOO_MANY_ITEMS, _codes.E_TABLE_OUTSIDE, _codes.E_NO_MEMORY)
)


__all__ = [
    "OpenDetail",
    "Error",
    "LibraryNotFoundError",
    "ArgumentError",
    "OutOfRangeError",
    "FieldOverflowError",
    "CannotOpenError",
    "NotRegularFileError",
    "NotAContainerError",
    "TooShortError",
    "NoSignatureError",
    "TooManyItemsError",
    "TableOutsideError",
    "ReadError",
    "OutOfMemoryError",
    "NotFoundError",
    "BufferTooSmallError",
    "IncompleteItemError",
    "ExtractError",
    "FolderError",
    "ExistingFileError",
    "Failure",
]
