"""What the package takes from its callers before the library sees it:
file objects that take fewer bytes than given, paths, item data, numbers."""

from __future__ import annotations

import fcntl
import io
import os
from pathlib import Path

import pytest

import varnelo
from conftest import header_codes, random_bytes

ITEMS = [(b"A", b"a", random_bytes(200000, 1)), (b"B", b"b", b"bb")]


class Trickle(io.RawIOBase):
    """A raw stream that takes at most `step` bytes a call, and gives None
    (would block) from the call numbered `blocks_at` on."""

    def __init__(self, step: int, blocks_at: int = -1) -> None:
        super().__init__()
        self.step, self.blocks_at, self.calls = step, blocks_at, 0
        self.taken = bytearray()

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:  # type: ignore[override]
        self.calls += 1
        if self.calls == self.blocks_at:
            return None  # type: ignore[return-value]
        with memoryview(data) as view:
            self.taken += view[: self.step]
        return min(self.step, len(data))


@pytest.mark.parametrize("step, items", [(1000, ITEMS), (65536, ITEMS), (1, [(b"A", b"a", b"abc")])])
def test_short_writes_are_given_the_rest(step, items) -> None:
    stream = Trickle(step)
    result = varnelo.pack(stream, items)
    whole = varnelo.pack(None, items)
    assert bytes(stream.taken) == whole and result.filesize == len(whole)


def test_a_write_that_takes_nothing_or_too_much_is_an_error() -> None:
    class Miscounting(Trickle):
        def write(self, data) -> int:  # type: ignore[override]
            super().write(data)
            return self.answer

    for answer, said in ((0, "returned 0 for"), (10**6, "returned 1000000 for")):
        stream = Miscounting(10)
        stream.answer = answer
        with pytest.raises(varnelo.WriteError, match="the file object's write\\(\\) " + said):
            varnelo.pack(stream, ITEMS)


def test_a_stream_that_would_block_is_an_error() -> None:
    stream = Trickle(1000, blocks_at=5)
    with pytest.raises(varnelo.WriteError) as caught:
        varnelo.pack(stream, ITEMS)
    assert str(caught.value) == (
        "cannot write the container: the file object's write() returned None after %d bytes (it would block, "
        "or it does not return its count); give a blocking file object whose write() returns the number of "
        "bytes it took" % len(stream.taken)
    )
    assert 0 < len(stream.taken) and bytes(stream.taken) == varnelo.pack(None, ITEMS)[: len(stream.taken)]


def test_a_non_blocking_pipe_that_fills_up() -> None:
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        fcntl.fcntl(read_end, fcntl.F_SETFL, fcntl.fcntl(read_end, fcntl.F_GETFL) | os.O_NONBLOCK)
        with open(write_end, "wb", buffering=0, closefd=False) as stream:
            with pytest.raises(varnelo.WriteError) as caught:
                varnelo.pack(stream, ITEMS)
        arrived = bytearray()
        while True:
            try:
                chunk = os.read(read_end, 1 << 16)
            except BlockingIOError:
                break
            arrived += chunk
    finally:
        os.close(read_end)
        os.close(write_end)
    # what the pipe took is the container's start, and the error says how much
    assert 0 < len(arrived) < len(varnelo.pack(None, ITEMS))
    assert bytes(arrived) == varnelo.pack(None, ITEMS)[: len(arrived)]
    assert "returned None after %d bytes" % len(arrived) in str(caught.value)


def test_paths_with_a_nul_byte_are_refused(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "w_").write_bytes(b"not to be packed")
    cases = [
        lambda: varnelo.pack("w_\0/../x", [(b"A", b"a", b"x")]),
        lambda: varnelo.pack(b"w_\0", [(b"A", b"a", b"x")], replace=True),
        lambda: varnelo.pack(None, [(b"A", b"a", Path("w_\0x"))]),
        lambda: varnelo.Writer(None).add(b"A", b"a", path="w_\0x"),
        lambda: varnelo.open("w_\0x"),
    ]
    for number, case in enumerate(cases):
        with pytest.raises(ValueError, match="NUL byte"):
            case()
        assert sorted(os.listdir(tmp_path)) == ["w_"], number
    assert (tmp_path / "w_").read_bytes() == b"not to be packed"


def test_item_data_is_bytes_and_a_file_a_path(tmp_path: Path) -> None:
    name = tmp_path / "item.bin"
    name.write_bytes(b"the file's bytes")
    with pytest.raises(TypeError) as caught:
        varnelo.pack(None, [(b"A", b"a", b"x"), (b"B", b"b", str(name))])
    assert str(caught.value).startswith("item 1: its data is a str, which is neither data nor a path: "
                                        "give bytes-like data (text.encode() for text), or name a file with an "
                                        "os.PathLike (pathlib.Path(")
    with varnelo.Writer(None) as w:
        for data in ("text", 5):
            with pytest.raises(TypeError, match="^the data must be bytes-like, not (str|int)"):
                w.add(b"A", b"a", data)  # type: ignore[arg-type]
        with pytest.raises(TypeError, match="path="):
            w.add(b"A", b"a", str(name))  # type: ignore[arg-type]
        w.add(b"F", b"str", path=str(name))  # an explicit path may be a str
        w.add(b"F", b"bytes", bytearray(b"xyz"))
    packed = varnelo.pack(None, [(b"P", b"path", name), (b"M", b"view", memoryview(b"abcd")[1:]), (b"N", b"", None)])
    with varnelo.open(w.data) as archive:
        assert [archive.read(r) for r in archive.records] == [b"the file's bytes", b"xyz"]
    with varnelo.open(packed) as archive:
        assert [archive.read(r) for r in archive.records] == [b"the file's bytes", b"bcd", b""]


def finished_writer() -> varnelo.Writer:
    w = varnelo.Writer(None)
    w.add(b"A", b"a", b"x")
    w.add(b"B", b"b", b"yy")
    w.finish()
    return w


def archive_of_one() -> varnelo.Archive:
    return varnelo.open(varnelo.pack(None, [(b"A", b"a", b"hello")]))


# (what, the call, the exception, its message)
NUMBER_CASES = [
    ("placed(2**32)", lambda: finished_writer().placed(2**32), varnelo.FieldOverflowError,
     "the record index must be from 0 to 4294967295, not 4294967296"),
    ("placed(-1)", lambda: finished_writer().placed(-1), varnelo.FieldOverflowError,
     "the record index must be from 0 to 4294967295, not -1"),
    ("placed(1.0)", lambda: finished_writer().placed(1.0), TypeError,  # type: ignore[arg-type]
     "the record index must be an integer, not float"),
    ("alignment=2**32+16", lambda: varnelo.pack(None, [(b"A", b"a", b"x")], alignment=2**32 + 16),
     varnelo.FieldOverflowError, "alignment must be from 0 to 4294967295, not 4294967312"),
    ("table_offset=2**64+96", lambda: varnelo.Writer(None, table_offset=2**64 + 96), varnelo.FieldOverflowError,
     "table_offset must be from 0 to 18446744073709551615, not 18446744073709551712"),
    ("table_offset=-1", lambda: varnelo.Writer(None, table_offset=-1), varnelo.FieldOverflowError,
     "table_offset must be from 0 to 18446744073709551615, not -1"),
    ("table_offset=96.0", lambda: varnelo.Writer(None, table_offset=96.0), TypeError,  # type: ignore[arg-type]
     "table_offset must be an integer, not float"),
    ("header=80", lambda: varnelo.Writer(None, header=80), TypeError,  # type: ignore[arg-type]
     "the header must be bytes-like, not int"),
    ("read_at(0, 1.5, 5)", lambda: archive_of_one().read_at(0, 1.5, 5), TypeError,  # type: ignore[arg-type]
     "the position must be an integer, not float"),
    ("read_at(0, 0, 2.5)", lambda: archive_of_one().read_at(0, 0, 2.5), TypeError,  # type: ignore[arg-type]
     "the size must be an integer, not float"),
    ("readinto_at(0, '1', buffer)", lambda: archive_of_one().readinto_at(0, "1", bytearray(4)), TypeError,
     "the position must be an integer, not str"),
    ("ItemFile.seek(1.5)", lambda: archive_of_one().open(0).seek(1.5), TypeError,  # type: ignore[arg-type]
     "the offset must be an integer, not float"),
    ("ItemFile.read(2.5)", lambda: archive_of_one().open(0).read(2.5), TypeError,  # type: ignore[arg-type]
     "the size must be an integer, not float"),
]


@pytest.mark.parametrize("what, call, cls, message", NUMBER_CASES, ids=[c[0] for c in NUMBER_CASES])
def test_numbers_are_checked_before_the_library_sees_them(what, call, cls, message) -> None:
    with pytest.raises(cls) as caught:
        call()
    assert str(caught.value) == message
    if cls is varnelo.FieldOverflowError:
        assert isinstance(caught.value, OverflowError) and isinstance(caught.value, varnelo.OutOfRangeError)


def test_numbers_within_their_fields_reach_the_library_whole() -> None:
    w = finished_writer()
    assert w.placed(1)[1:] == (2, 2)
    with pytest.raises(varnelo.WriteError, match="out of bounds"):
        w.placed(2**32 - 1)  # past the count: the library's own answer
    with pytest.raises(varnelo.LimitError):
        varnelo.Writer(None, table_offset=2**64 - 1)  # past 4 GiB, not cut to a small offset
    with pytest.raises(varnelo.WriteError) as caught:
        varnelo.Writer(None, alignment=2**32 - 1)  # above 2^31: the library refuses it
    assert caught.value.status == header_codes("ARCHIVE_E_ARGUMENT")["ARCHIVE_E_ARGUMENT"]
    with archive_of_one() as archive:
        assert archive.read_at(0, 2**64 - 1, 5) == b"" and archive.read_at(0, 1, 3) == b"ell"
