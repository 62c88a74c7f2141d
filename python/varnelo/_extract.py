"""extract_all() and extract(): records into their own files in a folder, by
the rules of the tool's extract-all.

- The folder is made when it is not there, with the parents that are
  missing (as ``mkdir -p``, 0777 less the umask), and must be writable
  (checked by making and removing a probe file) before anything is written.
  Its path is walked one part at a time through descriptors, and the files
  are made in the folder held open, never by its path again: a symbolic
  link in it is followed, except one that another user owns in a sticky,
  world-writable folder (such as /tmp), which anyone could have planted.
- File names are the library's (varnelo_archive_file_name), the names the
  tool gives: safe and distinct on every supported system.
- A name that is already there (a file, a folder, a link, even a dangling
  one) stops the run before anything is written, unless `force` (replace it,
  atomically; a link is replaced, never followed) or `skip_existing` (leave
  it, skip that record) is given. The image itself is never replaced.
- Each item is written to a new temporary file beside its final name
  (".NAME.XXXXXXXX", made with O_EXCL | O_NOFOLLOW, mode 0600) and appears
  under that name only once it is whole: renamed over the old file with
  `force`, otherwise published without replacing anything that appeared in
  the meantime (renameat2 with RENAME_NOREPLACE, or a hard link and an
  unlink where the file system refuses that). On any failure, an exception
  or an interrupt included, the temporary file is removed.
- Modes: a new file gets 0666 less the umask. A replaced regular file keeps
  its permission bits when the caller owns it, never its set-user-ID,
  set-group-ID or sticky bit; one that another user owns is treated as new.
- An item that fails (its data ends early, a write fails) is reported and
  the run goes on with the next, as the tool does; a name that appeared
  while running stops it. At the end, ExtractError lists the failures.
"""

from __future__ import annotations

import ctypes
import errno
import os
import stat
from typing import TYPE_CHECKING, Any, List, NamedTuple, Optional, Tuple

from ._errors import Error, ExistingFileError, ExtractError, Failure, FolderError, IncompleteItemError, NotFoundError
from ._pattern import as_patterns, select
from ._text import quoted_tag

if TYPE_CHECKING:
    from ._archive import Archive, PathLike, Record

#: Bytes read and written at a time.
CHUNK = 4 << 20

_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_FOLDER = os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC

#: Links followed in one walk, at most (then ELOOP, as the system's own walk).
MOST_HOPS = 40


class _WalkError(Exception):
    """A walk failed; the argument is the reason, as messages give it."""


def _join(shown: bytes, part: bytes) -> bytes:
    """`shown` with `part` after it, a slash between them."""
    if shown and not shown.endswith(b"/"):
        return shown + b"/" + part
    return shown + part


def _may_follow(dirfd: int, st: os.stat_result, shown: bytes) -> None:
    """Raises _WalkError when the link `shown` (whose lstat is `st`) of the
    folder `dirfd` is not to be followed: in a sticky, world-writable
    folder, a link that belongs to neither the caller nor the folder's
    owner (the rule of the kernel's protected_symlinks)."""
    folder = os.fstat(dirfd)
    shared = bool(folder.st_mode & stat.S_ISVTX) and bool(folder.st_mode & stat.S_IWOTH)
    if not shared or st.st_uid in (os.geteuid(), folder.st_uid):
        return
    raise _WalkError(
        "'%s' is a symbolic link that another user (uid %d) owns in a sticky, world-writable folder, where anyone "
        "can plant one: it is not followed" % (os.fsdecode(shown), st.st_uid)
    )


def _open_root(absolute: bool) -> int:
    return os.open("/" if absolute else ".", _FOLDER)


def open_folder(path: "PathLike", make: bool) -> int:
    """Walks `path` one part at a time and returns a descriptor (O_PATH) of
    the folder it names, making the parts that are missing when `make`.

    A link is followed when _may_follow allows it; a part that changes while
    it is looked at is looked at again. Raises OSError, or _WalkError with
    the reason ("cannot make 'a/b': Not a directory")."""
    pending = os.fsencode(path)
    if not pending:
        raise OSError(errno.ENOENT, os.strerror(errno.ENOENT))
    absolute = pending.startswith(b"/")
    cur = _open_root(absolute)
    shown = b"/" if absolute else b""
    hops = 0
    try:
        while True:
            pending = pending.lstrip(b"/")
            if not pending:
                done, cur = cur, -1
                return done
            part, _, rest = pending.partition(b"/")
            if len(part) > 255:
                raise OSError(errno.ENAMETOOLONG, os.strerror(errno.ENAMETOOLONG))
            here = _join(shown, part)
            if part == b".":
                pending = rest
                continue
            try:
                st = os.stat(part, dir_fd=cur, follow_symlinks=False)
            except FileNotFoundError:
                if not make:
                    raise
                try:
                    os.mkdir(part, 0o777, dir_fd=cur)
                except FileExistsError:
                    pass
                except OSError as error:
                    raise _WalkError("cannot make '%s': %s" % (os.fsdecode(here), error.strerror)) from error
                continue  # look at what is there now
            if stat.S_ISLNK(st.st_mode):
                hops += 1
                if hops > MOST_HOPS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
                _may_follow(cur, st, here)
                try:
                    target = os.readlink(part, dir_fd=cur)
                except OSError as error:
                    if error.errno in (errno.EINVAL, errno.ENOENT):
                        continue  # no longer a link: look again
                    raise
                again = os.stat(part, dir_fd=cur, follow_symlinks=False)
                if (again.st_dev, again.st_ino, again.st_uid) != (st.st_dev, st.st_ino, st.st_uid) or not stat.S_ISLNK(
                    again.st_mode
                ):
                    continue
                if not target:
                    raise OSError(errno.ENOENT, os.strerror(errno.ENOENT))
                pending = target + b"/" + rest
                if target.startswith(b"/"):
                    os.close(cur)
                    cur = -1
                    cur = _open_root(True)
                    shown = b"/"
                continue
            if not stat.S_ISDIR(st.st_mode):
                if make:
                    raise _WalkError("cannot make '%s': %s" % (os.fsdecode(here), os.strerror(errno.ENOTDIR)))
                raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR))
            try:
                following = os.open(part, _FOLDER | os.O_NOFOLLOW, dir_fd=cur)
            except OSError as error:
                # Changed since it was looked at (a link now, say): look again.
                if error.errno in (errno.ENOTDIR, errno.ELOOP, errno.ENOENT):
                    hops += 1
                    if hops <= MOST_HOPS:
                        continue
                raise
            got = os.fstat(following)
            if (got.st_dev, got.st_ino) != (st.st_dev, st.st_ino):
                os.close(following)  # another folder took the name meanwhile
                hops += 1
                if hops > MOST_HOPS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
                continue
            os.close(cur)
            cur = following
            shown = here
            pending = rest
    finally:
        if cur >= 0:
            os.close(cur)


class Extracted(NamedTuple):
    """One record that extract_all() dealt with."""

    index: int  #: the record
    name: str  #: its file name in the folder
    path: str  #: the folder joined with the name
    size: int  #: bytes written (0 when skipped)
    skipped: bool  #: True when the name was there and skip_existing was given


def _umask() -> int:
    """The process's umask, read without changing it where Linux allows."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)  # pragma: no cover - kernels before 4.7
    os.umask(mask)
    return mask


_libc: Optional[Any] = None
_RENAME_NOREPLACE = 1


def _renameat2(dirfd: int, old: str, new: str) -> Optional[int]:
    """renameat2(RENAME_NOREPLACE); returns 0 or an errno, None when the C library lacks it."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    function = getattr(_libc, "renameat2", None)
    if function is None:
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    function.restype = ctypes.c_int
    if function(dirfd, os.fsencode(old), dirfd, os.fsencode(new), _RENAME_NOREPLACE) == 0:
        return 0
    return ctypes.get_errno()


class _NameAppeared(Exception):
    """The final name appeared after the folder was checked."""


def _publish(dirfd: int, temp: str, name: str) -> None:
    """Gives the temporary file its final name without replacing anything.

    Raises _NameAppeared when the name is there, OSError otherwise.
    """
    result = _renameat2(dirfd, temp, name)
    if result == 0:
        return
    if result == errno.EEXIST:
        raise _NameAppeared()
    if result is not None and result not in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
        raise OSError(result, os.strerror(result))
    try:
        os.link(temp, name, src_dir_fd=dirfd, dst_dir_fd=dirfd, follow_symlinks=False)
    except FileExistsError:
        raise _NameAppeared() from None
    os.unlink(temp, dir_fd=dirfd)


def _make_temp(dirfd: int, name: str) -> Tuple[int, str]:
    """Makes ".NAME.XXXXXXXX" beside `name`; returns its descriptor and name."""
    for _ in range(100):
        temp = "." + name[:200] + "." + os.urandom(5).hex()
        try:
            return os.open(temp, _CREATE, 0o600, dir_fd=dirfd), temp
        except FileExistsError:
            continue
    raise OSError(errno.EEXIST, "cannot make a temporary file")


def _lstat(dirfd: int, name: str) -> Optional[os.stat_result]:
    """What `name` is in the folder (a link itself, not what it points to), or None."""
    try:
        return os.stat(name, dir_fd=dirfd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def _write_all(fd: int, data: memoryview) -> None:
    """Writes all of `data`, through short writes; raises OSError."""
    while data:
        written = os.write(fd, data)
        data = data[written:]


def _mode_for(old: Optional[os.stat_result], force: bool, new_mode: int) -> int:
    """The permission bits of the file that replaces `old` (or is new)."""
    if force and old is not None and stat.S_ISREG(old.st_mode) and old.st_uid == os.geteuid():
        return stat.S_IMODE(old.st_mode) & 0o777
    return new_mode


def _write_item(
    archive: "Archive", record: "Record", dirfd: int, name: str, force: bool, new_mode: int, buffer: bytearray
) -> int:
    """Writes one item under `name`; returns its size. Raises on failure, leaving no temporary file."""
    old = _lstat(dirfd, name) if force else None
    fd, temp = _make_temp(dirfd, name)
    try:
        try:
            view = memoryview(buffer)
            position = 0
            while position < record.held:
                count = archive.readinto_at(record, position, view)
                if count == 0:
                    break
                _write_all(fd, view[:count])
                position += count
            if position < record.filelen:
                raise IncompleteItemError(
                    "its data ends after %d of %d bytes" % (position, record.filelen),
                    data=b"",
                    held=position,
                    filelen=record.filelen,
                    index=record.index,
                    check=record.check,
                )
            os.fchmod(fd, _mode_for(old, force, new_mode))
        finally:
            os.close(fd)
        if force:
            os.rename(temp, name, src_dir_fd=dirfd, dst_dir_fd=dirfd)
        else:
            _publish(dirfd, temp, name)
        temp = ""
        return position
    finally:
        if temp:
            try:
                os.unlink(temp, dir_fd=dirfd)
            except OSError:
                pass


def _reason(error: BaseException) -> str:
    """An error as a message's reason: the system's sentence for an OSError."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error)


def extract_all(
    archive: "Archive",
    folder: "PathLike",
    force: bool = False,
    skip_existing: bool = False,
    patterns: Optional[object] = None,
) -> List[Extracted]:
    """Writes the records of `archive` that `patterns` pick (every record
    when there is none) to their own files in `folder`.

    Raises NotFoundError, naming each pattern that picks no record (with
    "did you mean 'PATTERN *'?" where that would pick one; its ``patterns``
    lists them), before the folder is looked at; otherwise as
    extract_records().
    """
    wanted = as_patterns(patterns)
    records = archive.records
    keys = [(r.name, r.text) for r in records]
    picked, unmatched = select(wanted, keys)
    if unmatched:
        sentences = []
        for p in unmatched:
            shown = p.decode("utf-8", "surrogateescape")
            sentence = "no record matches '%s'" % shown
            # A main type alone, as people used to other archivers try it.
            if any(select([p + b" *"], keys)[0]):
                sentence += "; did you mean '%s *'?" % shown
            sentences.append(sentence)
        error = NotFoundError("; ".join(sentences), path=archive.path)
        error.patterns = [p.decode("utf-8", "surrogateescape") for p in unmatched]  # type: ignore[attr-defined]
        raise error
    return extract_records(archive, folder, [r.index for r in records if picked[r.index]], force, skip_existing)


def extract_records(
    archive: "Archive",
    folder: "PathLike",
    indices: List[int],
    force: bool = False,
    skip_existing: bool = False,
    hint: str = "force=True replaces existing files, skip_existing=True skips them",
) -> List[Extracted]:
    """Writes the records `indices` of `archive` to their own files in `folder`.

    Follows the rules of this module's description. Returns an Extracted
    for each record, in table order. Raises ValueError when both `force` and
    `skip_existing` are given; FolderError when the folder cannot be made or
    written into, and ExistingFileError when a name is there already
    (neither flag given), both before anything is written; ExtractError,
    after the run, listing the items that failed. An interrupt
    (KeyboardInterrupt) removes the item's temporary file and passes
    through.
    """
    if force and skip_existing:
        raise ValueError("force and skip_existing exclude each other")
    shown = os.fsdecode(folder)
    try:
        dirfd = open_folder(folder, make=True)
    except _WalkError as error:
        raise FolderError("cannot write into '%s': %s" % (shown, error)) from error
    except OSError as error:
        raise FolderError("cannot write into '%s': %s" % (shown, _reason(error))) from error
    try:
        try:
            probe_fd, probe = _make_temp(dirfd, "varnelo-probe")
            os.close(probe_fd)
            os.unlink(probe, dir_fd=dirfd)
        except OSError as error:
            raise FolderError("cannot write into '%s': %s" % (shown, _reason(error))) from error

        everything = archive.records
        records = [everything[i] for i in indices]
        names = [r.name for r in records]
        identity = archive._identity

        def is_image(st: Optional[os.stat_result]) -> bool:
            """True when `st` is the file the archive was opened from."""
            return st is not None and identity is not None and (st.st_dev, st.st_ino) == identity

        if not force and not skip_existing:
            for r, name in zip(records, names):
                if _lstat(dirfd, name) is not None:
                    raise ExistingFileError(
                        "'%s' is already in '%s' (record %d, %s %s); nothing was written: %s"
                        % (name, shown, r.index, quoted_tag(r.raw_maintype), quoted_tag(r.raw_subtype), hint)
                    )

        new_mode = 0o666 & ~_umask()
        buffer = bytearray(min(CHUNK, max((r.held for r in records), default=0)) or 1)
        results: List[Extracted] = []
        failures: List[Failure] = []
        for r, name in zip(records, names):
            path = os.path.join(shown, name)
            if skip_existing and _lstat(dirfd, name) is not None:
                results.append(Extracted(r.index, name, path, 0, True))
                continue
            if force and is_image(_lstat(dirfd, name)):
                failures.append(Failure(r.index, name, "it is the image itself", None))
                continue
            try:
                size = _write_item(archive, r, dirfd, name, force, new_mode, buffer)
            except _NameAppeared:
                failures.append(Failure(r.index, name, os.strerror(errno.EEXIST), None))
                break  # as if it had been there before the run began
            except (OSError, Error) as error:
                failures.append(Failure(r.index, name, _reason(error), error))
                continue
            results.append(Extracted(r.index, name, path, size, False))
    finally:
        os.close(dirfd)

    if failures:
        first = failures[0]
        r = everything[first.index]
        message = "item %d (%s %s) -> '%s': %s" % (
            first.index,
            quoted_tag(r.raw_maintype),
            quoted_tag(r.raw_subtype),
            first.name,
            first.reason,
        )
        if len(failures) > 1:
            message += " (and %d more failed)" % (len(failures) - 1)
        raise ExtractError(message, failures=failures, results=results)
    return results
