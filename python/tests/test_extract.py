"""extract_all() against the tool's rules, as a table of cases."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Callable, Dict, List, NamedTuple, Optional

import pytest

import varnelo
import varnelo._extract
from conftest import PYTHON_DIR, VARNELO, Container, make_container, random_bytes

ITEMS = [
    ("ALPHA\\x20\\x20", "settings", random_bytes(21, 1)),
    ("NOTES", "readme", random_bytes(37, 2)),
    ("NOTES", "readme", random_bytes(4099, 3)),  # the same name: gets ~2
    ("MEDIA", "payload", random_bytes(70001, 4)),
    ("con", "\\0", random_bytes(5, 5)),  # a Windows device name, an empty tag
    ("Con", "\\0", random_bytes(6, 6)),  # the same name, case ignored
    ("odd/\\x01", "\\xff.\\x2e", random_bytes(17, 7)),
]
NAMES = ["ALPHA.settings", "NOTES.readme", "NOTES.readme~2", "MEDIA.payload", "_con._", "_Con._~5"]


def listing(folder: Path) -> Dict[str, object]:
    """Each entry's bytes, or "link:TARGET" for a symbolic link."""
    return {
        p.name: "link:" + os.readlink(p) if p.is_symlink() else p.read_bytes()
        for p in sorted(folder.iterdir())
        if p.is_symlink() or not p.is_dir()
    }


def temporaries(folder: Path) -> List[str]:
    return [p.name for p in folder.iterdir() if p.name.startswith(".")]


@pytest.fixture(params=[False, True], ids=["plain", "enciphered"])
def container(request: pytest.FixtureRequest, tmp_path: Path) -> Container:
    return make_container(tmp_path, ITEMS, request.param)


@pytest.fixture
def umask027():
    old = os.umask(0o027)
    yield 0o640
    os.umask(old)


def test_names_and_bytes_match_the_tool(container: Container, tmp_path: Path, umask027: int) -> None:
    by_tool = tmp_path / "by-tool"
    by_tool.mkdir()
    run = subprocess.run([str(VARNELO), "extract-all", str(container.path), "-d", str(by_tool)],
                         capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    out = tmp_path / "out"
    out.mkdir()
    with varnelo.open(container.path) as archive:
        results = archive.extract_all(out)
        assert [r.name for r in results] == [archive.file_name(i) for i in range(len(ITEMS))]
    assert listing(out) == listing(by_tool)
    assert [r.name for r in results][:6] == NAMES
    assert [(r.index, r.size, r.skipped) for r in results] == [(i, len(d), False) for i, (_, _, d) in enumerate(ITEMS)]
    assert results[0].path == os.path.join(str(out), NAMES[0])
    for p in out.iterdir():
        assert stat.S_IMODE(p.stat().st_mode) == umask027, p.name
    assert temporaries(out) == []


class Case(NamedTuple):
    name: str
    plant: Callable[[Path], None]  # prepares the folder
    force: bool
    skip: bool
    error: Optional[type]  # the exception, or None
    written: List[str]  # the names that get the items' bytes
    kept: Dict[str, object]  # names that keep what was planted


OLD = b"an older file"


def plant_file(name: str, mode: int = 0o644) -> Callable[[Path], None]:
    def plant(folder: Path) -> None:
        (folder / name).write_bytes(OLD)
        os.chmod(folder / name, mode)
    return plant


def plant_link(name: str) -> Callable[[Path], None]:
    def plant(folder: Path) -> None:
        os.symlink("elsewhere", folder / name)
    return plant


CASES = [
    Case("an empty folder", lambda f: None, False, False, None, NAMES, {}),
    Case("an existing name stops the run", plant_file(NAMES[3]), False, False, varnelo.ExistingFileError, [],
         {NAMES[3]: OLD}),
    Case("a dangling link is an existing name", plant_link(NAMES[1]), False, False, varnelo.ExistingFileError,
         [], {NAMES[1]: "link:elsewhere"}),
    Case("force replaces", plant_file(NAMES[3]), True, False, None, NAMES, {}),
    Case("force replaces a link, never what it points to", plant_link(NAMES[1]), True, False, None, NAMES, {}),
    Case("skip_existing leaves the file", plant_file(NAMES[3]), False, True, None,
         [n for n in NAMES if n != NAMES[3]], {NAMES[3]: OLD}),
    Case("skip_existing leaves a link", plant_link(NAMES[0]), False, True, None, NAMES[1:],
         {NAMES[0]: "link:elsewhere"}),
]


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_existing_names(container: Container, tmp_path: Path, case: Case) -> None:
    out = tmp_path / "out"
    out.mkdir()
    case.plant(out)
    before = listing(out)
    with varnelo.open(container.path) as archive:
        if case.error is not None:
            with pytest.raises(case.error) as caught:
                archive.extract_all(out, force=case.force, skip_existing=case.skip)
            assert "nothing was written" in str(caught.value)
            assert listing(out) == before
            for name, content in case.kept.items():
                assert before[name] == content
            return
        results = archive.extract_all(out, force=case.force, skip_existing=case.skip)
    data = {NAMES[i]: ITEMS[i][2] for i in range(len(NAMES))}
    got = listing(out)
    for name in case.written:
        assert got[name] == data[name], name
        assert not (out / name).is_symlink()
    for name, content in case.kept.items():
        assert got[name] == content
    assert [r.name for r in results if r.skipped] == [n for n in NAMES if n not in case.written]
    assert not (out / "elsewhere").exists()
    assert temporaries(out) == []


def outcome(function: Callable[[], object]) -> str:
    """What calling `function` gives: "returned VALUE" or "CLASS: MESSAGE"."""
    try:
        return "returned %r" % (function(),)
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)


def outcome_as_nobody(function: Callable[[], object]) -> str:
    """outcome() of `function` in a child process that has dropped root for
    user and group 65534, for checks that root would pass anyway."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        try:
            os.close(read)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            text = outcome(function)
        except BaseException as error:
            text = "the child failed: %r" % (error,)
        try:
            os.write(write, text.encode("utf-8", "replace"))
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        text = pipe.read().decode("utf-8")
    assert os.waitpid(pid, 0)[1] == 0
    return text


def test_folder_is_made_and_must_be_writable(container: Container, tmp_path: Path) -> None:
    with varnelo.open(container.path) as archive:
        archive.extract_all(tmp_path / "missing" / "inner")
        assert sorted(os.listdir(tmp_path / "missing" / "inner")) == sorted(archive.names())
        (tmp_path / "file").write_bytes(b"")
        with pytest.raises(varnelo.FolderError, match="cannot make '.*file': Not a directory$"):
            archive.extract_all(tmp_path / "file")
        with pytest.raises(ValueError, match="exclude each other"):
            archive.extract_all(tmp_path, force=True, skip_existing=True)
        # A folder without write permission. Root may write anywhere, so as
        # root the attempt runs in a child that has dropped to another user,
        # in a folder that user can reach (tmp_path's parents are root's own).
        base = Path(tempfile.mkdtemp(prefix="varnelo-locked-"))
        try:
            os.chmod(base, 0o755)
            locked = base / "locked"
            locked.mkdir()
            os.chmod(locked, 0o555)

            def attempt() -> object:
                os.listdir(locked)  # reachable and readable: only the writing is refused
                return archive.extract_all(locked)

            got = outcome_as_nobody(attempt) if os.geteuid() == 0 else outcome(attempt)
            assert got == "FolderError: cannot write into '%s': Permission denied" % locked
            assert os.listdir(locked) == []
        finally:
            os.chmod(base / "locked", 0o755)
            shutil.rmtree(base)


class ModeCase(NamedTuple):
    name: str
    old_mode: Optional[int]  # None: no old file
    old_owner: Optional[int]  # None: the caller
    expected: int  # under umask 027


MODE_CASES = [
    ModeCase("a new file", None, None, 0o640),
    ModeCase("a replaced file of ours keeps its bits", 0o604, None, 0o604),
    ModeCase("a set-id file of ours loses the set-id bits", 0o6755, None, 0o755),
    ModeCase("a sticky file of ours loses the sticky bit", 0o1777, None, 0o777),
    ModeCase("another user's file counts as new", 0o4755, 65534, 0o640),
]


@pytest.mark.parametrize("case", MODE_CASES, ids=[c.name for c in MODE_CASES])
def test_modes_under_a_fixed_umask(tmp_path: Path, umask027: int, case: ModeCase) -> None:
    if case.old_owner is not None and os.geteuid() != 0:
        pytest.skip("needs root to plant another user's file")
    container = make_container(tmp_path, [("TOOL", "run", b"#!/bin/sh\n")], enciphered=False)
    out = tmp_path / "out"
    out.mkdir()
    target = out / "TOOL.run"
    if case.old_mode is not None:
        target.write_bytes(OLD)
        if case.old_owner is not None:
            os.chown(target, case.old_owner, case.old_owner)
        os.chmod(target, case.old_mode)
    with varnelo.open(container.path) as archive:
        archive.extract_all(out, force=case.old_mode is not None)
    st = target.stat()
    assert stat.S_IMODE(st.st_mode) == case.expected
    assert st.st_uid == os.geteuid()
    assert target.read_bytes() == b"#!/bin/sh\n"


def test_an_item_that_ends_early_fails_alone(tmp_path: Path) -> None:
    data = [random_bytes(100, 1), random_bytes(5000, 2), random_bytes(100, 3)]
    full = make_container(tmp_path, [("DATA", "a", data[0]), ("DATA", "b", data[1]), ("DATA", "c", data[2])],
                          enciphered=False)
    # move item b to the end of the file, and cut it there
    raw = bytearray(full.path.read_bytes())
    end = len(raw)
    raw[80 + 1024 + 44 : 80 + 1024 + 48] = end.to_bytes(4, "little")
    raw += data[1][:1000]
    cut = tmp_path / "cut.img"
    cut.write_bytes(bytes(raw))
    for force in (False, True):
        out = tmp_path / ("out-%s" % force)
        out.mkdir()
        if force:
            (out / "DATA.b").write_bytes(OLD)
        with varnelo.open(cut) as archive:
            with pytest.raises(varnelo.ExtractError) as caught:
                archive.extract_all(out, force=force)
        error = caught.value
        assert str(error) == "item 1 (\"DATA\" \"b\") -> 'DATA.b': its data ends after 1000 of 5000 bytes"
        assert [(f.index, f.name) for f in error.failures] == [(1, "DATA.b")]
        assert [r.name for r in error.results] == ["DATA.a", "DATA.c"]
        expected = {"DATA.a": data[0], "DATA.c": data[2]}
        if force:
            expected["DATA.b"] = OLD
        assert listing(out) == expected
        assert temporaries(out) == []


def test_a_name_that_appears_while_running_stops_it(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    container = make_container(tmp_path, [("DATA", "a", b"aaaa"), ("DATA", "b", b"bbbb"), ("DATA", "c", b"cc")],
                               enciphered=False)
    out = tmp_path / "out"
    out.mkdir()
    with varnelo.open(container.path) as archive:
        real = archive.readinto_at

        def racing(record, position, buffer):
            if archive._index(record) == 1:
                (out / "DATA.b").write_bytes(OLD)  # another process got there first
            return real(record, position, buffer)

        monkeypatch.setattr(archive, "readinto_at", racing)
        with pytest.raises(varnelo.ExtractError) as caught:
            archive.extract_all(out)
    assert caught.value.failures[0].index == 1
    assert listing(out) == {"DATA.a": b"aaaa", "DATA.b": OLD}  # c is not written
    assert temporaries(out) == []


def test_an_interrupt_removes_the_temporary_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    container = make_container(tmp_path, [("BIG", "item", random_bytes(50000, 9))], enciphered=True)
    replaced, fresh = tmp_path / "replaced", tmp_path / "fresh"
    replaced.mkdir()
    fresh.mkdir()
    (replaced / "BIG.item").write_bytes(OLD)
    monkeypatch.setattr(varnelo._extract, "CHUNK", 4096)
    with varnelo.open(container.path) as archive:
        real = archive.readinto_at
        calls = []

        def interrupted(record, position, buffer):
            calls.append(position)
            if len(calls) == 3:
                assert len(temporaries(out)) == 1  # the partial item is in its temporary file
                raise KeyboardInterrupt
            return real(record, position, buffer)

        monkeypatch.setattr(archive, "readinto_at", interrupted)
        for out, force in ((replaced, True), (fresh, False)):
            calls.clear()
            with pytest.raises(KeyboardInterrupt):
                archive.extract_all(out, force=force)
            assert len(calls) == 3
            assert temporaries(out) == []
    assert listing(replaced) == {"BIG.item": OLD}
    assert listing(fresh) == {}


def test_force_never_replaces_the_image_itself(tmp_path: Path) -> None:
    container = make_container(tmp_path, [("DATA", "img", b"new"), ("DATA", "x", b"x")], enciphered=False,
                               name="DATA.img")
    before = container.path.read_bytes()
    with varnelo.open(container.path) as archive:
        with pytest.raises(varnelo.ExtractError) as caught:
            archive.extract_all(tmp_path, force=True)
    assert caught.value.failures[0].reason == "it is the image itself"
    assert container.path.read_bytes() == before
    assert (tmp_path / "DATA.x").read_bytes() == b"x"


WRITER = """
import resource, sys, varnelo
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), int(sys.argv[3])))
try:
    varnelo.extract_all(sys.argv[1], sys.argv[2], force=sys.argv[4] == "force")
except varnelo.ExtractError as e:
    print(e)
"""


@pytest.mark.parametrize("force", [False, True], ids=["new", "force"])
def test_a_write_that_fails_leaves_no_temporary_file(tmp_path: Path, force: bool) -> None:
    big = random_bytes(300000, 8)
    container = make_container(tmp_path, [("SMALL", "one", b"s" * 100), ("BIG", "one", big)], enciphered=False)
    out = tmp_path / "out"
    out.mkdir()
    if force:
        (out / "BIG.one").write_bytes(OLD)
    run = subprocess.run([sys.executable, "-c", WRITER, str(container.path), str(out), "100000",
                          "force" if force else "new"],
                         capture_output=True, text=True, timeout=60, cwd=str(PYTHON_DIR), env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert run.stdout == "item 1 (\"BIG\" \"one\") -> 'BIG.one': File too large\n"
    expected = {"SMALL.one": b"s" * 100}
    if force:
        expected["BIG.one"] = OLD
    assert listing(out) == expected
    assert temporaries(out) == []


HOSTILE_TAGS = [
    ("..", "\\0"), (".", "."), ("a/b", "..\\x2f.."), ("\\\\", "c:"), ("*?", "<>|\""),
    ("\\x01\\x1f", "\\x7f\\x80\\xff"), ("aux", "txt"), ("NUL", "\\0"), ("com1", "x"), ("LPT9", "y"),
    ("dot.", "end.\\x20"), ("\\x20lead", "sub"), ("same", "Tag"), ("SAME", "tag"), ("same", "tag"),
    ("%41", "%"), ("-_+=,@", "ok"),
]


def test_hostile_tags_get_the_tools_names(tmp_path: Path) -> None:
    items = [(m, s, random_bytes(3 + i, 100 + i)) for i, (m, s) in enumerate(HOSTILE_TAGS)]
    container = make_container(tmp_path, items, enciphered=False)
    by_tool = tmp_path / "by-tool"
    by_tool.mkdir()
    run = subprocess.run([str(VARNELO), "extract-all", str(container.path), "-d", str(by_tool)],
                         capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    out = tmp_path / "out"
    out.mkdir()
    results = varnelo.extract_all(container.path, out)
    assert listing(out) == listing(by_tool)
    assert len(listing(out)) == len(items)
    for r in results:
        assert "/" not in r.name and r.name not in (".", "..") and not r.name.startswith(".")
        assert (out / r.name).read_bytes() == items[r.index][2]


def refuse_links(*args, **kwargs):
    raise PermissionError(1, "Operation not permitted")


# How the file system takes a publish without replacing: renameat2 works, is
# refused (EINVAL, as some file systems do), or the C library lacks it; and
# whether hard links are refused too.
PUBLISH_CASES = [
    ("renameat2", None, False),
    ("renameat2 refused, a link instead", 22, False),
    ("no renameat2, a link instead", "missing", False),
    ("renameat2 and links refused", 22, True),
]


@pytest.mark.parametrize("how, renameat2, no_links", PUBLISH_CASES, ids=[c[0] for c in PUBLISH_CASES])
def test_publishing_never_replaces(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, how: str, renameat2,
                                   no_links: bool) -> None:
    if renameat2 is not None:
        monkeypatch.setattr(varnelo._extract, "_renameat2", lambda *a: None if renameat2 == "missing" else renameat2)
    if no_links:
        monkeypatch.setattr(varnelo._extract.os, "link", refuse_links)
    container = make_container(tmp_path, [("DATA", "a", b"aaaa"), ("DATA", "b", b"bbbb"), ("DATA", "c", b"cc")],
                               enciphered=False)
    out = tmp_path / "out"
    out.mkdir()
    with varnelo.open(container.path) as archive:
        if no_links:
            with pytest.raises(varnelo.ExtractError) as caught:
                archive.extract_all(out)
            assert [f.reason for f in caught.value.failures] == ["Operation not permitted"] * 3
            assert listing(out) == {}
            return
        archive.extract_all(out)
        assert listing(out) == {"DATA.a": b"aaaa", "DATA.b": b"bbbb", "DATA.c": b"cc"}
        # a name that appears between the check and the publish is kept
        for p in out.iterdir():
            p.unlink()
        real = archive.readinto_at

        def racing(record, position, buffer):
            if archive._index(record) == 1 and not (out / "DATA.b").exists():
                (out / "DATA.b").write_bytes(OLD)
            return real(record, position, buffer)

        monkeypatch.setattr(archive, "readinto_at", racing)
        with pytest.raises(varnelo.ExtractError) as caught:
            archive.extract_all(out)
        assert [(f.index, f.reason) for f in caught.value.failures] == [(1, "File exists")]
    assert listing(out) == {"DATA.a": b"aaaa", "DATA.b": OLD}
    assert temporaries(out) == []


def test_force_over_a_folder_fails_that_item_alone(tmp_path: Path) -> None:
    container = make_container(tmp_path, [("DATA", "a", b"aaaa"), ("DATA", "b", b"bbbb")], enciphered=True)
    out = tmp_path / "out"
    (out / "DATA.a").mkdir(parents=True)
    (out / "DATA.a" / "inside").write_bytes(OLD)
    with pytest.raises(varnelo.ExtractError) as caught:
        varnelo.extract_all(container.path, out, force=True)
    assert str(caught.value) == "item 0 (\"DATA\" \"a\") -> 'DATA.a': Is a directory"
    assert (out / "DATA.a" / "inside").read_bytes() == OLD
    assert listing(out) == {"DATA.b": b"bbbb"}
    assert temporaries(out) == []
