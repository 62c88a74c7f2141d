"""Read image container files through the varnelo archive library.

Shaped like the standard library's zipfile and tarfile::

    import varnelo

    with varnelo.open("sample.img") as archive:
        for record in archive.records:
            print(record.index, record.text, record.filelen, record.check)
        notes = archive.find(b"NOTES", b"readme")
        data = archive.read(notes)
        print(archive.names())               # the file names, as zipfile's namelist()
        archive.extract("NOTES.readme", "out")
        archive.extract_all("out", patterns=["MEDIA *"], skip_existing=True)

The package is pure Python over ctypes; the library (libvarnelo-archive.so.1)
is found as varnelo._lib describes: VARNELO_LIBRARY, the SDK's lib folder,
then the system's loader path. Linux only.
"""

from __future__ import annotations

from ._archive import Archive, Check, ItemFile, Record, open, open_path
from ._errors import (
    ArgumentError,
    BufferTooSmallError,
    CannotOpenError,
    Error,
    ExistingFileError,
    ExtractError,
    Failure,
    FieldOverflowError,
    FolderError,
    IncompleteItemError,
    LibraryNotFoundError,
    NoSignatureError,
    NotAContainerError,
    NotFoundError,
    NotRegularFileError,
    OpenDetail,
    OutOfMemoryError,
    OutOfRangeError,
    ReadError,
    TableOutsideError,
    TooManyItemsError,
    TooShortError,
)
from ._corpus import CorpusError, DatabaseError, scan
from ._extract import Extracted
from ._text import quoted_tag, tag_text

# The writer, in a module of its own.
from .writer import LimitError, SourceError, TargetExistsError, WriteError, WriteResult, Writer, pack
from ._edit import EditResult, UnreachableRecordWarning, add, remove, rename

__version__ = "1.3.0"


def __getattr__(name: str) -> object:
    # varnelo.index is a module that is called as a function; it is imported
    # on first use, so that `python -m varnelo.index` finds it not imported yet.
    if name == "index":
        import importlib

        return importlib.import_module(__name__ + ".index")
    raise AttributeError("module 'varnelo' has no attribute %r" % name)


def library_version() -> str:
    """The loaded archive library's version, "MAJOR.MINOR.PATCH"."""
    from . import _lib

    return _lib.library().varnelo_archive_version().decode("ascii", "replace")


def extract_all(
    source: object, folder: object = None, force: bool = False, skip_existing: bool = False, patterns: object = None
) -> list:
    """Opens `source` (a path or bytes), extracts every record (or those that
    `patterns` pick) into `folder` as Archive.extract_all() does, closes it."""
    with open(source) as archive:  # type: ignore[arg-type]
        return archive.extract_all(folder, force=force, skip_existing=skip_existing,  # type: ignore[arg-type]
                                   patterns=patterns)


__all__ = [
    "Archive",
    "ArgumentError",
    "BufferTooSmallError",
    "CannotOpenError",
    "CorpusError",
    "DatabaseError",
    "Check",
    "Error",
    "ExistingFileError",
    "Extracted",
    "ExtractError",
    "Failure",
    "FieldOverflowError",
    "FolderError",
    "IncompleteItemError",
    "ItemFile",
    "LibraryNotFoundError",
    "LimitError",
    "NoSignatureError",
    "NotAContainerError",
    "NotFoundError",
    "NotRegularFileError",
    "OpenDetail",
    "OutOfMemoryError",
    "OutOfRangeError",
    "ReadError",
    "Record",
    "TableOutsideError",
    "TooManyItemsError",
    "TooShortError",
    "SourceError",
    "TargetExistsError",
    "WriteError",
    "WriteResult",
    "Writer",
    "EditResult",
    "UnreachableRecordWarning",
    "add",
    "extract_all",
    "index",
    "library_version",
    "open",
    "open_path",
    "pack",
    "quoted_tag",
    "remove",
    "rename",
    "scan",
    "tag_text",
]
