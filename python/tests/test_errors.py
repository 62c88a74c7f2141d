"""Why a file is no container, and failures that must be quick and clear."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
from pathlib import Path

import pytest

import varnelo
from conftest import PYTHON_DIR, header_codes, make_container, patch_u32, random_bytes


def three_items(tmp_path: Path, enciphered: bool):
    return make_container(
        tmp_path, [("DATA", "a", random_bytes(100, 1)), ("DATA", "b", b"x"), ("DATA", "c", b"y")], enciphered
    )


@pytest.mark.parametrize("enciphered", [False, True], ids=["plain", "enciphered"])
def test_not_a_container(tmp_path: Path, enciphered: bool) -> None:
    container = three_items(tmp_path, enciphered)
    raw = container.path.read_bytes()
    short = tmp_path / "short.img"
    short.write_bytes(raw[:40])
    unsigned = tmp_path / "unsigned.img"
    unsigned.write_bytes(bytes(4096))
    outside = tmp_path / "outside.img"
    outside.write_bytes(raw[: 80 + 1024])
    codes = header_codes(r"ARCHIVE_E_\w+")
    cases = [
        (short, varnelo.TooShortError, "E_TOO_SHORT", "it is too short for a header (40 bytes; a header is 80)",
         dict(filesize=40)),
        (unsigned, varnelo.NoSignatureError, "E_NO_SIGNATURE", "no signature, plain or enciphered", {}),
        (outside, varnelo.TableOutsideError, "E_TABLE_OUTSIDE",
         "the item table needs 3072 bytes at offset 80 and the file has 1104",
         dict(filesize=1104, tableoffset=80, tablebytes=3072, itemcount=3)),
    ]
    for path, cls, status, reason, numbers in cases:
        for source, shown in ((path, "'%s'" % path), (path.read_bytes(), "the given bytes")):
            with pytest.raises(cls) as caught:
                varnelo.open(source)
            error = caught.value
            assert isinstance(error, varnelo.NotAContainerError) and isinstance(error, varnelo.Error)
            assert str(error) == "%s is not an image container: %s" % (shown, reason)
            assert error.sentence and error.status == codes["ARCHIVE_" + status]
            for name, value in numbers.items():
                assert getattr(error.detail, name) == value, (path.name, name)
            assert error.path == (str(path) if isinstance(source, Path) else None)


def test_an_item_count_too_large(tmp_path: Path) -> None:
    container = three_items(tmp_path, enciphered=False)
    patch_u32(container.path, 56, 1 << 22)
    with pytest.raises(varnelo.TooManyItemsError) as caught:
        varnelo.open(container.path)
    assert caught.value.detail.itemcount == 1 << 22
    assert caught.value.detail.tablebytes == (1 << 22) * 1024
    assert "its item count 4194304 is too large" in str(caught.value)


def test_files_that_cannot_be_opened(tmp_path: Path) -> None:
    missing = tmp_path / "missing.img"
    with pytest.raises(varnelo.CannotOpenError) as caught:
        varnelo.open(missing)
    assert caught.value.errno == errno.ENOENT
    assert str(caught.value) == "cannot open '%s': %s" % (missing, os.strerror(errno.ENOENT))
    assert caught.value.status == header_codes("ARCHIVE_E_CANNOT_OPEN")["ARCHIVE_E_CANNOT_OPEN"]

    for path, kind in ((tmp_path, "a folder"), (Path("/dev/null"), "a character device")):
        with pytest.raises(varnelo.NotRegularFileError) as caught:
            varnelo.open(path)
        assert str(caught.value) == "'%s' is not a regular file (%s)" % (path, kind)

    with pytest.raises(ValueError):
        varnelo.open(str(tmp_path / "a\0b"))


def test_a_fifo_is_refused_at_once(tmp_path: Path) -> None:
    fifo = tmp_path / "pipe.img"
    os.mkfifo(fifo)
    # In a child with a deadline, so that a blocking open fails the test
    # instead of hanging it.
    script = (
        "import sys, varnelo\n"
        "try:\n"
        "    varnelo.open(sys.argv[1])\n"
        "except varnelo.NotRegularFileError as e:\n"
        "    print(e)\n"
    )
    run = subprocess.run(
        [sys.executable, "-c", script, str(fifo)],
        capture_output=True, text=True, timeout=30, cwd=str(PYTHON_DIR), env=dict(os.environ),
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout == "'%s' is not a regular file (a FIFO)\n" % fifo


# The class each status raises, by its name in the header: a status that
# the header adds without a class here must raise varnelo.Error.
CLASS_BY_NAME = {
    "E_ARGUMENT": varnelo.ArgumentError,
    "E_RANGE": varnelo.OutOfRangeError,
    "E_CANNOT_OPEN": varnelo.CannotOpenError,
    "E_NOT_REGULAR": varnelo.NotRegularFileError,
    "E_TOO_SHORT": varnelo.TooShortError,
    "E_NO_SIGNATURE": varnelo.NoSignatureError,
    "E_TOO_MANY_ITEMS": varnelo.TooManyItemsError,
    "E_TABLE_OUTSIDE": varnelo.TableOutsideError,
    "E_READ": varnelo.ReadError,
    "E_NO_MEMORY": varnelo.OutOfMemoryError,
    "E_NOT_FOUND": varnelo.NotFoundError,
    "E_BUFFER": varnelo.BufferTooSmallError,
}
# The writer's own classes; its other statuses raise varnelo.WriteError.
WRITER_CLASS_BY_NAME = {
    "E_EXISTS": varnelo.TargetExistsError,
    "E_LIMIT": varnelo.LimitError,
    "E_SOURCE": varnelo.SourceError,
}


def test_status_classes_by_the_headers_names() -> None:
    from varnelo import _codes, _lib, writer
    from varnelo._errors import class_for

    statuses = {name[len("ARCHIVE_"):]: number for name, number in header_codes(r"ARCHIVE_(?:OK|E_\w+)").items()}
    assert statuses["OK"] == 0 and "E_READ" in statuses and "E_STOPPED" in statuses
    assert _codes.STATUSES == statuses, "the package names every status of the header, with its number"
    assert set(CLASS_BY_NAME) | set(WRITER_CLASS_BY_NAME) <= set(statuses)
    for name, number in statuses.items():
        if name != "OK":
            assert class_for(number) is CLASS_BY_NAME.get(name, varnelo.Error), name
            assert writer._CLASSES.get(number, varnelo.WriteError) is WRITER_CLASS_BY_NAME.get(
                name, varnelo.WriteError
            ), name
    # the reader's statuses each have a sentence of their own
    sentences = {_lib.strerror(statuses[name]) for name in CLASS_BY_NAME}
    assert len(sentences) == len(CLASS_BY_NAME) and "unknown status" not in sentences
    assert _lib.strerror(9999) == "unknown status"
