"""The corpus index read on the workers of a Dask distributed cluster.

The client (this process) walks the paths and writes the database; the
workers read the containers and send back their rows. Files go out in
tasks: the largest file first, a file of at least a task's share of the
bytes alone, smaller ones in groups of about that many bytes. With a file
system that every worker sees at the same paths (shared), a task holds
paths; otherwise the client reads each file and scatters its bytes to a
worker (straight, not through the scheduler), a window of them in flight
at a time.

distributed runs again the tasks of a worker that is lost; bytes that were
lost with a worker are read and sent again here. The writer drops a row for
a path that it has written already, so each file is written once. The workers import this package and load the archive
library as any process does (_lib's order: VARNELO_LIBRARY, the SDK, the
loader's path).
"""

from __future__ import annotations

import os
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from ._corpus import Found, Progress, Row, Writer, scan_file

# A task's bytes: never fewer than this, however small the corpus.
_LEAST_TASK = 1 << 20
# ... nor more (a file larger than this goes alone).
_MOST_TASK = 256 << 20
# Files in one task at most.
_MOST_FILES = 512
# Bytes that the client holds in tasks it has sent and not had back, when it
# sends files' bytes (at least one task).
_WINDOW_BYTES = 1 << 30
# Times the bytes of a task are sent, when the workers holding them are lost.
_MOST_TRIES = 5

# One file of a task: path, size, mtime_ns, its bytes (None: open by path).
Item = Tuple[bytes, int, int, Optional[bytes]]


def scan_items(items: List[Item], sha256: bool, file_digest: bool) -> List[Tuple[Row, int, Optional[str]]]:
    """On a worker: scan_file()'s answer for each of a task's files."""
    buffer = bytearray(4 << 20)
    return [scan_file(path, size, mtime_ns, True, sha256, file_digest, data=data, buffer=buffer)
            for path, size, mtime_ns, data in items]


def groups(todo: List[Found], workers: int) -> List[List[Found]]:
    """`todo` (largest first) cut into tasks of similar total bytes."""
    total = sum(f.size for f in todo)
    share = min(_MOST_TASK, max(_LEAST_TASK, total // max(1, 8 * workers)))
    out: List[List[Found]] = []
    group: List[Found] = []
    group_bytes = 0
    for f in todo:
        if f.size >= share:
            out.append([f])
            continue
        group.append(f)
        group_bytes += f.size
        if group_bytes >= share or len(group) >= _MOST_FILES:
            out.append(group)
            group, group_bytes = [], 0
    if group:
        out.append(group)
    return out


def _threads(client: Any) -> int:
    """The threads of the cluster's workers (1 when it has none yet)."""
    try:
        info = client.scheduler_info()
        return max(1, sum(w.get("nthreads", 1) for w in info.get("workers", {}).values()))
    except Exception:  # noqa: BLE001 - the count only sizes the tasks
        return 1


def _read(path: bytes) -> Optional[bytes]:
    """The file's bytes, or None when this process cannot read them."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        with open(fd, "rb", closefd=True) as f:
            return f.read()
    except OSError:
        return None


def run(client: Any, todo: List[Found], writer: Writer, sha256: bool, file_digest: bool, shared: bool,
        progress: Optional[Callable[[int, int, int, int], Any]]) -> None:
    """Reads `todo` (largest first) on the cluster of `client`; writes each
    row as its task comes back. Raises ImportError without distributed, and
    what a task raised."""
    from distributed import as_completed

    tracker = Progress(len(todo), sum(f.size for f in todo), progress)
    # Files that are no regular file are never opened: their rows are made here.
    local = [f for f in todo if not f.regular]
    for f in local:
        writer.write(*scan_file(f.path, f.size, f.mtime_ns, False, sha256, file_digest))
        tracker.add(f.size)
    tasks = groups([f for f in todo if f.regular], _threads(client))
    if not tasks:
        return

    # What each task in flight holds: its rank, its files, the bytes sent
    # (a future of the data scattered to a worker) and the tries so far.
    sent: Dict[str, Tuple[int, List[Found], Any, int]] = {}

    def submit(rank: int, group: List[Found], tries: int = 0) -> Any:
        """Sends a task of `group`; returns its future (None when no file of
        it is left to send)."""
        if shared:
            items: Any = [(f.path, f.size, f.mtime_ns, None) for f in group]
            data = None
        else:
            readable = []
            for f in group:
                content = _read(f.path)
                if content is None:
                    # Unreadable here: the library's reason, as a worker would give it.
                    writer.write(*scan_file(f.path, f.size, f.mtime_ns, True, sha256, file_digest))
                    tracker.add(f.size)
                    continue
                readable.append((f.path, f.size, f.mtime_ns, content))
            if not readable:
                return None
            group = [f for f in group if any(f.path == r[0] for r in readable)]
            # Straight to a worker, not through the scheduler in the task.
            [data] = client.scatter([readable], direct=True, hash=False)
            items = data
        future = client.submit(scan_items, items, sha256, file_digest, pure=False, priority=len(tasks) - rank)
        sent[future.key] = (rank, group, data, tries)
        return future

    pending = iter(enumerate(tasks))
    futures = as_completed()
    in_flight = 0
    if shared:
        for rank, group in pending:
            futures.add(submit(rank, group))
    else:
        in_flight = _fill(pending, futures, submit, 0)
    try:
        for future in futures:
            rank, group, data, tries = sent.pop(future.key)
            if future.status == "cancelled" and data is not None:
                # The worker that held the bytes was lost with them: send them again.
                if tries + 1 >= _MOST_TRIES:
                    raise RuntimeError("the bytes of %d files were lost with a worker %d times"
                                       % (len(group), _MOST_TRIES))
                again = submit(rank, group, tries + 1)
                if again is not None:
                    futures.add(again)
                continue
            results = future.result()
            for row, hashed, trouble in results:
                writer.write(row, hashed, trouble)
                tracker.add(row["size"])
            if not shared:
                in_flight -= sum(f.size for f in group)
                in_flight = _fill(pending, futures, submit, in_flight)
            future.release()
            if data is not None:
                data.release()
    except BaseException:
        for future in list(futures.futures):
            future.cancel()
        raise


def _fill(pending: Iterator[Tuple[int, List[Found]]], futures: Any, submit: Callable[[int, List[Found]], Any],
          in_flight: int) -> int:
    """Sends tasks until `_WINDOW_BYTES` are in flight; returns the bytes in flight."""
    while in_flight < _WINDOW_BYTES or futures.count() == 0:
        try:
            rank, group = next(pending)
        except StopIteration:
            break
        future = submit(rank, group)
        if future is not None:
            futures.add(future)
            in_flight += sum(f.size for f in group)
    return in_flight
