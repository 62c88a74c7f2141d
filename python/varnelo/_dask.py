"""The corpus index read on the workers of a Dask distributed cluster.

The client (this process) walks the paths and writes the database; the
workers read the containers and send back their rows, as tuples ready for
the database. Files go out in tasks of about a share of the bytes each: a
file of at least a share alone, smaller ones grouped, the largest files in
the first tasks, and the small files spread over all the tasks in step with
the bytes, so that rows come back to be written all through the run and
not in a burst at its end. The client writes the rows of each task as it
comes back, while the others are still read. With a file system that every
worker sees at the same paths (shared), a task holds paths; otherwise the
client reads each file and scatters its bytes to a worker (straight, not
through the scheduler), a window of them in flight at a time.

distributed runs again the tasks of a worker that is lost; bytes that were
lost with a worker are read and sent again here. The writer drops a row for
a path that it has written already, so each file is written once. The
workers import this package and load the archive library as any process
does (_lib's order: VARNELO_LIBRARY, the SDK, the loader's path).
"""

from __future__ import annotations

import os
import threading
import uuid
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from ._corpus import Found, Progress, Scanned, Writer, scan_tuples

# A task's bytes: never fewer than this, however small the corpus.
_LEAST_TASK = 1 << 20
# ... nor more (a file larger than this goes alone).
_MOST_TASK = 256 << 20
# Tasks for each thread of the cluster: enough to even out the workers'
# loads at the end and to have rows back soon after the start, few enough
# that the cost of a task (a round trip to the scheduler) stays small.
_TASKS_PER_THREAD = 8
# The small files are handed out ahead of the large: the share of the files
# gone out from the small end is kept at least the share of the bytes gone
# out from the large end over this ratio, so that the last tasks, which end
# together, carry few rows to write after the workers are done.
_LEAD_NUM, _LEAD_DEN = 3, 4
# Files in one task at most.
_MOST_FILES = 512
# Bytes that the client holds in tasks it has sent and not had back, when it
# sends files' bytes (at least one task).
_WINDOW_BYTES = 1 << 30
# Times the bytes of a task are sent, when the workers holding them are lost.
_MOST_TRIES = 5

# One file of a task: path, size, mtime_ns, its bytes (None: open by path).
Item = Tuple[bytes, int, int, Optional[bytes]]

# A worker thread's read buffer, kept from one task to the next.
_buffers = threading.local()


def scan_items(items: List[Item], sha256: bool, file_digest: bool) -> List[Scanned]:
    """On a worker: scan_tuples()'s answer for each of a task's files."""
    buffer = getattr(_buffers, "buffer", None)
    if buffer is None:
        buffer = _buffers.buffer = bytearray(4 << 20)
    return [scan_tuples(path, size, mtime_ns, True, sha256, file_digest, data=data, buffer=buffer)
            for path, size, mtime_ns, data in items]


def groups(todo: List[Found], workers: int) -> List[List[Found]]:
    """`todo` (largest first) cut into tasks of about a share of the bytes
    or twice a share of the files, whichever comes first, in the order they
    are to go out. A task takes files from the large end while the count of
    files handed out keeps ahead of the bytes handed out, else from the
    small end: the large files go first, a file of at least a share alone,
    the small files are spread over the tasks and all gone out before the
    last ones."""
    count = len(todo)
    total = sum(f.size for f in todo)
    tasks = max(1, _TASKS_PER_THREAD * workers)
    share = min(_MOST_TASK, max(_LEAST_TASK, total // tasks))
    # A task of many small files is quick to read but slow to write: its
    # files are bounded too.
    most_files = max(1, min(_MOST_FILES, -(-2 * count // tasks)))
    out: List[List[Found]] = []
    front, back = 0, count
    front_bytes = 0
    while front < back:
        group: List[Found] = []
        group_bytes = 0
        while front < back and group_bytes < share and len(group) < most_files:
            # The small end (counted in files) is to keep ahead of the large
            # end (counted in bytes): (count - back) / count >= front_bytes
            # / total / lead; a small one too where a file of a share (which
            # goes alone) is next at the large end.
            lags = _LEAD_NUM * (count - back) * total < _LEAD_DEN * front_bytes * count
            if lags or (group and todo[front].size >= share):
                back -= 1
                f = todo[back]
            else:
                f = todo[front]
                front += 1
                front_bytes += f.size
            group.append(f)
            group_bytes += f.size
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
    """Reads `todo` (largest first) on the cluster of `client`; writes the
    rows of each task as it comes back. Raises ImportError without
    distributed, and what a task raised."""
    from distributed import as_completed

    tracker = Progress(len(todo), sum(f.size for f in todo), progress)
    # Files that are no regular file are never opened: their rows are made here.
    for f in todo:
        if not f.regular:
            writer.write(*scan_tuples(f.path, f.size, f.mtime_ns, False, sha256, file_digest))
            tracker.add(f.size)
    tasks = groups([f for f in todo if f.regular], _threads(client))
    if not tasks:
        return

    # What each task in flight holds: its rank, its files, the bytes sent
    # (a future of the data scattered to a worker) and the tries so far.
    sent: Dict[str, Tuple[int, List[Found], Any, int]] = {}

    def submit(rank: int, group: List[Found], tries: int = 0) -> Any:
        """Sends the bytes of `group` and a task of them (not shared);
        returns its future (None when no file of it is left to send)."""
        readable = []
        for f in group:
            content = _read(f.path)
            if content is None:
                # Unreadable here: the library's reason, as a worker would give it.
                writer.write(*scan_tuples(f.path, f.size, f.mtime_ns, True, sha256, file_digest))
                tracker.add(f.size)
                continue
            readable.append((f.path, f.size, f.mtime_ns, content))
        if not readable:
            return None
        group = [f for f in group if any(f.path == r[0] for r in readable)]
        data = _scatter(client, readable)
        future = client.submit(scan_items, data, sha256, file_digest, pure=False, priority=len(tasks) - rank)
        sent[future.key] = (rank, group, data, tries)
        return future

    pending = iter(enumerate(tasks))
    # The results are fetched from the workers in the client's own thread
    # as the tasks end, while this one writes.
    futures = as_completed(with_results=True)
    in_flight = 0
    if shared:
        # All in one message to the scheduler, which runs them in this
        # order (their keys carry the rank).
        token = uuid.uuid4().hex
        keys = ["scan_items-%06d-%s" % (rank, token) for rank in range(len(tasks))]
        items = [[(f.path, f.size, f.mtime_ns, None) for f in group] for group in tasks]
        mapped = client.map(scan_items, items, sha256=sha256, file_digest=file_digest, key=keys)
        for rank, future in enumerate(mapped):
            sent[future.key] = (rank, tasks[rank], None, 0)
        futures.update(mapped)
    else:
        in_flight = _fill(pending, futures, submit, 0)
    try:
        for future, results in futures:
            rank, group, data, tries = sent.pop(future.key)
            if future.status == "cancelled":
                if data is None:
                    future.result()  # raises CancelledError
                # The worker that held the bytes was lost with them: send them again.
                if tries + 1 >= _MOST_TRIES:
                    raise RuntimeError("the bytes of %d files were lost with a worker %d times"
                                       % (len(group), _MOST_TRIES))
                again = submit(rank, group, tries + 1)
                if again is not None:
                    futures.add(again)
                continue
            for scanned in results:
                writer.write(*scanned)
                tracker.add(scanned[0][2])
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


def _scatter(client: Any, readable: List[Item]) -> Any:
    """The future of `readable` sent straight to a worker (not through the
    scheduler in the task). A worker that is lost as the bytes go is left
    out by the scheduler soon after: the bytes go again, to another."""
    import time

    for attempt in range(1, _MOST_TRIES):
        try:
            return client.scatter([readable], direct=True, hash=False)[0]
        except OSError:  # distributed's CommClosedError among them
            time.sleep(0.1 * attempt)
    return client.scatter([readable], direct=True, hash=False)[0]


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
