"""Why an open failed: the package's message is the varnelo tool's, word for word."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

import varnelo
from conftest import VARNELO, make_container, patch_u32


def tool_message(path: Path) -> str:
    """What `varnelo list PATH` says on standard error, without its prefix."""
    run = subprocess.run([str(VARNELO), "list", str(path)], capture_output=True, timeout=60)
    assert run.returncode != 0 and run.stderr.startswith(b"varnelo: "), run
    return os.fsdecode(run.stderr[len(b"varnelo: ") :].rstrip(b"\n"))


def test_the_package_words_a_failed_open_as_the_tool_does(tmp_path: Path) -> None:
    container = make_container(tmp_path, [("DATA", "a", b"x" * 100), ("DATA", "b", b"y")], enciphered=True)
    raw = container.path.read_bytes()
    many = tmp_path / "many.img"
    plain = make_container(tmp_path, [("DATA", "a", b"z")], enciphered=False, name="plain.img")
    many.write_bytes(plain.path.read_bytes())
    patch_u32(many, 56, 1 << 22)  # the header's item count
    cases = {
        "one.img": b"\x01",  # one byte: "1 byte", as the tool counts it
        "short.img": raw[:79],
        "unsigned.img": bytes(200),
        "outside.img": raw[: 80 + 1024],
    }
    for name, data in cases.items():
        (tmp_path / name).write_bytes(data)
    expected_classes = {
        "one.img": varnelo.TooShortError,
        "short.img": varnelo.TooShortError,
        "unsigned.img": varnelo.NoSignatureError,
        "outside.img": varnelo.TableOutsideError,
        "many.img": varnelo.TooManyItemsError,
        "missing.img": varnelo.CannotOpenError,
    }
    for name, cls in expected_classes.items():
        path = tmp_path / name
        with pytest.raises(cls) as caught:
            varnelo.open(path)
        assert str(caught.value) == tool_message(path), name
    assert str(caught.value).startswith("cannot open '%s': " % (tmp_path / "missing.img"))
    with pytest.raises(varnelo.TooShortError) as caught:
        varnelo.open(tmp_path / "one.img")
    assert str(caught.value).endswith(": it is too short for a header (1 byte; a header is 80)")
    # A folder: the library's sentence and the kind of file, as the tool has it.
    with pytest.raises(varnelo.NotRegularFileError) as caught:
        varnelo.open(tmp_path)
    assert str(caught.value) == tool_message(tmp_path) == "'%s' is not a regular file (a folder)" % tmp_path


def test_a_name_that_is_no_utf8_comes_back_as_it_went_in(tmp_path: Path) -> None:
    raw = os.fsencode(tmp_path) + b"/bad\xff name.img"
    with open(raw, "wb") as f:
        f.write(bytes(12))
    with pytest.raises(varnelo.TooShortError) as caught:
        varnelo.open_path(raw)
    reason = "it is too short for a header (12 bytes; a header is 80)"
    assert str(caught.value) == "'%s' is not an image container: %s" % (os.fsdecode(raw), reason)
    assert os.fsencode(caught.value.path) == raw
