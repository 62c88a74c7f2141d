"""The SQL of docs/corpus.md, run on a corpus index whose answers are known.

Every ```sql block of the page is taken from it as it is written, run on an
index of a small corpus made here (versions of one container, copies of
items across containers, records that do not read whole, enciphered and
plain containers, files that are no container, a second run after changes)
and its rows compared with the answers the corpus was made to give.
"""

from __future__ import annotations

import datetime
import hashlib
import itertools
import os
import sqlite3
import subprocess
import time
from pathlib import Path
from typing import Any, Dict, List, NamedTuple, Tuple

import pytest

from conftest import PROJECT, VARNELO, first_data_offset, make_container, patch_u32, random_bytes

DOC = PROJECT / "docs" / "corpus.md"


class Block(NamedTuple):
    heading: str
    number: int  # its place among its heading's blocks, from 1
    sql: str


def doc_blocks() -> List[Block]:
    """The page's ```sql blocks, each with the heading it stands under."""
    blocks: List[Block] = []
    heading = ""
    fence = None  # the language of the fenced block we are in
    sql: List[str] = []
    for line in DOC.read_text(encoding="utf-8").splitlines():
        text = line.strip()
        if fence is None and text.startswith("```"):
            fence, sql = text[3:], []
        elif fence is not None and text == "```":
            if fence == "sql":
                number = 1 + sum(1 for b in blocks if b.heading == heading)
                blocks.append(Block(heading, number, "\n".join(sql)))
            fence = None
        elif fence is not None:
            sql.append(line)
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    assert fence is None, "an unclosed fenced block in " + str(DOC)
    return blocks


BLOCKS = doc_blocks()


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def mtime_text(ns: int) -> str:
    when = datetime.datetime.fromtimestamp(ns // 10**9, datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%S") + ".%09dZ" % (ns % 10**9)


def utc_now(later: int = 0) -> str:
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=later)
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


class Between:
    """Equal to a text from `low` to `high`, as the times the index writes compare."""

    def __init__(self, low: str, high: str) -> None:
        self.low, self.high = low, high

    def __eq__(self, other: object) -> bool:
        return isinstance(other, str) and self.low <= other <= self.high

    def __repr__(self) -> str:
        return "<a text from %s to %s>" % (self.low, self.high)


# The items: invented tags and random bytes, one seed each so that only the
# copies made on purpose share a digest.
BOOT = random_bytes(4099, 101)
KERNEL_1 = random_bytes(70001, 102)
KERNEL_2 = random_bytes(80000, 103)
CONF = random_bytes(21, 104)
README = random_bytes(37, 105)
README_2 = random_bytes(16, 106)
README_2B = random_bytes(16, 107)
OLD = random_bytes(100, 108)
NEW = random_bytes(5, 109)
KEY = random_bytes(3000, 110)
FIRST = random_bytes(500, 111)
SECOND = random_bytes(3000, 112)
OUTSIDE = random_bytes(300, 113)
SHORT = random_bytes(200, 114)
FINE = random_bytes(50, 115)

RELEASE_1 = [
    ("BOOT", "loader", BOOT),
    ("KERNEL", "image", KERNEL_1),
    ("CONF", "main", CONF),
    ("NOTES", "readme", README),
    ("NOTES", "readme", README_2),
    ("OLD", "stuff", OLD),
]
# The next version: the kernel changed and moved to the front, the second
# readme changed, OLD removed, NEW and a third readme (a copy of the first)
# added.
RELEASE_2 = [
    ("KERNEL", "image", KERNEL_2),
    ("BOOT", "loader", BOOT),
    ("CONF", "main", CONF),
    ("NOTES", "readme", README),
    ("NOTES", "readme", README_2B),
    ("NEW", "part", NEW),
    ("NOTES", "readme", README),
]

STORELEN_AT, OFFSET_AT = 36, 44  # in a 1024-byte record


def table_offset(path: Path) -> int:
    return int.from_bytes(path.read_bytes()[60:64], "little")


def tool_index(db: Path, root: Path) -> None:
    run = subprocess.run([str(VARNELO), "index", "-o", str(db), str(root), "--sha256", "-q"], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr


def python_index(db: Path, root: Path) -> None:
    import varnelo

    varnelo.index(str(db), [str(root)], sha256=True)


def tool_missing(top: Path) -> str:
    """Why this build's varnelo cannot index, or "" when it can."""
    (top / "nothing").mkdir()
    run = subprocess.run([str(VARNELO), "index", "-o", str(top / "probe.db"), str(top / "nothing"), "-q"],
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0 and "is not available in this build" in run.stderr:
        return run.stderr.strip()
    assert run.returncode == 0, run.stderr
    return ""


def python_missing(top: Path) -> str:
    import varnelo

    try:
        getattr(varnelo, "index")
    except AttributeError:
        return "this varnelo package has no index"
    return ""


# The two that write a corpus index: the tool and the Python package.
INDEXERS = {"varnelo index": (tool_index, tool_missing), "varnelo.index": (python_index, python_missing)}


class Corpus(NamedTuple):
    db: Path
    root: Path
    since: str  # between the two runs
    until: str  # after the second
    later: str  # a second after that


@pytest.fixture(scope="module", params=sorted(INDEXERS))
def corpus(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Corpus:
    run_index, missing = INDEXERS[request.param]
    top = tmp_path_factory.mktemp("corpus")
    why = missing(top)
    if why:
        pytest.skip(why)
    root = top / "samples"
    parts = top / "parts"
    for folder in (root / "release-1", root / "release-2", root / "damaged", root / "incoming", parts):
        folder.mkdir(parents=True)

    serial = itertools.count()

    def container(items: List[Tuple[str, str, bytes]], enciphered: bool, where: Path) -> Path:
        made = make_container(parts, items, enciphered, name="%d.img" % next(serial))
        os.replace(made.path, where)
        return where

    container(RELEASE_1, False, root / "release-1" / "fw.img")
    container(RELEASE_2, False, root / "release-2" / "fw.img")
    sealed = container([("BOOT", "loader", BOOT), ("KEY", "blob", KEY)], True, root / "sealed.img")
    os.symlink(sealed.name, root / "link-to-sealed.img")  # not followed: indexed once
    whole = container([("AAA", "first", FIRST), ("AAA", "second", SECOND)], False, root / "damaged" / "whole.img")
    # The same container, cut 1000 bytes into its second item.
    cut = root / "damaged" / "cut.img"
    cut.write_bytes(whole.read_bytes()[: first_data_offset(whole, 1) + 1000])
    # One record past the file's end, one stored shorter than its length.
    odd = container(
        [("BBB", "outside", OUTSIDE), ("BBB", "short", SHORT), ("BBB", "fine", FINE)], False, root / "damaged" / "odd.img"
    )
    table = table_offset(odd)
    patch_u32(odd, table + OFFSET_AT, odd.stat().st_size + 4096)
    patch_u32(odd, table + 1024 + STORELEN_AT, 150)
    os.mkfifo(root / "fifo")
    (root / "short.bin").write_bytes(b"0123456789")
    (root / "notes.txt").write_text("first notes\n")
    (root / "empty.bin").write_bytes(b"")

    db = top / "corpus.db"
    run_index(db, root)
    # The second run's rows are written in a later second than the first's.
    first_done = utc_now()
    while utc_now() == first_done:
        time.sleep(0.05)
    since = utc_now()
    container([("NEW", "part", NEW)], False, root / "incoming" / "new.img")
    (root / "notes.txt").write_text("notes, longer now\n" * 11 + "\n")
    (root / "empty.bin").unlink()
    run_index(db, root)
    return Corpus(db, root, since, utc_now(), utc_now(later=1))


def expected_answers(c: Corpus) -> Dict[Tuple[str, int], List[Tuple[Dict[str, Any], List[Tuple[Any, ...]]]]]:
    """Each block's cases: the parameters and the rows they must give."""
    r = str(c.root)
    rel1, rel2 = r + "/release-1/fw.img", r + "/release-2/fw.img"
    sealed, new = r + "/sealed.img", r + "/incoming/new.img"
    cut, whole, odd = r + "/damaged/cut.img", r + "/damaged/whole.img", r + "/damaged/odd.img"
    ok = [rel1, rel2, sealed, new, cut, whole, odd]
    sizes = {p: os.path.getsize(p) for p in ok}
    total, enciphered = sum(sizes.values()), sizes[sealed]

    shared = sorted(
        [(sha(BOOT), 3, 3, len(BOOT)), (sha(README), 2, 3, len(README)), (sha(CONF), 2, 2, len(CONF)),
         (sha(NEW), 2, 2, len(NEW)), (sha(FIRST), 2, 2, len(FIRST))],
        key=lambda row: (-row[1], -row[2], row[0]),
    )
    where = sorted(
        [
            (sha(BOOT), rel1, 0, "BOOT.loader", len(BOOT)),
            (sha(BOOT), rel2, 1, "BOOT.loader", len(BOOT)),
            (sha(BOOT), sealed, 0, "BOOT.loader", len(BOOT)),
            (sha(README), rel1, 3, "NOTES.readme", len(README)),
            (sha(README), rel2, 3, "NOTES.readme", len(README)),
            (sha(README), rel2, 6, "NOTES.readme~6", len(README)),
            (sha(CONF), rel1, 2, "CONF.main", len(CONF)),
            (sha(CONF), rel2, 2, "CONF.main", len(CONF)),
            (sha(NEW), new, 0, "NEW.part", len(NEW)),
            (sha(NEW), rel2, 5, "NEW.part", len(NEW)),
            (sha(FIRST), cut, 0, "AAA.first", len(FIRST)),
            (sha(FIRST), whole, 0, "AAA.first", len(FIRST)),
        ]
    )
    notes = c.root / "notes.txt"
    return {
        ("Which containers hold an item with this digest", 1): [
            (
                {"digest": sha(BOOT).upper()},
                [(rel1, 0, "BOOT.loader", 4099), (rel2, 1, "BOOT.loader", 4099), (sealed, 0, "BOOT.loader", 4099)],
            ),
            ({"digest": sha(SECOND)}, [(whole, 1, "AAA.second", 3000)]),  # not the cut copy's
            ({"digest": sha(b"")}, []),
        ],
        ("Which digests several containers share", 1): [({}, shared)],
        ("Which digests several containers share", 2): [({}, where)],
        ("What changed between two containers", 1): [
            (
                {"a": rel1, "b": rel2},
                [
                    ("changed", "KERNEL.image", "KERNEL", "image", 1, 0, sha(KERNEL_1), sha(KERNEL_2)),
                    ("changed", "NOTES.readme~4", "NOTES", "readme", 4, 4, sha(README_2), sha(README_2B)),
                    ("removed", "OLD.stuff", "OLD", "stuff", 5, None, sha(OLD), None),
                    ("added", "NEW.part", "NEW", "part", None, 5, None, sha(NEW)),
                    ("added", "NOTES.readme~6", "NOTES", "readme", None, 6, None, sha(README)),
                ],
            ),
            (
                {"a": rel2, "b": rel1},
                [
                    ("changed", "KERNEL.image", "KERNEL", "image", 0, 1, sha(KERNEL_2), sha(KERNEL_1)),
                    ("changed", "NOTES.readme~4", "NOTES", "readme", 4, 4, sha(README_2B), sha(README_2)),
                    ("removed", "NEW.part", "NEW", "part", 5, None, sha(NEW), None),
                    ("removed", "NOTES.readme~6", "NOTES", "readme", 6, None, sha(README), None),
                    ("added", "OLD.stuff", "OLD", "stuff", None, 5, None, sha(OLD)),
                ],
            ),
            ({"a": whole, "b": cut}, [("unknown", "AAA.second", "AAA", "second", 1, 1, sha(SECOND), None)]),
            ({"a": rel1, "b": rel1}, []),
            (
                {"a": whole, "b": r + "/not-indexed.img"},
                [
                    ("removed", "AAA.first", "AAA", "first", 0, None, sha(FIRST), None),
                    ("removed", "AAA.second", "AAA", "second", 1, None, sha(SECOND), None),
                ],
            ),
        ],
        ("Which records are cut short", 1): [({}, [(cut, 1, "AAA.second", 3000, 1000, 2000)])],
        ("Which records do not read whole, in any way", 1): [
            (
                {},
                [
                    (cut, 1, "AAA.second", "cut-short", 3000, 1000),
                    (odd, 0, "BBB.outside", "outside", 300, 0),
                    (odd, 1, "BBB.short", "stored-short", 200, 150),
                ],
            )
        ],
        ("Which records do not read whole, in any way", 2): [
            ({}, [("complete", 20, 7), ("cut-short", 1, 1), ("outside", 1, 1), ("stored-short", 1, 1)])
        ],
        ("How much of the corpus is enciphered", 1): [
            ({}, [(7, 1, round(100.0 / 7, 1), total, enciphered, round(100.0 * enciphered / total, 1))])
        ],
        ("Which files are no container, and why", 1): [
            (
                {},
                [
                    (r + "/fifo", 0, "not a regular file"),
                    (str(notes), notes.stat().st_size, "no signature, plain or enciphered"),
                    (r + "/short.bin", 10, "it is too short for a header (10 bytes; a header is 80)"),
                ],
            )
        ],
        ("The largest records", 1): [
            (
                {},
                [
                    (rel2, 0, "KERNEL.image", 80000),
                    (rel1, 1, "KERNEL.image", 70001),
                    (rel1, 0, "BOOT.loader", 4099),
                    (rel2, 1, "BOOT.loader", 4099),
                    (sealed, 0, "BOOT.loader", 4099),
                    (cut, 1, "AAA.second", 3000),
                    (whole, 1, "AAA.second", 3000),
                    (sealed, 1, "KEY.blob", 3000),
                    (cut, 0, "AAA.first", 500),
                    (whole, 0, "AAA.first", 500),
                ],
            )
        ],
        ("What changed since a time", 1): [
            (
                {"since": c.since},
                [
                    (new, "ok", sizes[new], mtime_text(os.stat(new).st_mtime_ns), Between(c.since, c.until)),
                    (str(notes), "no signature, plain or enciphered", notes.stat().st_size,
                     mtime_text(notes.stat().st_mtime_ns), Between(c.since, c.until)),
                ],
            ),
            ({"since": c.later}, []),
        ],
    }


def test_every_block_has_its_answers(corpus: Corpus) -> None:
    found = {(b.heading, b.number) for b in BLOCKS}
    assert found == set(expected_answers(corpus)), "the page's SQL and the answers known here differ"


@pytest.mark.parametrize("block", BLOCKS, ids=["%s #%d" % (b.heading, b.number) for b in BLOCKS])
def test_query_answers(corpus: Corpus, block: Block) -> None:
    cases = expected_answers(corpus).get((block.heading, block.number))
    assert cases, "no known answers for this block"
    db = sqlite3.connect(str(corpus.db))
    try:
        for params, rows in cases:
            assert db.execute(block.sql, params).fetchall() == rows, params
    finally:
        db.close()
