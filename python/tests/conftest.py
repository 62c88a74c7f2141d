"""Shared fixtures: the built library and tools, and containers made for a test.

The tests run against a plain (unsanitized) Linux build: VARNELO_LIBRARY
names the library (default build/linux/bin/libvarnelo-archive.so.1 in the
project), and the tools are taken from VARNELO_TOOLS (default the library's
folder). Run them with Debian's interpreter:

    VARNELO_LIBRARY=build/linux/bin/libvarnelo-archive.so.1 /usr/bin/python3 -m pytest python/tests
"""

from __future__ import annotations

import json
import os
import random
import re
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
PROJECT = PYTHON_DIR.parent
os.environ.setdefault("VARNELO_LIBRARY", str(PROJECT / "build" / "linux" / "bin" / "libvarnelo-archive.so.1"))
LIBRARY = Path(os.environ["VARNELO_LIBRARY"]).resolve()
TOOLS = Path(os.environ.get("VARNELO_TOOLS", str(LIBRARY.parent)))
MKIMAGE = TOOLS / "varnelo-mkimage"
VARNELO = TOOLS / "varnelo"

sys.path.insert(0, str(PYTHON_DIR))


def pytest_sessionstart(session: pytest.Session) -> None:
    missing = [str(p) for p in (LIBRARY, MKIMAGE, VARNELO) if not p.exists()]
    if missing:
        raise pytest.UsageError(
            "the Python tests need the Linux build (cmake --build --preset linux); missing: " + ", ".join(missing)
        )


class Item(NamedTuple):
    maintype: str  # as the manifest writes it
    subtype: str
    data: bytes


class Container(NamedTuple):
    path: Path
    items: List[Item]
    enciphered: bool


def random_bytes(size: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(size)


def make_container(
    folder: Path, items: Sequence[Tuple[str, str, bytes]], enciphered: bool, name: str = "sample.img"
) -> Container:
    """Writes `items` (manifest tag texts and data) into a container with varnelo-mkimage."""
    work = folder / ("parts-" + name)
    work.mkdir(parents=True, exist_ok=True)
    lines = ["enciphered " + ("yes" if enciphered else "no")]
    for i, (main, sub, data) in enumerate(items):
        (work / ("item%d" % i)).write_bytes(data)
        lines.append("item %s %s item%d" % (main, sub, i))
    manifest = work / "manifest"
    manifest.write_text("\n".join(lines) + "\n")
    out = folder / name
    run = subprocess.run([str(MKIMAGE), str(manifest), str(out)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return Container(out, [Item(*i) for i in items], enciphered)


def tool_json(*args: str) -> Dict:
    """Runs the varnelo tool with --json and returns what it printed."""
    run = subprocess.run([str(VARNELO), *args, "--json"], capture_output=True, timeout=60)
    assert run.stdout, run.stderr
    return json.loads(run.stdout)


# Items of the shared sample: invented tags and random data of sizes around
# the cipher's 16-byte blocks.
SAMPLE_ITEMS = [
    ("ALPHA\\x20\\x20", "settings", random_bytes(21, 1)),
    ("NOTES", "intro", random_bytes(4099, 2)),
    ("MEDIA", "payload", random_bytes(70001, 3)),
    ("NOTES", "readme", random_bytes(37, 4)),
    ("NOTES", "readme", random_bytes(16, 5)),  # the same tags: not reachable by them
    ("EMPTY", "\\0", b""),
]


@pytest.fixture(params=[False, True], ids=["plain", "enciphered"])
def sample(request: pytest.FixtureRequest, tmp_path: Path) -> Container:
    return make_container(tmp_path, SAMPLE_ITEMS, request.param)


def header_codes(pattern: str) -> Dict[str, int]:
    """The numbers that include/varnelo_archive.h defines, by the part of their
    name after VARNELO_, for the names that match `pattern` (a regex)."""
    text = (PROJECT / "include" / "varnelo_archive.h").read_text()
    found = re.findall(r"^#define VARNELO_(%s)\s+(\d+)u?\b" % pattern, text, re.M)
    return {name: int(number) for name, number in found}


# The helpers below and the tests write the format's offsets (60: the table's
# offset in the header; 36, 40, 44: a record's storelen, filelen and offset)
# on purpose, as a check of the package that does not take its numbers from it.
def patch_u32(path: Path, offset: int, value: int) -> None:
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(value.to_bytes(4, "little"))


def first_data_offset(path: Path, index: Optional[int] = None) -> int:
    """Record `index`'s data offset in a plain container (the first record's by default)."""
    raw = path.read_bytes()
    table = int.from_bytes(raw[60:64], "little")
    i = index or 0
    return int.from_bytes(raw[table + 1024 * i + 44 : table + 1024 * i + 48], "little")
