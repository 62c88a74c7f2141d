"""The writer: containers made with varnelo.pack and varnelo.Writer read back
through the archive library and the tool, byte for byte against the tool's
own writer, its limits and its path target's rules."""

from __future__ import annotations

import io
import os
import stat
import subprocess

import pytest

import varnelo
from conftest import MKIMAGE, VARNELO


def _records(data):
    with varnelo.open(data) as archive:
        return [(r.maintype, r.subtype, archive.read(r)) for r in archive.records]


@pytest.mark.parametrize("enciphered", [False, True])
def test_pack_in_memory_reads_back(enciphered):
    items = [(b"NOTES", b"readme", b"hello\n"), ("MEDIA", "payload", bytes(range(256)) * 999), (b"", b"", b"")]
    data = varnelo.pack(None, items, enciphered)
    with varnelo.open(data) as archive:
        got = [(r.maintype, r.subtype, archive.read(r)) for r in archive.records]
    assert (data[:8] == b"IMAGEWTY") != enciphered
    assert got == [(b"NOTES", b"readme", b"hello\n"), (b"MEDIA", b"payload", bytes(range(256)) * 999), (b"", b"", b"")]


@pytest.mark.parametrize("enciphered", [False, True])
def test_same_bytes_as_mkimage(tmp_path, enciphered):
    """The tool is a front end of the same writer: one manifest, one file."""
    (tmp_path / "a.bin").write_bytes(b"a" * 21)
    (tmp_path / "b.bin").write_bytes(os.urandom(70001))
    (tmp_path / "m.txt").write_text(
        "enciphered %s\nalign 16\nitem ALPHA\\x20 first a.bin\nitem B b b.bin\n" % ("yes" if enciphered else "no")
    )
    subprocess.run([str(MKIMAGE), str(tmp_path / "m.txt"), str(tmp_path / "tool.img")], check=True, capture_output=True)
    result = varnelo.pack(
        tmp_path / "py.img",
        [(b"ALPHA ", b"first", tmp_path / "a.bin"), (b"B", b"b", (tmp_path / "b.bin").read_bytes())],
        enciphered,
        alignment=16,
    )
    assert (tmp_path / "py.img").read_bytes() == (tmp_path / "tool.img").read_bytes()
    assert result.filesize == (tmp_path / "py.img").stat().st_size
    assert result.itemcount == 2 and result.enciphered == enciphered
    check = subprocess.run([str(VARNELO), "check", str(tmp_path / "py.img")], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout


def test_writer_object_to_a_stream_with_header_and_record_bytes():
    header = bytearray(80)
    header[0:8] = b"IMAGEWTY"
    header[8:16] = b"VENDOR01"
    record = bytearray(1024)
    record[0:4] = b"\x01\x02\x03\x04"
    record[1000:1004] = b"keep"
    out = io.BytesIO()
    with varnelo.Writer(out, True, header=bytes(header)) as w:
        assert w.add(b"A", b"a", b"x" * 33, record=bytes(record)) == 0
        assert w.add(b"B", b"b") == 1
        w.finish()
        offset, storelen, filelen = w.placed(0)
    assert (storelen, filelen) == (33, 33)
    with varnelo.open(out.getvalue()) as archive:
        kept = archive.record_bytes(0)
        assert archive.header[8:16] == b"VENDOR01"
        assert archive.header[56:60] == (2).to_bytes(4, "little"), "the count set by the writer"
        assert archive.read(archive.records[0]) == b"x" * 33
        assert archive.records[0].offset == offset
    assert kept[0:4] == b"\x01\x02\x03\x04" and kept[1000:1004] == b"keep"
    assert out.getvalue()[:8] != b"IMAGEWTY", "enciphered"


def test_limits_name_the_record_and_nothing_is_written(tmp_path):
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(3 << 30)
    with pytest.raises(varnelo.LimitError) as caught:
        varnelo.pack(tmp_path / "out.img", [(b"A", b"a", big), (b"A", b"c", big)])
    assert 'record 1 ("A" "c"): its data would end at byte' in str(caught.value)
    assert "past the first 4 GiB" in str(caught.value)
    assert sorted(os.listdir(tmp_path)) == ["big.bin"]


def test_path_target_rules(tmp_path):
    target = tmp_path / "out.img"
    varnelo.pack(target, [(b"A", b"a", b"1")])
    with pytest.raises(varnelo.TargetExistsError):
        varnelo.pack(target, [(b"A", b"a", b"2")])
    os.chmod(target, 0o6755)
    varnelo.pack(target, [(b"A", b"a", b"3")], replace=True)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o755, "no set-id bit carried over"
    assert _records(target.read_bytes()) == [(b"A", b"a", b"3")]
    with pytest.raises(varnelo.SourceError):
        varnelo.pack(tmp_path / "other.img", [(b"A", b"a", tmp_path / "missing.bin")])
    # An exception inside the block: nothing is left behind.
    with pytest.raises(RuntimeError):
        with varnelo.Writer(tmp_path / "never.img") as w:
            w.add(b"A", b"a", b"data")
            raise RuntimeError("stop")
    assert sorted(os.listdir(tmp_path)) == ["out.img"]


def test_a_failing_stream_stops_the_writer():
    class Broken(io.RawIOBase):
        def write(self, b):
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        varnelo.pack(Broken(), [(b"A", b"a", b"x" * 100000)])
