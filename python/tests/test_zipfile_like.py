"""The calls shaped like zipfile's: names(), Record.name, records by name,
extract() of one record, extract_all() with patterns and a folder it makes;
each against what the tool does on the same container."""

from __future__ import annotations

import ctypes
import locale
import os
import re
import stat
import subprocess
import shutil
import tempfile
from pathlib import Path
from typing import Dict, List, Optional

import pytest

import varnelo
from varnelo._pattern import matches
from conftest import VARNELO, Container, make_container, random_bytes

ITEMS = [
    ("ALPHA\\x20\\x20", "settings", random_bytes(21, 1)),
    ("NOTES", "readme", random_bytes(37, 2)),
    ("NOTES", "readme", random_bytes(99, 3)),  # the same name: gets ~2
    ("MEDIA", "payload", random_bytes(7001, 4)),
    ("a\\\\b", "x[1]", random_bytes(5, 5)),  # a backslash and brackets in the tags
    ("notes", "Intro", random_bytes(6, 6)),  # case differs from NOTES
    ("^caret", "!bang", random_bytes(7, 7)),
]


@pytest.fixture(params=[False, True], ids=["plain", "enciphered"])
def container(request: pytest.FixtureRequest, tmp_path: Path) -> Container:
    return make_container(tmp_path, ITEMS, request.param)


def files(folder: Path) -> Dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())} if folder.exists() else {}


def tool(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(VARNELO), *args], capture_output=True, timeout=60)


def test_names_are_the_tools_file_names(container: Container, tmp_path: Path) -> None:
    run = tool("extract-all", str(container.path), "-d", str(tmp_path / "by-tool"))
    assert run.returncode == 0, run.stderr
    # the tool's rows: index, bytes, file
    rows = [line.split(None, 2) for line in run.stdout.decode().splitlines()[1:-1]]
    by_tool = [name for _, _, name in rows]
    with varnelo.open(container.path) as archive:
        assert archive.names() == by_tool
        assert [r.name for r in archive.records] == by_tool
        assert [archive.record(i).name for i in range(len(ITEMS))] == by_tool
        assert by_tool[1:3] == ["NOTES.readme", "NOTES.readme~2"]
        # a record found alone (before the list is made) has its name too
    with varnelo.open(container.path) as archive:
        assert archive.record(2).name == "NOTES.readme~2"
        assert archive.find("MEDIA", "payload").name == "MEDIA.payload"


def test_read_open_and_extract_take_a_record_an_index_or_a_name(container: Container, tmp_path: Path) -> None:
    with varnelo.open(container.path) as archive:
        for r, (_, _, data) in zip(archive.records, ITEMS):
            for ref in (r, r.index, r.name):
                assert archive.read(ref) == data
                with archive.open(ref) as f:
                    assert f.read() == data
                    assert f.record.index == r.index
        # the hidden record, by its name
        assert archive.read("NOTES.readme~2") == ITEMS[2][2]
        assert archive.record("NOTES.readme~2").index == 2
        with pytest.raises(varnelo.NotFoundError, match="^no record is named 'NOTES.readme~9' "):
            archive.read("NOTES.readme~9")
        with pytest.raises(varnelo.NotFoundError):
            archive.open("NOTES readme")  # the tags' text is no file name
        for i, ref in enumerate((archive.records[0], 1, "NOTES.readme~2")):
            out = tmp_path / ("one-%d" % i)
            got = archive.extract(ref, out)
            r = archive.record(ref)
            assert got == os.path.join(str(out), r.name)
            assert files(out) == {r.name: ITEMS[r.index][2]}


def test_extract_writes_into_the_current_folder_and_keeps_existing_files(
    container: Container, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    with varnelo.open(container.path) as archive:
        assert archive.extract("MEDIA.payload") == "./MEDIA.payload"
        assert files(work) == {"MEDIA.payload": ITEMS[3][2]}
        (work / "MEDIA.payload").write_bytes(b"mine")
        os.chmod(work / "MEDIA.payload", 0o4755)
        with pytest.raises(varnelo.ExistingFileError) as caught:
            archive.extract(3)
        assert str(caught.value) == ("'MEDIA.payload' is already in '.' (record 3, \"MEDIA\" \"payload\"); "
                                     "nothing was written: force=True replaces it")
        assert files(work) == {"MEDIA.payload": b"mine"}
        archive.extract(3, force=True)
        assert files(work) == {"MEDIA.payload": ITEMS[3][2]}
        assert stat.S_IMODE((work / "MEDIA.payload").stat().st_mode) == 0o755  # never a set-id bit


def test_extract_of_an_item_that_ends_early_writes_nothing(tmp_path: Path) -> None:
    full = make_container(tmp_path, [("DATA", "a", random_bytes(5000, 1))], enciphered=False)
    cut = tmp_path / "cut.img"
    cut.write_bytes(full.path.read_bytes()[:-1000])
    out = tmp_path / "out"
    with varnelo.open(cut) as archive:
        with pytest.raises(varnelo.ExtractError) as caught:
            archive.extract("DATA.a", out)
    assert str(caught.value) == "item 0 (\"DATA\" \"a\") -> 'DATA.a': its data ends after 4000 of 5000 bytes"
    assert [f.index for f in caught.value.failures] == [0]
    assert os.listdir(out) == []


# Patterns that Python's fnmatch reads otherwise than the tool: a caret that
# negates a set, a backslash that is itself, case that counts, ranges, a
# '[' without its ']'.
PATTERNS = [
    ["NOTES *"],
    ["*.readme*"],
    ["NOTES"],  # neither a name nor tags: picks nothing
    ["[^N]*"],
    ["[!N]*"],
    ["a\\\\b *"],  # the tag text of a\b doubles its backslash: a\\b
    ["a\\*"],  # a backslash is itself, not an escape of the star
    ["notes *", "*payload"],
    ["[a-m]*"],
    ["*[1]*"],
    ["*[]*"],  # a '[' without its ']' is itself
    ["ALPHA\\x20*"],
    ["?????.*", "MEDIA payload"],
    ["*"],
]


@pytest.mark.parametrize("patterns", PATTERNS, ids=[" | ".join(p) for p in PATTERNS])
def test_patterns_pick_what_the_tool_picks(container: Container, tmp_path: Path, patterns: List[str]) -> None:
    by_tool, by_python = tmp_path / "by-tool", tmp_path / "by-python"
    run = tool("extract-all", str(container.path), *patterns, "-d", str(by_tool), "-q")
    with varnelo.open(container.path) as archive:
        order = archive.names()
        try:
            results = archive.extract_all(by_python, patterns=patterns)
        except varnelo.NotFoundError as error:
            # the tool names each pattern that picks nothing and writes nothing
            assert run.returncode == 5
            named = re.findall(r"no record matches '([^']*)'", run.stderr.decode())
            assert re.findall(r"no record matches '([^']*)'", str(error)) == named == error.patterns
            assert not by_tool.exists() and not by_python.exists()
            return
    assert run.returncode == 0, run.stderr
    assert files(by_python) == files(by_tool)
    assert [r.name for r in results] == sorted(files(by_tool), key=order.index)
    assert results, "each pattern here that picks something picks a record"


FNMATCH_CASES = [
    ("[a-c]", "c"), ("[!a-c]", "d"), ("[^a-c]", "b"), ("[]]", "]"), ("[]a]", "a"), ("[!]]", "x"), ("[a-]", "-"),
    ("[", "["), ("[abc", "[abc"), ("a[", "a["), ("\\", "\\"), ("\\*", "\\x"), ("*\\", "ab\\"), ("a*b*c", "abxbc"),
    ("a*b*c", "abxb"), ("*?", ""), ("**", "x"), ("?", "\xc3\xa9"), ("??", "\xc3\xa9"), ("[\x80-\xff]", "\xff"),
    ("[c-a]", "b"), ("A", "a"), ("*x*y*", "xxyy"), ("[[]", "["), ("[*]", "*"), ("[?]", "x"),
]


def test_the_matcher_is_the_systems_fnmatch_without_escapes() -> None:
    libc = ctypes.CDLL(None)
    fnmatch = libc.fnmatch
    fnmatch.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    fnmatch.restype = ctypes.c_int
    FNM_NOESCAPE = 2
    # byte by byte, as the tool (which never sets a locale) matches
    old = locale.setlocale(locale.LC_CTYPE)
    locale.setlocale(locale.LC_CTYPE, "C")
    try:
        for pattern, text in FNMATCH_CASES:
            p, t = pattern.encode("latin-1"), text.encode("latin-1")
            assert matches(p, t) == (fnmatch(p, t, FNM_NOESCAPE) == 0), (pattern, text)
    finally:
        locale.setlocale(locale.LC_CTYPE, old)
    assert matches(b"?", "\u00e9".encode()) is False  # one byte, not one character
    assert matches(b"??", "\u00e9".encode()) is True


def test_a_pattern_that_picks_nothing_is_named_with_a_hint(container: Container, tmp_path: Path) -> None:
    with varnelo.open(container.path) as archive:
        with pytest.raises(varnelo.NotFoundError) as caught:
            archive.extract_all(tmp_path / "out", patterns=["MEDIA *", "NOTES", "nothing*"])
    assert str(caught.value) == "no record matches 'NOTES'; did you mean 'NOTES *'?; no record matches 'nothing*'"
    assert caught.value.patterns == ["NOTES", "nothing*"]
    assert not (tmp_path / "out").exists()


def test_patterns_are_str_or_bytes(container: Container, tmp_path: Path) -> None:
    with varnelo.open(container.path) as archive:
        one = archive.extract_all(tmp_path / "one", patterns="MEDIA *")
        raw = archive.extract_all(tmp_path / "raw", patterns=[b"MEDIA *"])
        everything = archive.extract_all(tmp_path / "all", patterns=[])
        with pytest.raises(TypeError):
            archive.extract_all(tmp_path / "bad", patterns=[3])
    assert [r.name for r in one] == [r.name for r in raw] == ["MEDIA.payload"]
    assert len(everything) == len(ITEMS)
    results = varnelo.extract_all(container.path, tmp_path / "module", patterns=["NOTES *"])
    assert [r.name for r in results] == ["NOTES.readme", "NOTES.readme~2"]


def test_the_folder_is_made_with_its_parents(container: Container, tmp_path: Path) -> None:
    old = os.umask(0o027)
    try:
        results = varnelo.extract_all(container.path, tmp_path / "a" / "b" / "c", patterns="MEDIA *")
    finally:
        os.umask(old)
    for folder in (tmp_path / "a", tmp_path / "a" / "b", tmp_path / "a" / "b" / "c"):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o750
    assert results[0].path == str(tmp_path / "a" / "b" / "c" / "MEDIA.payload")
    (tmp_path / "file").write_bytes(b"")
    cases = [str(tmp_path / "file"), str(tmp_path / "file" / "x" / "y")]
    for folder in cases:
        run = tool("extract-all", str(container.path), "-d", folder, "-q")
        with pytest.raises(varnelo.FolderError) as caught:
            varnelo.extract_all(container.path, folder)
        assert run.returncode == 6
        assert "varnelo: " + str(caught.value) + "\n" == run.stderr.decode()
        assert str(caught.value) == "cannot write into '%s': cannot make '%s': Not a directory" % (
            folder, tmp_path / "file")


def outcome_as(uid: int, function) -> str:
    """What `function` gives in a child process running as `uid`: "ok" or its error's text."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            function()
            text = "ok"
        except BaseException as error:
            text = str(error)
        try:
            os.write(write, text.encode("utf-8", "replace"))
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        text = pipe.read().decode("utf-8")
    assert os.waitpid(pid, 0)[1] == 0
    return text


def test_a_link_another_user_planted_in_a_shared_folder_is_not_followed(container: Container) -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root to plant another user's link")
    base = Path(tempfile.mkdtemp(prefix="varnelo-shared-"))
    try:
        shared, target = base / "shared", base / "target"
        shared.mkdir()
        target.mkdir()
        os.chmod(base, 0o755)
        os.chmod(shared, 0o1777)
        os.chmod(target, 0o777)
        os.symlink(str(target), shared / "out")
        os.lchown(shared / "out", 65534, 65534)
        folder = str(shared / "out" / "sub")
        run = tool("extract-all", str(container.path), "-d", folder, "-q")
        with pytest.raises(varnelo.FolderError) as caught:
            varnelo.extract_all(container.path, folder)
        assert str(caught.value) == (
            "cannot write into '%s': '%s' is a symbolic link that another user (uid 65534) owns in a sticky, "
            "world-writable folder, where anyone can plant one: it is not followed" % (folder, shared / "out"))
        assert run.returncode == 6 and run.stderr.decode() == "varnelo: " + str(caught.value) + "\n"
        assert os.listdir(target) == []
        # its owner may follow it
        image = base / "image.img"
        shutil.copy(container.path, image)
        os.chmod(image, 0o644)
        assert outcome_as(65534, lambda: varnelo.extract_all(str(image), folder, patterns="MEDIA *")) == "ok"
        assert files(target / "sub") == {"MEDIA.payload": ITEMS[3][2]}
    finally:
        shutil.rmtree(base)


def test_links_in_the_folders_path_of_our_own_are_followed(container: Container, tmp_path: Path) -> None:
    (tmp_path / "real").mkdir()
    os.symlink("real", tmp_path / "link")
    os.symlink(str(tmp_path / "real" / "deep"), tmp_path / "absolute")
    varnelo.extract_all(container.path, tmp_path / "link" / "x", patterns="MEDIA *")
    varnelo.extract_all(container.path, tmp_path / "absolute" / "y", patterns="MEDIA *")
    assert files(tmp_path / "real" / "x") == {"MEDIA.payload": ITEMS[3][2]}
    assert files(tmp_path / "real" / "deep" / "y") == {"MEDIA.payload": ITEMS[3][2]}
