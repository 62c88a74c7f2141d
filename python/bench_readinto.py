#!/usr/bin/env python3
"""Python readinto of 10 MiB against the C read, on one record from the page cache.

Makes a container with varnelo-mkimage (an item of random bytes, plain and
enciphered), then times reads of the whole item in 10 MiB pieces:

  C          a small C program calling varnelo_archive_read in a loop
  ctypes     Python calling varnelo_archive_read through ctypes directly
  readinto   Python through archive.open(record).readinto(buffer)

The three take turns, a few rounds each, several times over, all on one
processor core (the C program inherits the affinity), so that they share
the machine's conditions; each figure is the best round (GiB/s) and the
ratio is readinto over C. The processor and the machine's load are printed
with them.

  /usr/bin/python3 python/bench_readinto.py [--build build/linux/bin] [--mib 200] [--turns 5] [--cpu N]
"""

from __future__ import annotations

import argparse
import ctypes
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

PIECE = 10 << 20

C_PROGRAM = r"""
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include "varnelo_archive.h"

/* Prints the best time in seconds of `rounds` whole reads of record 0 in
   `piece`-byte reads; exits 1 on any failure. */
int main(int argc, char **argv) {
    if (argc != 4) return 2;
    size_t piece = (size_t)strtoull(argv[2], NULL, 10);
    int rounds = atoi(argv[3]);
    VarneloArchive *archive = NULL;
    if (varnelo_archive_open(argv[1], &archive, NULL) != VARNELO_ARCHIVE_OK) return 1;
    VarneloRecord record;
    if (varnelo_archive_record(archive, 0, &record) != VARNELO_ARCHIVE_OK) return 1;
    unsigned char *buffer = malloc(piece);
    if (buffer == NULL) return 1;
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        uint64_t position = 0;
        for (;;) {
            size_t count = 0;
            if (varnelo_archive_read(archive, 0, position, buffer, piece, &count) != VARNELO_ARCHIVE_OK) return 1;
            if (count == 0) break;
            position += count;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        if (position != record.held) return 1;
        double s = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
        if (s < best) best = s;
    }
    printf("%.9f\n", best);
    free(buffer);
    varnelo_archive_close(archive);
    return 0;
}
"""


def processor() -> str:
    """The processor's name, family and model, from /proc/cpuinfo."""
    fields = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            key = key.strip()
            if key in ("model name", "cpu family", "model") and key not in fields:
                fields[key] = value.strip()
            if not line.strip() and fields:
                break
    except OSError:
        return "unknown processor"
    return "%s (family %s, model %s)" % (fields.get("model name", "?"), fields.get("cpu family", "?"),
                                         fields.get("model", "?"))


def load() -> str:
    try:
        return "load %s, %d cores" % (" ".join(Path("/proc/loadavg").read_text().split()[:3]), os.cpu_count() or 0)
    except OSError:
        return "load unknown"


def best_of(rounds: int, run) -> float:
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(HERE.parent / "build" / "linux" / "bin"),
                        help="folder with libvarnelo-archive.so.1 and varnelo-mkimage")
    parser.add_argument("--mkimage", help="varnelo-mkimage to use (default: the one in --build)")
    parser.add_argument("--mib", type=int, default=200, help="the item's size in MiB (at most 250)")
    parser.add_argument("--turns", type=int, default=5, help="turns of each way, 3 rounds a turn")
    parser.add_argument("--cpu", type=int, help="the core to run on (default: the last one allowed)")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    library = build / "libvarnelo-archive.so.1"
    os.environ.setdefault("VARNELO_LIBRARY", str(library))
    import varnelo
    from varnelo import _lib

    size = args.mib << 20
    allowed = sorted(os.sched_getaffinity(0))
    cpu = args.cpu if args.cpu is not None else allowed[-1]
    os.sched_setaffinity(0, {cpu})
    rounds = 3
    cc = shutil.which("cc") or shutil.which("gcc")
    print("Python readinto against the C read: %d MiB item, %d MiB reads, best of %d turns of %d rounds, core %d;"
          " %s; %s" % (args.mib, PIECE >> 20, args.turns, rounds, cpu, processor(), load()))
    print("%-11s %10s %10s %10s %9s" % ("form", "C GiB/s", "ctypes", "readinto", "ratio"))
    with tempfile.TemporaryDirectory() as work:
        work_path = Path(work)
        (work_path / "item").write_bytes(random.Random(1).randbytes(size))
        harness = None
        if cc is not None:
            (work_path / "read.c").write_text(C_PROGRAM)
            harness = work_path / "read"
            subprocess.run([cc, "-O2", "-o", str(harness), str(work_path / "read.c"),
                            "-I", str(HERE.parent / "include"), str(library), "-Wl,-rpath," + str(build)],
                           check=True)
        for form in ("plain", "enciphered"):
            manifest = work_path / ("%s.manifest" % form)
            manifest.write_text("enciphered %s\nitem BENCH data item\n" % ("yes" if form == "enciphered" else "no"))
            image = work_path / ("%s.img" % form)
            subprocess.run([args.mkimage or str(build / "varnelo-mkimage"), str(manifest), str(image)], check=True,
                           stdout=subprocess.DEVNULL)
            with varnelo.open(image) as archive:
                record = archive.records[0]
                buffer = bytearray(PIECE)
                lib = _lib.library()
                handle = archive._handle
                address = ctypes.addressof((ctypes.c_char * PIECE).from_buffer(buffer))
                count = ctypes.c_size_t()

                def direct() -> None:
                    position = 0
                    while True:
                        if lib.varnelo_archive_read(handle, 0, position, address, PIECE, ctypes.byref(count)) != 0:
                            raise RuntimeError("read failed")
                        if count.value == 0:
                            break
                        position += count.value
                    assert position == record.held

                def through_file() -> None:
                    with archive.open(record) as f:
                        total = 0
                        while True:
                            n = f.readinto(buffer)
                            if n == 0:
                                break
                            total += n
                    assert total == record.held

                through_file()  # the file into the page cache
                c_s = ctypes_s = file_s = float("inf")
                for _ in range(args.turns):
                    if harness is not None:
                        run = subprocess.run([str(harness), str(image), str(PIECE), str(rounds)],
                                             capture_output=True, text=True, check=True)
                        c_s = min(c_s, float(run.stdout))
                    ctypes_s = min(ctypes_s, best_of(rounds, direct))
                    file_s = min(file_s, best_of(rounds, through_file))
            if harness is None:
                c_s = None
            gib = size / (1 << 30)
            c_rate = "%10.2f" % (gib / c_s) if c_s else "%10s" % "-"
            ratio = "%8.3fx" % (c_s / file_s) if c_s else "%9s" % "-"
            print("%-11s %s %10.2f %10.2f %s" % (form, c_rate, gib / ctypes_s, gib / file_s, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main())
