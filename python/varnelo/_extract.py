"""extract_all(): every record into its own file in a folder, by the tool's rules.

- The folder must exist and be writable; both are checked (by making and
  removing a probe file) before anything is written.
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

from ._errors import Error, ExistingFileError, ExtractError, Failure, FolderError, IncompleteItemError
from ._text import quoted_tag

if TYPE_CHECKING:
    from ._archive import Archive, PathLike, Record

#: Bytes read and written at a time.
CHUNK = 4 << 20

_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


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
    archive: "Archive", folder: "PathLike", force: bool = False, skip_existing: bool = False
) -> List[Extracted]:
    """Writes every record of `archive` to its own file in `folder`.

    Follows the rules of this module's description. Returns an Extracted
    for each record, in table order. Raises ValueError when both `force` and
    `skip_existing` are given; FolderError when the folder is missing or not
    writable, and ExistingFileError when a name is there already (neither
    flag given), both before anything is written; ExtractError, after the
    run, listing the items that failed. An interrupt (KeyboardInterrupt)
    removes the item's temporary file and passes through.
    """
    if force and skip_existing:
        raise ValueError("force and skip_existing exclude each other")
    shown = os.fsdecode(folder)
    try:
        dirfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise FolderError("cannot write into '%s': %s" % (shown, _reason(error))) from error
    try:
        try:
            probe_fd, probe = _make_temp(dirfd, "varnelo-probe")
            os.close(probe_fd)
            os.unlink(probe, dir_fd=dirfd)
        except OSError as error:
            raise FolderError("cannot write into '%s': %s" % (shown, _reason(error))) from error

        records = archive.records
        names = [archive.file_name(r) for r in records]
        identity = archive._identity

        def is_image(st: Optional[os.stat_result]) -> bool:
            """True when `st` is the file the archive was opened from."""
            return st is not None and identity is not None and (st.st_dev, st.st_ino) == identity

        if not force and not skip_existing:
            for r, name in zip(records, names):
                if _lstat(dirfd, name) is not None:
                    raise ExistingFileError(
                        "'%s' is already in '%s' (record %d, %s %s); nothing was written: force=True replaces "
                        "existing files, skip_existing=True skips them"
                        % (name, shown, r.index, quoted_tag(r.raw_maintype), quoted_tag(r.raw_subtype))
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
        r = records[first.index]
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
