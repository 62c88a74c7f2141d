"""Build or bring up to date a corpus index: varnelo.index(), and its command.

    python -m varnelo.index [--scheduler tcp://HOST:PORT] [-j N] [--sha256]
                            [--file-digest] [--follow] [--send-bytes] [-q] [-v]
                            CORPUS.db PATH...

writes into the SQLite database CORPUS.db a row for every file under the
PATHs (files given, folders walked) and one for every record of each
container, as ``varnelo index -o CORPUS.db PATH...`` does: the same schema,
rows and incremental rules. This module is also the function
``varnelo.index(db, paths, ...)``: calling it calls
:func:`varnelo._corpus.index`.

On one machine the containers are read by -j N threads. With --scheduler
they are read by the workers of a running Dask distributed cluster, and
this process alone writes the database. The workers open the files by
path, so every worker must see the corpus at the same paths as this
process (a shared or identically mounted file system); with --send-bytes
this process reads each file and sends its bytes instead, for workers that
do not see it. Each worker needs this package importable (PYTHONPATH) and
the archive library (VARNELO_LIBRARY, or the loader's path) in its
environment:

    dask-scheduler --host 0.0.0.0 --port 8786
    VARNELO_LIBRARY=/opt/varnelo/lib/libvarnelo-archive.so.1 PYTHONPATH=/opt/varnelo/python \\
        dask-worker tcp://SCHEDULER:8786 --nworkers 4 --nthreads 1
    python3 -m varnelo.index --scheduler tcp://SCHEDULER:8786 --sha256 corpus.db /mnt/corpus

Exit status: 0 when everything asked was looked at (files that are no
container included); 1 when a PATH was missing, a folder could not be
listed or a file could not be read (the rest is done); 2 for a bad command
line or a database that cannot be used; 6 when the database could not be
written (the disk full: what was committed stays); 130 when interrupted
(SIGINT, SIGTERM: what was committed stays, each file whole).
"""

from __future__ import annotations

import argparse
import gc
import signal
import sys
import time
import types
from typing import Any, Dict, List, Optional

from ._corpus import MOST_JOBS, CorpusError, DatabaseError, Row, index as _index

__all__ = ["index", "main"]

index = _index

# The exit status of a database that opened but could not be written, as
# the tool's (an output refused).
_CANNOT_WRITE = 6


def _summary(counts: Dict[str, int], seconds: float) -> str:
    """The closing line, as the tool prints it."""
    def counted(n: int, one: str, more: str) -> str:
        return "%d %s" % (n, one if n == 1 else more)

    return "indexed %s: %s (%s), %s, %d unchanged, %d removed; %s hashed in %.2f s" % (
        counted(counts["files"], "file", "files"), counted(counts["containers"], "container", "containers"),
        counted(counts["records"], "record", "records"), counted(counts["others"], "other file", "other files"),
        counts["unchanged"], counts["removed"], counted(counts["hashed_bytes"], "byte", "bytes"), seconds)


def _size(n: float) -> str:
    """A count of bytes in B, KiB, MiB or GiB."""
    for unit in ("B", "KiB", "MiB"):
        if n < 1024.0:
            return ("%d %s" % (n, unit)) if unit == "B" else ("%.1f %s" % (n, unit))
        n /= 1024.0
    return "%.1f GiB" % n


class _Bar:
    """Progress on standard error (a terminal): files and bytes done, rate, time left."""

    def __init__(self) -> None:
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    def __call__(self, files: int, files_total: int, done: int, total: int) -> None:
        now = time.monotonic()
        if now - self.last < 0.2 and files < files_total:
            return
        self.last = now
        rate = done / max(now - self.start, 1e-6)
        left = (total - done) / rate if rate > 0 else 0
        line = "%d/%d files, %s of %s, %s/s, %d s left" % (files, files_total, _size(done), _size(total),
                                                           _size(rate), left)
        sys.stderr.write("\r" + line[:79].ljust(79))
        sys.stderr.flush()
        self.shown = True

    def finish(self) -> None:
        if self.shown:
            sys.stderr.write("\r" + " " * 79 + "\r")
            sys.stderr.flush()


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m varnelo.index",
        description="Write a row for every file under the PATHs, and one for every record of each "
                    "container, into the SQLite database CORPUS.db (made when absent); a later run "
                    "reads only what changed and removes the rows of files gone.",
        epilog="With --scheduler the containers are read by the workers of a running Dask distributed "
               "cluster: they open the files by path (the same paths must reach the same files on every "
               "worker), or with --send-bytes get each file's bytes from this process. Workers need the "
               "varnelo package (PYTHONPATH) and the archive library (VARNELO_LIBRARY) in their "
               "environment. Exit status: 0 done; 1 a PATH missing, a folder not listed or a file not "
               "read; 2 usage or a database that cannot be used; 6 the database not written; "
               "130 interrupted.")
    parser.add_argument("db", metavar="CORPUS.db", help="the index database")
    parser.add_argument("paths", metavar="PATH", nargs="+", help="a file, or a folder to walk")
    parser.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                        help="read the containers on this Dask distributed cluster's workers")
    parser.add_argument("-j", "--jobs", type=int, metavar="N",
                        help="threads reading containers here (default $VARNELO_JOBS, else the processors)")
    parser.add_argument("--sha256", action="store_true", help="the SHA-256 of every whole record's bytes")
    parser.add_argument("--file-digest", action="store_true", help="the SHA-256 of every file as a whole")
    parser.add_argument("--follow", action="store_true", help="follow links met while walking folders")
    parser.add_argument("--send-bytes", action="store_true",
                        help="with --scheduler: send each file's bytes to the workers (no shared file system)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no closing line")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="a line for each file written, on standard error")
    return parser


class _Stopped(BaseException):
    """SIGTERM, raised in the main thread as SIGINT's KeyboardInterrupt is."""


def main(argv: Optional[List[str]] = None) -> int:
    """The command; returns its exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.send_bytes and not args.scheduler:
        parser.error("--send-bytes sends files to a cluster's workers: it needs --scheduler")
    if args.jobs is not None and args.scheduler:
        parser.error("-j sets the threads of a local run; with --scheduler the cluster's workers read")
    if args.jobs is not None and not 1 <= args.jobs <= MOST_JOBS:
        parser.error("-j needs a number from 1 to %d, not %d" % (MOST_JOBS, args.jobs))

    failed = [False]

    def told(error: OSError) -> None:
        failed[0] = True
        sys.stderr.write("varnelo: '%s': %s\n" % (error.filename, error.strerror))

    def written(row: Row) -> None:
        if row["status"] == "ok":
            count = len(row["records"])
            line = "%s: ok, %d %s" % (row["path"], count, "record" if count == 1 else "records")
        else:
            line = "%s: %s" % (row["path"], row["status"])
        if bar is not None:
            bar.finish()
        sys.stderr.write(line + "\n")

    bar = _Bar() if sys.stderr.isatty() else None

    def stop(signum: int, frame: Any) -> None:
        raise _Stopped()

    previous = signal.signal(signal.SIGTERM, stop)
    client = None
    start = time.monotonic()
    try:
        if args.scheduler:
            # distributed's import and connection (which imports more to
            # tell the scheduler its versions) make many objects and no
            # garbage: the cyclic collector is held off meanwhile, and what
            # they made is left out of its later passes, the one at exit
            # among them.
            gc.disable()
            try:
                try:
                    from distributed import Client
                except ImportError as error:
                    sys.stderr.write("varnelo: --scheduler needs Dask's distributed (python3-distributed): %s\n"
                                     % error)
                    return 2
                try:
                    client = Client(args.scheduler, timeout=60)
                except (OSError, TimeoutError) as error:
                    sys.stderr.write("varnelo: cannot reach the scheduler %s: %s\n" % (args.scheduler, error))
                    return 1
            finally:
                gc.enable()
            gc.freeze()
        counts = _index(args.db, args.paths, jobs=args.jobs, sha256=args.sha256, file_digest=args.file_digest,
                        follow=args.follow, client=client, shared=not args.send_bytes, onerror=told,
                        verbose=written if args.verbose else None, progress=bar)
    except DatabaseError as error:
        if bar is not None:
            bar.finish()
        sys.stderr.write("varnelo: %s\n" % error)
        return _CANNOT_WRITE if _write_failure(error) else 2
    except (KeyboardInterrupt, _Stopped):
        if bar is not None:
            bar.finish()
        sys.stderr.write("varnelo: interrupted\n")
        return 130
    except CorpusError as error:  # pragma: no cover - onerror takes them
        sys.stderr.write("varnelo: %s\n" % error)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)
        if client is not None:
            client.close()
    if bar is not None:
        bar.finish()
    if not args.quiet:
        sys.stdout.write(_summary(counts, time.monotonic() - start) + "\n")
    return 1 if failed[0] else 0


def _write_failure(error: DatabaseError) -> bool:
    """True for a failure while writing an open database (as the disk
    being full), not one of opening it."""
    return getattr(error, "writing", False)


class _Module(types.ModuleType):
    """This module, callable as varnelo.index(db, paths, ...)."""

    def __call__(self, db: Any, paths: Any, **options: Any) -> Dict[str, int]:
        return _index(db, paths, **options)


_Module.__call__.__doc__ = _index.__doc__
sys.modules[__name__].__class__ = _Module

if __name__ == "__main__":
    sys.exit(main())
