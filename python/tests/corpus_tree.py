"""A corpus of containers and other files for the index tests, and the
index database's rows in a form that two databases can be compared by."""

from __future__ import annotations

import os
import sqlite3
from pathlib import Path
from typing import Dict, List, Tuple

from conftest import SAMPLE_ITEMS, make_container, patch_u32, random_bytes


def container_bytes(scratch: Path, items, enciphered: bool, name: str) -> bytes:
    """A container's bytes, made in `scratch` (whose parts stay there)."""
    return make_container(scratch, items, enciphered, name=name).path.read_bytes()


def build(root: Path, scratch: Path) -> Dict[str, Path]:
    """Fills `root` with the corpus; returns some of its files by role.

    root/
      a/b/enc.img        enciphered
      a/b/same.img       the same bytes as a/one.img
      a/cut.img          enciphered, cut inside its last record's data
      a/one.img          plain, the shared sample
      a/stored.img       plain: a record stored short, one outside the file
      bad\\xff.img        a plain container under a name that is no UTF-8
      empty/             an empty folder
      fifo               a FIFO
      link-a -> a        a link to a folder
      link-one -> a/one.img
      loop -> .          a link to the corpus's own folder
      notes.txt          no signature
      table.img          its item table past the file's end
      tiny               too short for a header
    """
    root.mkdir(parents=True, exist_ok=True)
    (root / "a" / "b").mkdir(parents=True)
    (root / "empty").mkdir()
    one = container_bytes(scratch, SAMPLE_ITEMS, False, "one.img")
    (root / "a" / "one.img").write_bytes(one)
    (root / "a" / "b" / "same.img").write_bytes(one)
    (root / os.fsdecode(b"bad\xff.img")).write_bytes(one)
    enc_items = [("MEDIA", "video", random_bytes(100000, 11)), ("MEDIA", "video", random_bytes(33, 12)),
                 ("ALPHA", "x", b"")]
    (root / "a" / "b" / "enc.img").write_bytes(container_bytes(scratch, enc_items, True, "enc.img"))
    cut = container_bytes(scratch, enc_items[:1] + [("TAIL", "part", random_bytes(5000, 13))], True, "cut.img")
    (root / "a" / "cut.img").write_bytes(cut[:-3000])
    stored = root / "a" / "stored.img"
    stored.write_bytes(container_bytes(scratch, [("DATA", "a", random_bytes(900, 14)),
                                                 ("DATA", "b", random_bytes(700, 15)),
                                                 ("DATA", "c", random_bytes(50, 16))], False, "stored.img"))
    table = int.from_bytes(stored.read_bytes()[60:64], "little")
    patch_u32(stored, table + 36, 100)  # record 0: storelen 100 of filelen 900
    patch_u32(stored, table + 1024 + 44, 1 << 30)  # record 1: its data past the file's end
    (root / "notes.txt").write_text("no container here\n" * 20)
    (root / "tiny").write_bytes(b"0123456789")
    (root / "table.img").write_bytes(one[:3000])
    os.mkfifo(root / "fifo")
    os.symlink("a", root / "link-a")
    os.symlink("a/one.img", root / "link-one")
    os.symlink(".", root / "loop")
    return {"one": root / "a" / "one.img", "enc": root / "a" / "b" / "enc.img", "cut": root / "a" / "cut.img",
            "stored": stored, "fifo": root / "fifo", "notes": root / "notes.txt"}


CONTAINER_COLUMNS = ("path", "path_hex", "size", "mtime_ns", "mtime", "file_sha256", "form", "itemcount",
                     "tableoffset", "status", "sha256")
RECORD_COLUMNS = ("index", "maintype", "subtype", "maintype_bytes", "subtype_bytes", "name", "filelen",
                  "storelen", "offset", "check", "held", "reachable", "tags_find", "occurrence", "sha256")


def db_rows(db: Path) -> List[Tuple]:
    """Every container row (all columns but id and indexed_at) with its
    records (all columns but container), ordered by path_hex."""
    c = sqlite3.connect(db)
    try:
        out = []
        for row in c.execute("SELECT id, %s FROM containers ORDER BY path_hex" % ", ".join(CONTAINER_COLUMNS)):
            records = c.execute('SELECT %s FROM records WHERE container = ? ORDER BY "index"'
                                % ", ".join('"%s"' % k for k in RECORD_COLUMNS), (row[0],)).fetchall()
            out.append(tuple(row[1:]) + (tuple(records),))
    finally:
        c.close()
    return out


def scan_rows(rows) -> List[Tuple]:
    """scan()'s rows in db_rows()'s form."""
    out = []
    for row in rows:
        records = tuple(tuple(r[k] for k in RECORD_COLUMNS) for r in row["records"])
        out.append(tuple(row[k] for k in CONTAINER_COLUMNS) + (records,))
    return sorted(out, key=lambda r: r[1])


def many(root: Path, scratch: Path, count: int) -> None:
    """`count` containers of spread sizes, plain and enciphered, in folders of ten."""
    for i in range(count):
        size = [40, 3000, 70000, 400000][i % 4] * (1 + i % 3)
        items = [("PART", "p%d" % j, random_bytes(size // (j + 1), 1000 * i + j)) for j in range(1 + i % 4)]
        folder = root / ("f%02d" % (i // 10))
        folder.mkdir(parents=True, exist_ok=True)
        (folder / ("c%03d.img" % i)).write_bytes(container_bytes(scratch, items, i % 2 == 1, "c%03d.img" % i))
