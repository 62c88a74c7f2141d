"""Opening containers, their records, lookups and reads, against the built library."""

from __future__ import annotations

import array
import io
import mmap
import os
import random
import threading
from pathlib import Path

import pytest

import varnelo
from conftest import SAMPLE_ITEMS, Container, make_container, patch_u32, random_bytes, tool_json


def open_each_way(container: Container):
    """The same container opened from a str path, a Path, bytes, a bytearray and a memoryview."""
    raw = container.path.read_bytes()
    return {
        "str": varnelo.open(str(container.path)),
        "pathlike": varnelo.open(container.path),
        "bytes path": varnelo.open_path(os.fsencode(container.path)),
        "bytes": varnelo.open(raw),
        "bytearray": varnelo.open(bytearray(raw)),
        "memoryview": varnelo.open(memoryview(raw)),
    }


def test_every_source_gives_the_same_records_and_data(sample: Container) -> None:
    archives = open_each_way(sample)
    try:
        first = archives["str"]
        assert first.enciphered == sample.enciphered
        assert first.itemcount == len(SAMPLE_ITEMS)
        assert first.filesize == sample.path.stat().st_size
        assert len(first.header) == 80
        for how, archive in archives.items():
            assert archive.records == first.records, how
            assert archive.header == first.header, how
            for r, item in zip(archive.records, sample.items):
                assert archive.read(r) == item.data, (how, r.index)
    finally:
        for archive in archives.values():
            archive.close()


def test_records_agree_with_the_tool(sample: Container) -> None:
    listed = tool_json("check", str(sample.path))["items"]
    with varnelo.open(sample.path) as archive:
        assert len(archive.records) == len(listed)
        for r, row in zip(archive.records, listed):
            assert r.index == row["index"]
            assert r.raw_maintype.hex() == row["maintype_hex"]
            assert r.raw_subtype.hex() == row["subtype_hex"]
            assert r.maintype == r.raw_maintype.rstrip(b"\0")
            assert r.subtype == r.raw_subtype.rstrip(b"\0")
            assert r.text == row["maintype"] + " " + row["subtype"]
            assert (r.filelen, r.storelen, r.offset) == (row["filelen"], row["storelen"], row["offset"])
            assert (r.found, r.reachable) == (row["tags_find"], row["reachable"])
            assert r.check == row["result"] and str(r.check) == row["result"]
            assert r.held == row["held"]
            assert archive.record_bytes(r)[8:32] == r.raw_maintype + r.raw_subtype


def test_tag_padding_is_removed_and_shown_as_the_tool_shows_it(tmp_path: Path) -> None:
    container = make_container(
        tmp_path,
        [("ALPHA\\x20\\x20", "a\\0b", b"x"), ("\\x7f\\\\q", "\\xc3\\xa9\\x20z", b"y"), ("\\0", "\\0", b"z")],
        enciphered=False,
    )
    with varnelo.open(container.path) as archive:
        a, b, c = archive.records
        assert (a.maintype, a.raw_maintype) == (b"ALPHA  ", b"ALPHA  \0")
        assert (a.subtype, a.raw_subtype) == (b"a\0b", b"a\0b" + b"\0" * 13)
        assert a.text == "ALPHA\\x20\\x20 a\\0b"
        assert b.text == "\\x7f\\\\q \u00e9 z"
        assert (c.maintype, c.subtype, c.text) == (b"", b"", "\\0 \\0")
        assert str(a) == 'record 0 ("ALPHA\\x20\\x20" "a\\0b")'


def test_tag_text_shows_plain_utf8_as_the_tool_does() -> None:
    from varnelo._text import tag_text

    cases = [
        (b"gr\xc3\xbc\xc3\x9fe", "gr\u00fc\u00dfe"),
        (b"\xe6\x96\x87\0\0", "\u6587"),
        (b"\xc3\xa9 ", "\\xc3\\xa9\\x20"),  # a trailing space
        (b"\xc3\xa9\\", "\\xc3\\xa9\\\\"),  # a backslash
        (b"\xc3\xa9\0x", "\\xc3\\xa9\\0x"),  # a NUL inside
        (b"a\xc2\x85", "a\\xc2\\x85"),  # C1
        (b"a\xe2\x80\x8bb", "a\\xe2\\x80\\x8bb"),  # U+200B
        (b"a\xe2\x80\xae", "a\\xe2\\x80\\xae"),  # U+202E
        (b"\xef\xbb\xbfa", "\\xef\\xbb\\xbfa"),  # U+FEFF
        (b"a\xef\xbf\xbe", "a\\xef\\xbf\\xbe"),  # a noncharacter
        (b"\xc0\xaf", "\\xc0\\xaf"),  # overlong
        (b"\xed\xa0\x80", "\\xed\\xa0\\x80"),  # a surrogate
    ]
    for raw, text in cases:
        assert tag_text(raw) == text, raw


def test_find_pads_tags_and_follows_the_readers_lookup(tmp_path: Path) -> None:
    container = make_container(
        tmp_path,
        [
            ("NOTES", "readme", b"first"),
            ("NOTES", "readme", b"second"),
            ("ALPHA\\x20", "x", b"spaced"),
            ("ALPHA", "x", b"plain"),
            ("VIDEZOR\\x20", "one", b"v1"),
            ("VIDEZOR\\x20", "two", b"v2"),
            ("LONGMAIN", "abcdefghijklmnop", b"full width"),
            ("UNI", "\\xc3\\xa9t\\xc3\\xa9", b"utf8"),
        ],
        enciphered=True,
    )
    with varnelo.open(container.path) as archive:
        rec = archive.records

        def found(main, sub):
            r = archive.find(main, sub)
            return None if r is None else r.index

        assert found(b"NOTES", b"readme") == 0
        assert found("NOTES", "readme") == 0
        assert found(b"NOTES\0\0\0", b"readme".ljust(16, b"\0")) == 0
        assert found(bytearray(b"NOTES"), memoryview(b"readme")) == 0
        assert not rec[1].reachable and rec[1].found == 0
        assert found("ALPHA ", "x") == 2 and found("ALPHA", "x") == 3
        assert found("VIDEZOR ", "two") == 4 and found("VIDEZOR ", "none") == 4
        assert not rec[5].reachable
        assert found("LONGMAIN", "abcdefghijklmnop") == 6
        assert found("UNI", "été") == 7
        assert found("NOTES", "readm") is None
        assert found("NOTE", "readme") is None
        with pytest.raises(ValueError, match="at most 8"):
            archive.find("LONGMAIN1", "x")
        with pytest.raises(ValueError, match="at most 16"):
            archive.find("NOTES", "abcdefghijklmnopq")
        with pytest.raises(ValueError, match="at most 16"):
            archive.find("UNI", "éééééééé\u00e9")  # 9 characters, 18 bytes
        with pytest.raises(TypeError):
            archive.find(5, "x")  # type: ignore[arg-type]


SIZES = [0, 1, 15, 16, 17, 255, 4096, 65537, (1 << 20) + 3]


@pytest.mark.parametrize("enciphered", [False, True], ids=["plain", "enciphered"])
def test_read_returns_each_item_whole(tmp_path: Path, enciphered: bool) -> None:
    items = [("DATA", "s%d" % n, random_bytes(n, n)) for n in SIZES]
    container = make_container(tmp_path, items, enciphered)
    with varnelo.open(container.path) as archive:
        for r, (_, _, data) in zip(archive.records, items):
            assert archive.read(r) == data
            assert archive.read(r.index) == data
        with pytest.raises(IndexError):
            archive.read(len(items))
        with pytest.raises(IndexError):
            archive.read(-1)
        with pytest.raises(TypeError):
            archive.read(b"DATA.s0")  # type: ignore[arg-type]
        with pytest.raises(TypeError):
            archive.read(1.0)  # type: ignore[arg-type]


@pytest.mark.parametrize("enciphered", [False, True], ids=["plain", "enciphered"])
def test_file_object_seeks_and_reads_into_the_callers_buffer(tmp_path: Path, enciphered: bool) -> None:
    data = random_bytes(70001, 7)
    container = make_container(tmp_path, [("MEDIA", "payload", data)], enciphered)
    with varnelo.open(container.path) as archive, archive.open(0) as f:
        assert f.readable() and f.seekable() and not f.writable()
        assert f.size == len(data) and f.record.index == 0
        # readinto fills a slice of a larger buffer in place
        backing = bytearray(b"\xee" * 100)
        assert f.readinto(memoryview(backing)[10:60]) == 50
        assert backing[:10] == b"\xee" * 10 and backing[10:60] == data[:50] and backing[60:] == b"\xee" * 40
        assert f.tell() == 50
        # every position mod 16, lengths across block edges
        for position in list(range(0, 48)) + [65520, 65535, 69990]:
            for length in (1, 15, 16, 17, 33, 4096):
                assert f.seek(position) == position
                got = bytearray(length)
                n = f.readinto(got)
                want = data[position : position + length]
                assert n == len(want) and bytes(got[:n]) == want, (position, length)
                assert f.tell() == position + n
        # an array of another item size is filled byte for byte
        f.seek(3)
        words = array.array("I", bytes(64))
        assert f.readinto(words) == 64 and words.tobytes() == data[3:67]
        # relative and end seeks; reads at and past the end
        assert f.seek(-10, io.SEEK_END) == len(data) - 10
        assert f.read() == data[-10:]
        assert f.read(5) == b"" and f.readinto(bytearray(5)) == 0
        assert f.seek(100, io.SEEK_END) == len(data) + 100 and f.read(1) == b""
        f.seek(1000)
        assert f.seek(-1, io.SEEK_CUR) == 999 and f.read(3) == data[999:1002]
        f.seek(0)
        assert f.read() == data
        with pytest.raises(ValueError):
            f.seek(-1)
        # positions beyond 64 bits are past the end, never cut down to them
        f.seek((1 << 64) + 5)
        assert f.read(10) == b"" and f.readinto(bytearray(10)) == 0
        assert archive.read_at(0, (1 << 64) + 5, 10) == b""
        assert archive.read_at(0, 5, 1 << 40) == data[5:]  # a size past the end asks for no more
        with pytest.raises(TypeError):
            f.readinto(b"read-only")
        # the standard buffered layer works over it
        f.seek(0)
        assert io.BufferedReader(f, buffer_size=4096).read() == data
    assert f.closed
    with pytest.raises(ValueError):
        f.read()


def test_reads_from_many_threads_at_once(tmp_path: Path) -> None:
    data = random_bytes(3 << 20, 11)
    container = make_container(tmp_path, [("BIG", "one", data)], enciphered=True)
    errors = []
    with varnelo.open(container.path) as archive:

        def worker(seed: int) -> None:
            rng = random.Random(seed)
            buffer = bytearray(70000)
            try:
                for _ in range(200):
                    position = rng.randrange(len(data))
                    n = archive.readinto_at(0, position, buffer)
                    if bytes(buffer[:n]) != data[position : position + 70000]:
                        errors.append((seed, position))
            except Exception as error:  # pragma: no cover - reported below
                errors.append(error)

        threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []


def cut(container: Container, size: int) -> Path:
    out = container.path.with_name("cut-%d.img" % size)
    out.write_bytes(container.path.read_bytes()[:size])
    return out


@pytest.mark.parametrize("enciphered", [False, True], ids=["plain", "enciphered"])
def test_records_that_cannot_be_read_whole(tmp_path: Path, enciphered: bool) -> None:
    a, b = random_bytes(1000, 1), random_bytes(1000, 2)
    container = make_container(tmp_path, [("DATA", "a", a), ("DATA", "b", b)], enciphered)
    with varnelo.open(container.path) as whole:
        end_of_a = whole.records[0].offset + 1000
        start_of_b = whole.records[1].offset
    path = cut(container, end_of_a - 300)  # inside a; b starts past the end
    with varnelo.open(path) as archive:
        ra, rb = archive.records
        assert (ra.check, rb.check) == (varnelo.Check.CUT_SHORT, varnelo.Check.OUTSIDE)
        held = 700 - (700 % 16 if enciphered else 0)
        assert (ra.held, rb.held) == (held, 0)
        with pytest.raises(varnelo.IncompleteItemError) as caught:
            archive.read(ra)
        error = caught.value
        assert error.data == a[:held] and (error.held, error.filelen, error.index) == (held, 1000, 0)
        assert error.check == "cut-short"
        assert str(error) == 'record 0 ("DATA" "a"): its data ends after %d of 1000 bytes (cut-short)' % held
        with pytest.raises(varnelo.IncompleteItemError) as caught:
            archive.read(rb)
        assert caught.value.data == b"" and caught.value.check == "outside"
        # a file object delivers the held bytes, then refuses to end early
        with archive.open(ra) as f:
            assert f.read(held + 500) == a[:held]
            with pytest.raises(varnelo.IncompleteItemError):
                f.read(1)
            with pytest.raises(varnelo.IncompleteItemError):
                f.readinto(bytearray(1))
            f.seek(1000)
            assert f.read() == b""
        # the end that seeks count from is filelen, not the held bytes
        for r in (ra, rb):
            with archive.open(r) as f:
                assert f.seek(0, io.SEEK_END) == 1000 and f.tell() == 1000 and f.read() == b""
                assert f.seek(-1, io.SEEK_END) == 999
                with pytest.raises(varnelo.IncompleteItemError):
                    f.read(1)
        assert archive.read_at(ra, 16, 64) == a[16:80]
    assert start_of_b > end_of_a - 300


def test_a_record_stored_shorter_than_its_length(tmp_path: Path) -> None:
    data = random_bytes(500, 3)
    container = make_container(tmp_path, [("DATA", "short", data)], enciphered=False)
    patch_u32(container.path, 80 + 36, 200)  # storelen of record 0
    with varnelo.open(container.path) as archive:
        r = archive.records[0]
        assert (r.storelen, r.filelen, r.check, r.held) == (200, 500, varnelo.Check.STORED_SHORT, 200)
        with pytest.raises(varnelo.IncompleteItemError) as caught:
            archive.read(r)
        assert caught.value.data == data[:200]
        with archive.open(r) as f:
            assert f.seek(0, io.SEEK_END) == 500 and f.read() == b""
            assert f.seek(-300, io.SEEK_END) == 200
            with pytest.raises(varnelo.IncompleteItemError):
                f.read()


def test_bytes_are_held_in_place_until_close(sample: Container) -> None:
    raw = bytearray(sample.path.read_bytes())
    archive = varnelo.open(raw)
    with pytest.raises(BufferError):
        raw.extend(b"more")
    archive.close()
    raw.extend(b"more")  # given back at close
    with open(sample.path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        with varnelo.open(mapped) as archive:
            assert archive.read(2) == SAMPLE_ITEMS[2][2]
            with pytest.raises(BufferError):
                mapped.close()
    with pytest.raises(TypeError):
        varnelo.open(12345)  # type: ignore[arg-type]


def test_a_closed_archive_refuses_calls(sample: Container) -> None:
    archive = varnelo.open(sample.path)
    f = archive.open(1)
    archive.close()
    archive.close()
    assert archive.closed
    for call in (lambda: archive.read(0), lambda: archive.find("NOTES", "intro"), lambda: f.read(1),
                 lambda: archive.file_name(0), lambda: archive.readinto_at(0, 0, bytearray(4))):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_library_version_and_header(sample: Container) -> None:
    assert varnelo.library_version().count(".") == 2
    with varnelo.open(sample.path) as archive:
        raw = sample.path.read_bytes()
        assert archive.itemoffset == 80 == int.from_bytes(archive.header[60:64], "little")
        if not sample.enciphered:
            assert archive.header == raw[:80]
        assert archive.header[:8] == b"IMAGEWTY"
        assert int.from_bytes(archive.header[56:60], "little") == archive.itemcount


def test_a_file_that_shrinks_after_open(tmp_path: Path) -> None:
    data = random_bytes(100000, 12)
    container = make_container(tmp_path, [("DATA", "a", data)], enciphered=True)
    with varnelo.open(container.path) as archive:
        start = archive.records[0].offset
        os.truncate(container.path, start + 40000)
        with pytest.raises(varnelo.ReadError) as caught:
            archive.read(0)
        assert caught.value.status == 9 and caught.value.count == 40000
        assert str(caught.value).startswith("cannot read record 0 at byte 0 of '%s': " % container.path)
        assert str(caught.value).endswith(" (40000 bytes arrived)")
        with archive.open(0) as f:
            assert f.read(30000) == data[:30000]
            got = f.read(30000)  # the bytes that still arrive
            assert 0 < len(got) <= 10000 and got == data[30000 : 30000 + len(got)]
            with pytest.raises(varnelo.ReadError):
                f.read(30000)


def test_close_while_other_threads_read(tmp_path: Path) -> None:
    data = random_bytes(4 << 20, 13)
    container = make_container(tmp_path, [("BIG", "one", data)], enciphered=True)
    for _ in range(20):
        archive = varnelo.open(container.path)
        reading = threading.Semaphore(0)
        outcomes = []

        def reader() -> None:
            buffer = bytearray(1 << 20)
            first = True
            try:
                while True:
                    n = archive.readinto_at(0, 12345, buffer)
                    if bytes(buffer[:n]) != data[12345 : 12345 + n]:
                        outcomes.append("wrong bytes")
                        return
                    if first:
                        reading.release()
                        first = False
            except ValueError as error:
                outcomes.append(str(error))
            except Exception as error:  # a read on a freed handle
                outcomes.append(repr(error))

        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        for _ in threads:  # every reader is in its loop of reads
            reading.acquire()
        archive.close()
        for t in threads:
            t.join()
        assert outcomes == ["the archive is closed"] * 4
