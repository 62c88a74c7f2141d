"""varnelo.add, remove and rename: the same bytes as the tool's commands,
every other record read as before, round trips, warnings and refusals."""

from __future__ import annotations

import shutil
import subprocess
import warnings
from pathlib import Path
from typing import List, Tuple

import pytest

import varnelo
from conftest import VARNELO, Container, random_bytes

# The sample's records: (tags, data) as a reader sees them.
Seen = List[Tuple[bytes, bytes, bytes]]


def seen(path: Path) -> Seen:
    with varnelo.open(path) as a:
        return [(r.maintype, r.subtype, a.read(r)) for r in a]


def tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(VARNELO), *args], capture_output=True, timeout=60)


def copy(sample: Container, tmp_path: Path, name: str) -> Path:
    out = tmp_path / name
    shutil.copyfile(sample.path, out)
    return out


# Each edit through the package and through the tool, on copies of the
# sample: the same bytes out, and the result checks.
EDITS = [
    ("add", lambda p, data: varnelo.add(p, b"EXTRA", b"more ", Path(data)), ["EXTRA", "more\\x20"]),
    ("remove-index", lambda p, data: varnelo.remove(p, 1), ["--index", "1"]),
    ("remove-tags", lambda p, data: varnelo.remove(p, (b"NOTES", b"readme")), ["NOTES", "readme"]),
    ("rename", lambda p, data: varnelo.rename(p, 0, b"ALPHA", b"config\0x"), ["--index", "0", "ALPHA", "config\\0x"]),
]


@pytest.mark.parametrize("name,edit,args", EDITS, ids=[e[0] for e in EDITS])
def test_edits_give_the_tools_bytes(sample: Container, tmp_path: Path, name: str, edit, args: List[str]) -> None:
    data = tmp_path / "data.bin"
    data.write_bytes(random_bytes(3000, 8))
    ours = copy(sample, tmp_path, "ours.img")
    theirs = copy(sample, tmp_path, "theirs.img")
    edit(ours, data)
    command = name.split("-")[0]
    extra = [str(data)] if command == "add" else []
    run = tool(command, str(theirs), *args, *extra)
    assert run.returncode == 0, run.stderr
    assert ours.read_bytes() == theirs.read_bytes()
    assert tool("check", str(ours), "-q").returncode == 0


def test_add_then_remove_gives_the_records_back(sample: Container, tmp_path: Path) -> None:
    before = seen(sample.path)
    out = tmp_path / "added.img"
    result = varnelo.add(sample.path, "NEW", "one", b"new bytes", output=out)
    assert result.index == len(before) and result.found == result.index and result.itemcount == len(before) + 1
    after = seen(out)
    assert after[:-1] == before and after[-1] == (b"NEW", b"one", b"new bytes")
    varnelo.remove(out, result.index)
    assert seen(out) == before


def test_rename_and_back_gives_the_same_bytes(sample: Container, tmp_path: Path) -> None:
    image = copy(sample, tmp_path, "r.img")
    original = image.read_bytes()
    varnelo.rename(image, (b"MEDIA", b"payload"), b"MEDIA", b"other")
    assert image.read_bytes() != original
    varnelo.rename(image, (b"MEDIA", b"other"), b"MEDIA", b"payload")
    assert image.read_bytes() == original


def test_tags_that_another_record_has_warn(sample: Container, tmp_path: Path) -> None:
    with pytest.warns(varnelo.UnreachableRecordWarning) as caught:
        varnelo.add(sample.path, b"NOTES", b"intro", b"x", output=tmp_path / "a.img")
    assert str(caught[0].message) == (
        'record 6 ("NOTES" "intro") is reachable only by its index: a lookup of its tags finds record 1 '
        '("NOTES" "intro")'
    )
    with pytest.warns(varnelo.UnreachableRecordWarning) as caught:
        result = varnelo.rename(sample.path, 0, b"NOTES", b"intro", output=tmp_path / "b.img")
    assert result.found == 0 and result.shadowed == 1
    assert "record 1 (\"NOTES\" \"intro\"), which it found before, is now reachable only by its index" in str(
        caught[0].message
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        varnelo.add(sample.path, b"NOTES", b"fresh", b"x", output=tmp_path / "c.img")


def test_refusals_leave_everything_as_it_was(sample: Container, tmp_path: Path) -> None:
    original = sample.path.read_bytes()
    taken = tmp_path / "taken.img"
    taken.write_bytes(b"mine")
    with pytest.raises(varnelo.NotFoundError, match="has no item"):
        varnelo.remove(sample.path, (b"NOPE", b"x"))
    with pytest.raises(IndexError, match=r"has no record 6 \(it has 6\)"):
        varnelo.rename(sample.path, 6, b"A", b"b")
    with pytest.raises(ValueError):
        varnelo.add(sample.path, b"TOOLONGMAIN", b"x", b"")
    with pytest.raises(varnelo.TargetExistsError):
        varnelo.add(sample.path, b"A", b"b", b"x", output=taken)
    with pytest.raises(TypeError):
        varnelo.add(sample.path, b"A", b"b", "text")
    not_a_container = tmp_path / "text.img"
    not_a_container.write_bytes(b"x" * 200)
    with pytest.raises(varnelo.NotAContainerError):
        varnelo.remove(not_a_container, 0)
    assert sample.path.read_bytes() == original and taken.read_bytes() == b"mine"
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("parts-")) == [
        sample.path.name,
        "taken.img",
        "text.img",
    ]
