"""The corpus index: every file under some paths, container or not, as rows.

scan() walks the paths and yields one row per file looked at; index() writes
those rows to an SQLite database whose schema is tools/index/schema.sql (a
copy beside this module in an installed package), the same database that
``varnelo index`` writes, kept up to date by later runs. index() reads the
containers in threads on this machine, or on the workers of a Dask
distributed cluster (``client=``); a single writer, in the calling thread,
owns the database.

The walk: a regular file given is looked at whatever it is; a folder is
walked, its entries sorted by their names' bytes, depth first. Links met
while walking are skipped unless ``follow``; then a folder already on the
walk's stack is not entered again. A FIFO, socket or device gets a row with
the status "not a regular file" and is never opened. A path given that does
not exist, or a folder that cannot be listed, is an error (see ``onerror``);
the run goes on.
"""

from __future__ import annotations

import contextlib
import ctypes
import hashlib
import os
import queue
import re
import sqlite3
import stat
import threading
import time
from typing import Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _codes, _lib
from ._archive import Archive
from ._errors import Error
from ._text import tag_text


@contextlib.contextmanager
def _transaction(connection: sqlite3.Connection) -> Iterator[None]:
    """BEGIN IMMEDIATE ... COMMIT around the block; a ROLLBACK when the
    block (or the commit) raises, the exception passed on."""
    connection.execute("BEGIN IMMEDIATE")
    try:
        yield
        connection.execute("COMMIT")
    except BaseException:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        raise

PathArg = Union[str, bytes, "os.PathLike[Any]"]
Row = Dict[str, Any]

#: The status of a file that is no regular file (never opened).
NOT_REGULAR = "not a regular file"

# Bytes read at a time, per reader, into a buffer it keeps.
_PIECE = 1 << 20

_CHECKS = {"complete", "cut-short", "outside", "stored-short"}


class CorpusError(Error):
    """A run that could not do everything it was asked.

    Raised at the end of scan() and index() (everything that could be done
    is done, and index() has written it) when a path given did not exist or
    a folder could not be listed, and no ``onerror`` was given. ``errors``
    holds the OSErrors (``filename`` is the path as shown); ``counts`` the
    counts index() would have returned (None from scan()).
    """

    def __init__(self, errors: List[OSError], counts: Optional[Dict[str, int]]) -> None:
        lines = ["'%s': %s" % (e.filename, e.strerror) for e in errors]
        super().__init__("; ".join(lines))
        self.errors = errors
        self.counts = counts


class DatabaseError(Error):
    """The database cannot be used: not one of ours, newer than this
    package, or SQLite refused it (disk full among them). The message names
    the database as the tool does: "'DB': why"."""


# -- the schema ----------------------------------------------------------------


def _schema_path() -> str:
    """The schema file: beside this module when the package was built or
    installed, else the source tree's tools/index/schema.sql."""
    here = os.path.dirname(os.path.abspath(__file__))
    beside = os.path.join(here, "schema.sql")
    if os.path.exists(beside):
        return beside
    return os.path.join(os.path.dirname(os.path.dirname(here)), "tools", "index", "schema.sql")


_schema: Optional[Tuple[str, int]] = None


def schema() -> Tuple[str, int]:
    """The schema's statements and its version (its PRAGMA user_version).
    Raises DatabaseError when the file cannot be read."""
    global _schema
    if _schema is None:
        path = _schema_path()
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError as error:
            raise DatabaseError("the index schema '%s' cannot be read: %s" % (path, error.strerror)) from None
        found = re.search(r"^PRAGMA user_version = (\d+);", text, re.M)
        if found is None:
            raise DatabaseError("the index schema '%s' sets no user_version" % path)
        _schema = (text, int(found.group(1)))
    return _schema


# Steps that bring a database of an older schema version to the next one:
# version -> statements. Version 1 is the first; none are older.
_UPGRADES: Dict[int, str] = {}


# -- paths and times -------------------------------------------------------------


def absolute(path: PathArg) -> bytes:
    """`path`'s bytes made absolute and lexically normal (os.path.abspath)."""
    raw = os.fsencode(path)
    if not raw:
        raise ValueError("an empty path")
    if b"\0" in raw:
        raise ValueError("a path with a NUL byte")
    return os.path.abspath(raw)


def path_text(raw: bytes) -> str:
    """A path's bytes as text: valid UTF-8 as it is, each byte of an invalid
    sequence as \\xNN."""
    return raw.decode("utf-8", "backslashreplace")


def _civil(days: int) -> Tuple[int, int, int]:
    """The proleptic Gregorian date `days` after 1970-01-01."""
    z = days + 719468
    era = (z if z >= 0 else z - 146096) // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = mp + 3 if mp < 10 else mp - 9
    return yoe + era * 400 + (month <= 2), month, day


def time_text(ns: int, digits: bool = True) -> str:
    """UTC time `ns` nanoseconds after 1970 as 'YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ'
    (without the fraction when not `digits`)."""
    seconds, fraction = divmod(ns, 10**9)
    days, second = divmod(seconds, 86400)
    year, month, day = _civil(days)
    text = "%04d-%02d-%02dT%02d:%02d:%02d" % (year, month, day, second // 3600, second // 60 % 60, second % 60)
    return text + (".%09dZ" % fraction if digits else "Z")


# -- one file --------------------------------------------------------------------


def _not_container_forms() -> List[str]:
    """The reasons of a file that is no container, their numbers as '#'."""
    forms = []
    for status in (_codes.E_TOO_SHORT, _codes.E_NO_SIGNATURE, _codes.E_TOO_MANY_ITEMS, _codes.E_TABLE_OUTSIDE):
        detail = _lib.OpenDetail(filesize=7, tableoffset=7, tablebytes=7, itemcount=7)
        forms.append(re.sub(r"\d+", "#", _lib.open_message(status, detail, None)))
    return forms


_forms: Optional[List[str]] = None


def settled(status: str) -> bool:
    """True when a row of this status needs no new look while its file is
    unchanged: an 'ok' container, a non-regular file, or a file that is no
    container; False for a file that could not be opened or read."""
    global _forms
    if status in ("ok", NOT_REGULAR):
        return True
    if _forms is None:
        _forms = _not_container_forms()
    return re.sub(r"\d+", "#", status) in _forms


def _digest_file(raw: bytes, buffer: bytearray) -> Tuple[Optional[str], int, Optional[str]]:
    """The SHA-256 of the whole file at `raw`, the bytes hashed, and why it
    could not be read (None when it was)."""
    try:
        fd = os.open(raw, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        return None, 0, error.strerror or str(error)
    sha = hashlib.sha256()
    count = 0
    with memoryview(buffer) as view:
        try:
            with open(fd, "rb", buffering=0, closefd=True) as f:
                while True:
                    n = f.readinto(view)
                    if not n:
                        break
                    sha.update(view[:n])
                    count += n
        except OSError as error:
            return None, count, error.strerror or str(error)
    return sha.hexdigest(), count, None


class _Failure(ctypes.Structure):
    """VarneloFailure: why a read failed."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("status", ctypes.c_int32),
        ("syserror", ctypes.c_int32),
        ("reserved", ctypes.c_uint32),
        ("position", ctypes.c_uint64),
        ("message", ctypes.c_char * 256),
    ]


_read_ex: Any = None


def _reader() -> Any:
    """varnelo_archive_read_ex, its prototype set."""
    global _read_ex
    if _read_ex is None:
        function = _lib.library().varnelo_archive_read_ex
        function.restype = ctypes.c_int32
        function.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t,
                             ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(_Failure)]
        _read_ex = function
    return _read_ex


def _open(raw: bytes, data: Optional[Any]) -> Tuple[Optional[Archive], str, bool]:
    """Opens the container at `raw` (from `data` when given). Returns it
    and 'ok'; or None, the library's reason, and whether the file is no
    container (as opposed to one that could not be opened or read)."""
    lib = _lib.library()
    handle = ctypes.c_void_p()
    detail = _lib.OpenDetail()
    held = None
    if data is None:
        status = lib.varnelo_archive_open(raw, ctypes.byref(handle), ctypes.byref(detail))
    else:
        held = _lib.HeldBuffer(data)
        status = lib.varnelo_archive_open_memory(held.address, held.size, ctypes.byref(handle), ctypes.byref(detail))
    if status != _codes.OK:
        if held is not None:
            held.release()
        if status == _codes.E_NOT_REGULAR:
            return None, NOT_REGULAR, True
        settled = status in (_codes.E_TOO_SHORT, _codes.E_NO_SIGNATURE, _codes.E_TOO_MANY_ITEMS,
                             _codes.E_TABLE_OUTSIDE)
        return None, _lib.open_message(status, detail, None), settled
    try:
        return Archive(handle.value, None if data is not None else raw, held), "ok", True
    except BaseException:
        lib.varnelo_archive_close(handle.value)
        if held is not None:
            held.release()
        raise


def _tag_text(raw: bytes) -> str:
    """tag_text(raw), remembered: a corpus repeats its tags."""
    text = _tag_texts.get(raw)
    if text is None:
        if len(_tag_texts) >= 4096:
            _tag_texts.clear()
        text = _tag_texts[raw] = tag_text(raw)
    return text


_tag_texts: Dict[bytes, str] = {}


def _records(archive: Archive, sha256: bool, buffer: bytearray) -> Tuple[List[tuple], int, Optional[str]]:
    """The record rows of an open container (tuples of _RECORD_COLUMNS),
    the bytes hashed, and why a record's bytes could not be read (its
    digest is then None)."""
    rows = []
    seen: Dict[bytes, int] = {}
    hashed = 0
    trouble = None
    read = _reader() if sha256 else None
    address = ctypes.addressof((ctypes.c_char * len(buffer)).from_buffer(buffer)) if sha256 else 0
    for r in archive.records:
        maintype, subtype = r.raw_maintype, r.raw_subtype
        tags = maintype + subtype
        occurrence = seen.get(tags, 0)
        seen[tags] = occurrence + 1
        digest = None
        check = r.check
        if read is not None and check == "complete":
            sha = hashlib.sha256()
            position = 0
            count = ctypes.c_size_t()
            failure = _Failure(size=ctypes.sizeof(_Failure))
            handle = archive._enter()
            try:
                with memoryview(buffer) as view:
                    while position < r.filelen:
                        status = read(handle, r.index, position, address, len(buffer), ctypes.byref(count),
                                      ctypes.byref(failure))
                        if status != _codes.OK or count.value == 0:
                            if trouble is None:
                                why = failure.message.decode("utf-8", "replace") or _lib.strerror(status)
                                trouble = "cannot read record %d ('%s'): %s" % (r.index, r.name, why)
                            break
                        sha.update(view[:count.value])
                        position += count.value
                        hashed += count.value
            finally:
                archive._leave()
            if position == r.filelen:
                digest = sha.hexdigest()
        rows.append((r.index, _tag_text(maintype), _tag_text(subtype), maintype, subtype, r.name, r.filelen,
                     r.storelen, r.offset, check.value, r.held, 1 if r.found == r.index else 0, r.found,
                     occurrence, digest))
    return rows, hashed, trouble


# A file's row as the workers hand it to the writer: the containers
# columns (_CONTAINER_COLUMNS), its records (tuples of _RECORD_COLUMNS), the
# bytes hashed for it, and the trouble to tell (None when there is none).
Scanned = Tuple[tuple, List[tuple], int, Optional[str]]


def scan_tuples(raw: bytes, size: int, mtime_ns: int, regular: bool, sha256: bool, file_digest: bool,
                data: Optional[Any] = None, buffer: Optional[bytearray] = None) -> Scanned:
    """The row of the file at `raw` (absolute bytes) of this size and time,
    as tuples ready for the database, with the bytes hashed for it and the
    trouble to tell: why it could not be opened or read, or why a digest
    could not be taken. A file that is not `regular` is not opened; `data`,
    when given, holds the file's bytes, which are read instead of the file.

    A row with a digest missing for a read that failed has ``sha256`` 0, so
    that a later run asking for digests reads it again."""
    head = (path_text(raw), raw.hex(), size, mtime_ns, time_text(mtime_ns))
    if not regular:
        return head + (None, None, None, None, NOT_REGULAR, 1 if sha256 else 0), [], 0, None
    if buffer is None:
        buffer = bytearray(_PIECE)
    hashed = 0
    trouble = None
    file_sha256 = None
    if file_digest:
        if data is None:
            file_sha256, hashed, trouble = _digest_file(raw, buffer)
        else:
            file_sha256 = hashlib.sha256(data).hexdigest()
            hashed = len(data)
    archive, status, settled_ = _open(raw, data)
    if archive is None:
        if not settled_ and trouble is None:
            trouble = status
        return head + (file_sha256, None, None, None, status, 1 if sha256 else 0), [], hashed, trouble
    with archive:
        form = "enciphered" if archive.enciphered else "plain"
        itemcount, tableoffset = archive.itemcount, archive.itemoffset
        records, more, failed = _records(archive, sha256, buffer)
    if failed is not None:
        trouble = trouble or failed
    done = 1 if sha256 and failed is None else 0
    return head + (file_sha256, form, itemcount, tableoffset, "ok", done), records, hashed + more, trouble


def row_of(container: tuple, records: List[tuple]) -> Row:
    """The dict of a row in scan_tuples()'s form."""
    row = dict(zip(_CONTAINER_COLUMNS, container))
    row["records"] = [dict(zip(_RECORD_COLUMNS, r)) for r in records]
    return row


def scan_file(raw: bytes, size: int, mtime_ns: int, regular: bool, sha256: bool, file_digest: bool,
              data: Optional[Any] = None, buffer: Optional[bytearray] = None) -> Tuple[Row, int, Optional[str]]:
    """scan_tuples()'s row as a dict (records a list of dicts), the bytes
    hashed and the trouble to tell."""
    container, records, hashed, trouble = scan_tuples(raw, size, mtime_ns, regular, sha256, file_digest, data,
                                                      buffer)
    return row_of(container, records), hashed, trouble


# -- the walk --------------------------------------------------------------------


class Found(NamedTuple):
    """A file that the walk looked at."""

    path: bytes  #: absolute
    size: int
    mtime_ns: int
    regular: bool


class Walk:
    """The walk over the paths given: iterate it for the files found.

    Afterwards ``errors`` holds the OSErrors told, ``missing`` the absolute
    paths given that did not exist, and ``unlisted`` the folders that could
    not be listed. `skip` (dev, ino) and `skip_paths` (absolute bytes) are
    never looked at.
    """

    def __init__(self, paths: Iterable[PathArg], follow: bool, onerror: Optional[Callable[[OSError], Any]],
                 skip: Optional[Tuple[int, int]] = None, skip_paths: Sequence[bytes] = ()) -> None:
        if isinstance(paths, (str, bytes, os.PathLike)):
            paths = [paths]
        self.given = [(p, absolute(p)) for p in paths]
        self.follow = follow
        self.onerror = onerror
        self.skip = skip
        self.skip_paths = set(skip_paths)
        self.errors: List[OSError] = []
        self.missing: List[bytes] = []
        self.unlisted: List[bytes] = []
        self._seen: set = set()

    def tell(self, shown: Any, why: Union[OSError, str]) -> None:
        """Tells the trouble `why` (an OSError, or the words) with the file
        or folder `shown` (as the user gave it, or a path's bytes)."""
        if isinstance(shown, bytes):
            shown = os.fsdecode(shown)
        if isinstance(why, OSError):
            told = OSError(why.errno, why.strerror or os.strerror(why.errno or 0), os.fspath(shown))
        else:
            told = OSError(None, why, os.fspath(shown))
        self.errors.append(told)
        if self.onerror is not None:
            self.onerror(told)

    def _left_out(self, raw: bytes, st: os.stat_result) -> bool:
        """True for the database and its side files."""
        if raw in self.skip_paths:
            return True
        return self.skip is not None and (st.st_dev, st.st_ino) == self.skip

    def __iter__(self) -> Iterator[Found]:
        for given, raw in self.given:
            try:
                st = os.stat(raw)
            except OSError as error:
                # Its rows stay: it may come back.
                self.missing.append(raw)
                self.tell(os.fspath(given), error)
                continue
            if stat.S_ISDIR(st.st_mode):
                yield from self._folder(raw, [(st.st_dev, st.st_ino)])
            else:
                yield from self._found(raw, st)

    def _found(self, raw: bytes, st: os.stat_result) -> Iterator[Found]:
        """The file, once, unless it is the database's."""
        if raw in self._seen or self._left_out(raw, st):
            return
        self._seen.add(raw)
        yield Found(raw, st.st_size, st.st_mtime_ns, stat.S_ISREG(st.st_mode))

    def _folder(self, raw: bytes, stack: List[Tuple[int, int]]) -> Iterator[Found]:
        """The files under the folder `raw`; `stack` the folders being walked."""
        try:
            names = sorted(os.listdir(raw))
        except OSError as error:
            self.unlisted.append(raw)
            self.tell(raw, error)
            return
        base = raw if raw.endswith(b"/") else raw + b"/"
        for name in names:
            path = base + name
            try:
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    if not self.follow:
                        continue
                    st = os.stat(path)
            except FileNotFoundError:
                continue  # gone meanwhile, or a link that leads nowhere
            except OSError as error:
                self.unlisted.append(path)
                self.tell(path, error)
                continue
            if stat.S_ISDIR(st.st_mode):
                identity = (st.st_dev, st.st_ino)
                if identity not in stack:
                    yield from self._folder(path, stack + [identity])
            else:
                yield from self._found(path, st)

    def failed(self, counts: Optional[Dict[str, int]]) -> None:
        """Raises CorpusError for the errors told, when nobody took them."""
        if self.errors and self.onerror is None:
            raise CorpusError(self.errors, counts)


def scan(paths: Union[PathArg, Iterable[PathArg]], *, sha256: bool = False, file_digest: bool = False,
         follow: bool = False, onerror: Optional[Callable[[OSError], Any]] = None) -> Iterator[Row]:
    """Yields a row for each file under `paths` (one path or several), in
    the walk's order: the columns of the index's ``containers`` table but
    ``id`` and ``indexed_at``, and ``records``: a list with the columns of
    each of its records but ``container`` (tags' bytes as bytes).

    `sha256`: take the digest of every record that is whole (the others'
    ``sha256`` is None); `file_digest`: the digest of every regular file
    (``file_sha256``); `follow`: follow links met in folders.

    Trouble does not stop the walk: a path given that does not exist, a
    folder that cannot be listed, a file that cannot be opened or read (its
    row tells why) or whose digest cannot be taken is passed to `onerror`
    as an OSError whose ``filename`` names it (``strerror`` says why);
    without `onerror` the generator raises CorpusError after its last row.
    """
    walk = Walk(paths, follow, onerror)
    buffer = bytearray(_PIECE)
    for found in walk:
        row, _, trouble = scan_file(found.path, found.size, found.mtime_ns, found.regular, sha256, file_digest,
                                    buffer=buffer)
        if trouble is not None:
            walk.tell(row["path"], trouble)
        yield row
    walk.failed(None)


# -- the database ------------------------------------------------------------------


def _shown_db(db: bytes) -> str:
    return "'" + os.fsdecode(db) + "'"


def open_database(db: PathArg) -> sqlite3.Connection:
    """Opens (making it when absent or empty) the index database at `db`.
    Raises DatabaseError: not SQLite, tables not ours, a newer schema.
    Nothing in a file is changed before it is known to be empty or ours."""
    raw = os.fsencode(db)
    shown = _shown_db(raw)
    text, version = schema()
    refused = _probe_output(raw)
    if refused is not None:
        raise DatabaseError("%s: %s" % (shown, refused))
    try:
        connection = sqlite3.connect(raw, timeout=60.0, isolation_level=None, check_same_thread=False)
    except sqlite3.Error as error:
        raise DatabaseError("%s: %s" % (shown, error)) from None
    try:
        connection.execute("PRAGMA foreign_keys=ON")
        found = _check_version(connection, shown, version)
        if found == 0:
            # Small pages for a new database: a file's records touch a page
            # of the tags' index each, and every page touched is written whole.
            connection.execute("PRAGMA page_size=1024")
        connection.execute("PRAGMA journal_mode=WAL")
        connection.execute("PRAGMA synchronous=NORMAL")
        connection.execute("PRAGMA cache_size=-262144")
        connection.execute("PRAGMA wal_autocheckpoint=16384")
        if found < version:
            # Made, or brought up to this version, in one transaction, looked
            # at again inside it: another run may have made it meanwhile.
            with _transaction(connection):
                found = connection.execute("PRAGMA user_version").fetchone()[0]
                if found == 0:
                    _run_script(connection, text)
                    found = version
                for step in range(found, version):
                    if step not in _UPGRADES:
                        raise DatabaseError("%s: its schema version %d cannot be brought to %d"
                                            % (shown, found, version))
                    _run_script(connection, _UPGRADES[step])
    except sqlite3.Error as error:
        connection.close()
        raise DatabaseError("%s: %s" % (shown, error)) from None
    except BaseException:
        connection.close()
        raise
    return connection


def _kind(mode: int) -> str:
    """What a file that is no regular file is, as the tools' outputs say."""
    for test, kind in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISDIR, "a folder"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "not a regular file"


def _probe_output(raw: bytes) -> Optional[str]:
    """Looks at the database's path as the tools look at their outputs'
    before SQLite opens it; returns why it is refused, None when it is not:
    a link in any part of it that another user owns in a sticky,
    world-writable folder (where anyone can plant one), or a target that
    is no regular file (or a link to one)."""
    whole = absolute(raw)
    parts = [p for p in whole.split(b"/") if p]
    at = b""
    for part in parts:
        folder = at or b"/"
        at += b"/" + part
        try:
            st = os.lstat(at)
        except OSError:
            break  # missing: SQLite makes it, or says why
        if not stat.S_ISLNK(st.st_mode):
            continue
        try:
            holder = os.stat(folder)
        except OSError:
            continue
        planted = (holder.st_mode & stat.S_ISVTX and holder.st_mode & stat.S_IWOTH
                   and st.st_uid not in (os.geteuid(), holder.st_uid))
        if planted:
            return ("'%s' is a symbolic link that another user (uid %d) owns in a sticky, world-writable folder, "
                    "where anyone can plant one: it is not followed" % (os.fsdecode(at), st.st_uid))
    try:
        final = os.lstat(whole)
        target = os.stat(whole)
    except OSError:
        return None
    if not stat.S_ISREG(target.st_mode):
        if stat.S_ISLNK(final.st_mode):
            return ("'%s' is a symbolic link to something that is not a regular file (%s): it is not written "
                    "through" % (os.fsdecode(raw), _kind(target.st_mode)))
        return "'%s' exists and is not a regular file (%s)" % (os.fsdecode(raw), _kind(target.st_mode))
    return None


def _run_script(connection: sqlite3.Connection, script: str) -> None:
    """Runs the statements of `script` one by one, in the transaction open
    (executescript would commit it first)."""
    statement = ""
    for line in script.splitlines(keepends=True):
        statement += line
        if sqlite3.complete_statement(statement):
            connection.execute(statement)
            statement = ""
    if statement.strip() and not statement.lstrip().startswith("--"):
        connection.execute(statement)


def _check_version(connection: sqlite3.Connection, shown: str, version: int) -> int:
    """The database's schema version; raises DatabaseError when it is newer
    than `version`, or the database is neither empty nor an index of ours."""
    found = connection.execute("PRAGMA user_version").fetchone()[0]
    if found > version:
        raise DatabaseError("%s: its schema version is %d, newer than this tool's %d: use a newer varnelo"
                            % (shown, found, version))
    not_ours = DatabaseError("%s: it is not a corpus index: it holds tables of something else" % shown)
    empty = connection.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()[0] == 0
    if found <= 0:
        if found == 0 and empty:
            return 0
        raise not_ours
    tables = {name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    if not {"meta", "containers", "records"} <= tables:
        raise not_ours
    meta = connection.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone()
    if meta is None or meta[0] != str(found):
        raise not_ours
    return found


_CONTAINER_COLUMNS = ("path", "path_hex", "size", "mtime_ns", "mtime", "file_sha256", "form", "itemcount",
                      "tableoffset", "status", "sha256")
_RECORD_COLUMNS = ("index", "maintype", "subtype", "maintype_bytes", "subtype_bytes", "name", "filelen",
                   "storelen", "offset", "check", "held", "reachable", "tags_find", "occurrence", "sha256")
_INSERT_CONTAINER = "INSERT INTO containers (%s, indexed_at) VALUES (%s)" % (
    ", ".join(_CONTAINER_COLUMNS), ", ".join("?" * (len(_CONTAINER_COLUMNS) + 1)))
_DELETE_CONTAINER = "DELETE FROM containers WHERE path_hex = ?"
_INSERT_RECORD = "INSERT INTO records (container, %s) VALUES (%s)" % (
    ", ".join('"%s"' % c for c in _RECORD_COLUMNS), ", ".join("?" * (len(_RECORD_COLUMNS) + 1)))


class Known(NamedTuple):
    """What the database holds of a file."""

    id: int
    size: int
    mtime_ns: int
    sha256: int
    file_digest: bool
    status: str


class Writer:
    """The single writer of a run: one transaction per container, the
    rows already written kept by path so that none is written twice."""

    def __init__(self, connection: sqlite3.Connection, shown: str, walk: "Walk",
                 verbose: Optional[Callable[[Row], Any]] = None) -> None:
        self.connection = connection
        self.walk = walk
        self.shown = shown
        self.written: set = set()
        self.verbose = verbose
        self._second = -1
        self._now = ""
        self.counts = {"files": 0, "containers": 0, "records": 0, "others": 0, "unchanged": 0, "removed": 0,
                       "hashed_bytes": 0}

    def _sql(self, error: sqlite3.Error) -> DatabaseError:
        failure = DatabaseError("%s: %s" % (self.shown, error))
        failure.writing = True
        return failure

    def known(self, given: Sequence[bytes]) -> Dict[str, Known]:
        """The rows at or under the paths `given`, by path_hex."""
        rows: Dict[str, Known] = {}
        try:
            for raw in given:
                whole = raw.hex()
                under = (raw if raw.endswith(b"/") else raw + b"/").hex()
                for r in self.connection.execute(
                        "SELECT id, path_hex, size, mtime_ns, sha256, file_sha256 IS NOT NULL, status "
                        "FROM containers WHERE path_hex = ? OR substr(path_hex, 1, ?) = ?",
                        (whole, len(under), under)):
                    rows[r[1]] = Known(r[0], r[2], r[3], r[4], bool(r[5]), r[6])
        except sqlite3.Error as error:
            raise self._sql(error) from None
        return rows

    def write(self, container: tuple, records: List[tuple], hashed: int, trouble: Optional[str]) -> None:
        """Tells the trouble, if any, and replaces the file's row and
        records (scan_tuples()'s) in one transaction (a row for a path
        already written in this run is dropped)."""
        key = container[1]
        if key in self.written:
            return
        if trouble is not None:
            self.walk.tell(container[0], trouble)
        second = time.time_ns() // 10**9
        if second != self._second:
            self._second, self._now = second, time_text(second * 10**9, digits=False)
        c = self.connection
        try:
            with _transaction(c):
                c.execute(_DELETE_CONTAINER, (key,))
                number = c.execute(_INSERT_CONTAINER, container + (self._now,)).lastrowid
                if records:
                    c.executemany(_INSERT_RECORD, [(number,) + r for r in records])
        except sqlite3.Error as error:
            raise self._sql(error) from None
        self.written.add(key)
        counts = self.counts
        counts["files"] += 1
        counts["hashed_bytes"] += hashed
        if container[9] == "ok":
            counts["containers"] += 1
            counts["records"] += len(records)
        else:
            counts["others"] += 1
        if self.verbose is not None:
            self.verbose(row_of(container, records))

    def unchanged(self) -> None:
        self.counts["files"] += 1
        self.counts["unchanged"] += 1

    def remove(self, ids: List[int]) -> None:
        """Deletes the rows `ids` (records by the cascade) in one transaction."""
        if not ids:
            return
        c = self.connection
        try:
            with _transaction(c):
                for start in range(0, len(ids), 500):
                    part = ids[start:start + 500]
                    c.execute("DELETE FROM containers WHERE id IN (%s)" % ",".join("?" * len(part)), part)
        except sqlite3.Error as error:
            raise self._sql(error) from None
        self.counts["removed"] += len(ids)


def _gone(known: Dict[str, Known], seen: set, walk: Walk) -> List[int]:
    """The ids of rows under the paths given that the walk did not see,
    but for those under a path that was missing or a folder not listed."""
    kept = [raw.hex() for raw in walk.missing + walk.unlisted]
    kept_under = [(raw if raw.endswith(b"/") else raw + b"/").hex() for raw in walk.missing + walk.unlisted]
    ids = []
    for key, row in known.items():
        if key in seen or key in kept or any(key.startswith(p) for p in kept_under):
            continue
        ids.append(row.id)
    return sorted(ids)


#: The most reader threads a run takes.
MOST_JOBS = 512


def _default_jobs() -> int:
    """$VARNELO_JOBS when it is a number from 1 to MOST_JOBS, else the processors."""
    value = os.environ.get("VARNELO_JOBS", "")
    if value.isdigit() and 0 < int(value) <= MOST_JOBS:
        return int(value)
    return os.cpu_count() or 1


def index(db: PathArg, paths: Union[PathArg, Iterable[PathArg]], *, jobs: Optional[int] = None,
          sha256: bool = False, file_digest: bool = False, follow: bool = False, client: Any = None,
          shared: bool = True, onerror: Optional[Callable[[OSError], Any]] = None,
          verbose: Optional[Callable[[Row], Any]] = None,
          progress: Optional[Callable[[int, int, int, int], Any]] = None) -> Dict[str, int]:
    """Brings the corpus index `db` up to date with the files under `paths`,
    as ``varnelo index -o DB PATH...`` does, and returns the counts: files
    (looked at), containers and records (written), others (files written
    that are no container or could not be read), unchanged (skipped),
    removed (rows of files gone) and hashed_bytes.

    The database is made when absent or empty (its schema is the tool's).
    Each file is written in a transaction of its own; a file whose row has
    its size and modification time and holds what this run asks is left as
    it is; the rows of files gone from under the paths given are deleted at
    the end (not those under a path that does not exist or a folder that
    could not be listed). `sha256`, `file_digest`, `follow` and `onerror`
    are scan()'s.

    `jobs`: the threads that read containers on this machine (default
    $VARNELO_JOBS, else the processor count). `client`: a
    dask.distributed Client: the containers are read on its cluster's
    workers instead, which need this package and the archive library
    (VARNELO_LIBRARY in their environment, or the loader's path); with
    `shared` they open the files by path (the same paths on a file system
    they all see), else this process reads each file and sends its bytes.
    Work goes out in tasks of about equal bytes, the largest files first
    and the small ones spread over the tasks; a worker lost mid-run has its
    files read again, and each is written once.

    `verbose(row)` is called for each row written; `progress(files_done,
    files_total, bytes_done, bytes_total)` after each file. Raises
    DatabaseError when the database cannot be used or written (what was
    committed stays), CorpusError at the end when paths were missing and
    no `onerror` took them.
    """
    if jobs is not None:
        jobs = _lib.integer(jobs, "jobs")
        if not 1 <= jobs <= MOST_JOBS:
            raise ValueError("jobs must be from 1 to %d, not %d" % (MOST_JOBS, jobs))
    if client is None and not shared:
        raise ValueError("shared=False sends files to a cluster's workers: it needs a client")
    raw_db = absolute(db)
    connection = open_database(raw_db)
    try:
        st = os.stat(raw_db)
        walk = Walk(paths, follow, onerror, (st.st_dev, st.st_ino),
                    [raw_db + side for side in (b"-wal", b"-shm", b"-journal")])
        writer = Writer(connection, _shown_db(os.fsencode(db)), walk, verbose)
        known = writer.known([raw for _, raw in walk.given])
        seen: set = set()
        todo: List[Found] = []
        for found in walk:
            key = found.path.hex()
            if key in seen:
                continue
            seen.add(key)
            old = known.get(key)
            if (old is not None and old.size == found.size and old.mtime_ns == found.mtime_ns
                    and (not sha256 or old.sha256 == 1) and (not file_digest or old.file_digest)
                    and settled(old.status)):
                writer.unchanged()
                continue
            todo.append(found)
        # Largest first; equal sizes in the walk's order.
        order = sorted(range(len(todo)), key=lambda i: (-todo[i].size, i))
        todo = [todo[i] for i in order]
        if client is not None:
            from ._dask import run as run_dask

            run_dask(client, todo, writer, sha256, file_digest, shared, progress)
        else:
            _run_local(todo, writer, jobs or _default_jobs(), sha256, file_digest, progress)
        writer.remove(_gone(known, seen, walk))
        counts = dict(writer.counts)
    finally:
        connection.close()
    walk.failed(counts)
    return counts


def _run_local(todo: List[Found], writer: Writer, jobs: int, sha256: bool, file_digest: bool,
               progress: Optional[Callable[[int, int, int, int], Any]]) -> None:
    """Reads `todo` in `jobs` threads; writes each row as it comes."""
    total_bytes = sum(f.size for f in todo)
    tracker = Progress(len(todo), total_bytes, progress)
    if not todo:
        return
    work: "queue.Queue[Optional[Found]]" = queue.Queue()
    for found in todo:
        work.put(found)
    done: "queue.Queue[Tuple[Found, Optional[Scanned], Optional[BaseException]]]" = queue.Queue(
        maxsize=4 * jobs)
    stop = threading.Event()

    def reader() -> None:
        buffer = bytearray(_PIECE)
        while not stop.is_set():
            try:
                found = work.get_nowait()
            except queue.Empty:
                return
            try:
                result = scan_tuples(found.path, found.size, found.mtime_ns, found.regular, sha256, file_digest,
                                     buffer=buffer)
                item = (found, result, None)
            except BaseException as error:  # handed to the writer, which raises it
                item = (found, None, error)
            while not stop.is_set():
                try:
                    done.put(item, timeout=0.5)
                    break
                except queue.Full:
                    continue

    threads = [threading.Thread(target=reader, name="varnelo-index-%d" % i, daemon=True)
               for i in range(min(jobs, len(todo)))]
    for t in threads:
        t.start()
    try:
        for _ in range(len(todo)):
            found, result, error = done.get()
            if error is not None:
                raise error
            assert result is not None
            writer.write(*result)
            tracker.add(found.size)
    finally:
        stop.set()
        for t in threads:
            t.join()


class Progress:
    """Calls `report(files_done, files_total, bytes_done, bytes_total)`."""

    def __init__(self, files: int, size: int, report: Optional[Callable[[int, int, int, int], Any]]) -> None:
        self.files, self.size, self.report = files, size, report
        self.files_done = self.bytes_done = 0

    def add(self, size: int) -> None:
        self.files_done += 1
        self.bytes_done += size
        if self.report is not None:
            self.report(self.files_done, self.files, self.bytes_done, self.size)
