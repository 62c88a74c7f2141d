"""varnelo.scan and varnelo.index: the walk, the rows against the tool's
list and check, the database, incremental runs, interruption, the command."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

import varnelo
from conftest import PYTHON_DIR, PROJECT, VARNELO
from corpus_tree import build, db_rows, many, scan_rows

ENV = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))


@pytest.fixture
def corpus(tmp_path: Path):
    root = tmp_path / "corpus"
    files = build(root, tmp_path / "scratch")
    return root, files


def remove_database(db: Path) -> None:
    for side in ("", "-wal", "-shm"):
        Path(str(db) + side).unlink(missing_ok=True)


def tool(*args: str):
    return subprocess.run([str(VARNELO), *args], capture_output=True, timeout=120)


def module(*args: str, cwd=None):
    return subprocess.run([sys.executable, "-m", "varnelo.index", *args], capture_output=True, text=True,
                          env=ENV, cwd=cwd, timeout=600)


def test_the_walk_and_its_rows_are_the_tools(corpus):
    root, files = corpus
    rows = list(varnelo.scan(root, sha256=True, file_digest=True))
    names = [os.fsencode(r["path"][len(str(root)) + 1:]) if "\\x" not in r["path"] else
             bytes.fromhex(r["path_hex"])[len(os.fsencode(root)) + 1:] for r in rows]
    assert names == [b"a/b/enc.img", b"a/b/same.img", b"a/cut.img", b"a/one.img", b"a/stored.img",
                     b"bad\xff.img", b"fifo", b"notes.txt", b"table.img", b"tiny"]
    checks = set()
    for row in rows:
        raw = bytes.fromhex(row["path_hex"])
        assert row["path"] == raw.decode("utf-8", "backslashreplace")
        st = os.lstat(raw)
        assert (row["size"], row["mtime_ns"]) == (st.st_size, st.st_mtime_ns)
        assert row["mtime"] == time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(st.st_mtime_ns // 10**9)) \
            + ".%09dZ" % (st.st_mtime_ns % 10**9)
        assert row["sha256"] == 1
        if raw.endswith(b"fifo"):
            assert (row["status"], row["file_sha256"], row["form"], row["records"]) == ("not a regular file", None,
                                                                                         None, [])
            continue
        with open(raw, "rb") as f:
            assert row["file_sha256"] == hashlib.sha256(f.read()).hexdigest()
        listed = tool("list", "--json", "--sha256", os.fsdecode(raw))
        if row["status"] != "ok":
            assert listed.returncode == 4 and (row["form"], row["itemcount"], row["records"]) == (None, None, [])
            assert listed.stderr.decode().rstrip("\n").endswith(": " + row["status"]), listed.stderr
            continue
        listing = json.loads(listed.stdout)
        checked = json.loads(tool("check", "--json", os.fsdecode(raw)).stdout)
        assert (row["form"], row["itemcount"]) == (listing["form"], listing["itemcount"])
        if row["form"] == "plain":
            with open(raw, "rb") as f:
                assert row["tableoffset"] == int.from_bytes(f.read(64)[60:64], "little")
        tags_seen = []
        for mine, item, check in zip(row["records"], listing["items"], checked["items"], strict=True):
            assert {k: mine[k] for k in ("index", "maintype", "subtype", "filelen", "storelen", "offset",
                                         "tags_find", "name", "sha256")} == \
                {k: item[k] for k in ("index", "maintype", "subtype", "filelen", "storelen", "offset",
                                      "tags_find", "name", "sha256")}
            assert (mine["maintype_bytes"].hex(), mine["subtype_bytes"].hex()) == (item["maintype_hex"],
                                                                                   item["subtype_hex"])
            assert mine["reachable"] == int(item["reachable"])
            assert (mine["check"], mine["held"]) == (check["result"], check["held"])
            tags = mine["maintype_bytes"] + mine["subtype_bytes"]
            assert mine["occurrence"] == tags_seen.count(tags)
            tags_seen.append(tags)
            checks.add(mine["check"])
    # The corpus has every kind of record, and both forms.
    assert checks == {"complete", "cut-short", "outside", "stored-short"}
    assert {r["form"] for r in rows} == {"plain", "enciphered", None}

    # Without digests asked, none is taken.
    plain = list(varnelo.scan([root / "a"]))
    assert plain and all(r["sha256"] == 0 and r["file_sha256"] is None for r in plain)
    assert all(rec["sha256"] is None for r in plain for rec in r["records"])


def test_links_paths_given_and_missing_paths(corpus, tmp_path, monkeypatch):
    root, files = corpus
    followed = [bytes.fromhex(r["path_hex"]) for r in varnelo.scan([root], follow=True)]
    base = os.fsencode(root) + b"/"
    assert base + b"link-one" in followed
    assert base + b"link-a/b/enc.img" in followed and base + b"link-a/one.img" in followed
    assert not any(p.startswith(base + b"loop/") for p in followed)  # on the walk's stack: not entered again
    assert len(followed) == len(set(followed)) == 10 + 1 + 5

    # A path given is made absolute and lexically normal; a link given is followed.
    monkeypatch.chdir(root / "a")
    got = [r["path"] for r in varnelo.scan(["./b/../one.img", "b//", str(root / "link-one"), b"cut.img"])]
    assert got == [str(root / "a" / "one.img"), str(root / "a/b/enc.img"), str(root / "a/b/same.img"),
                   str(root / "link-one"), str(root / "a" / "cut.img")]

    # A missing path is told and the walk goes on; without onerror, raised at the end.
    told = []
    rows = list(varnelo.scan(["nothing-here", "one.img"], onerror=told.append))
    assert [r["path"] for r in rows] == [str(root / "a" / "one.img")]
    assert [(e.filename, e.strerror) for e in told] == [("nothing-here", "No such file or directory")]
    walked = []
    with pytest.raises(varnelo.CorpusError, match="'nothing-here': No such file or directory"):
        for row in varnelo.scan(["one.img", "nothing-here"]):
            walked.append(row["path"])
    assert walked == [str(root / "a" / "one.img")]


@pytest.mark.parametrize("jobs", [1, 4])
def test_the_database_holds_the_scan(corpus, tmp_path, jobs):
    root, _ = corpus
    db = root / "corpus.db"  # inside the corpus: never indexed itself
    counts = varnelo.index(db, [root], jobs=jobs, sha256=True, file_digest=True)
    expected = scan_rows(r for r in varnelo.scan([root], sha256=True, file_digest=True)
                         if not r["path"].startswith(str(db)))
    assert len(expected) == 10 and db_rows(db) == expected
    containers = sum(1 for r in expected if r[9] == "ok")
    assert counts == {"files": 10, "containers": containers, "records": sum(len(r[-1]) for r in expected),
                      "others": 10 - containers, "unchanged": 0, "removed": 0,
                      "hashed_bytes": sum(r[2] for r in expected if r[5] is not None)
                      + sum(rec[6] for r in expected for rec in r[-1] if rec[-1] is not None)}
    with sqlite3.connect(db) as c:
        assert c.execute("PRAGMA user_version").fetchone() == (1,)
        assert c.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        assert c.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone() == ("1",)
        stamps = [s for (s,) in c.execute("SELECT indexed_at FROM containers")]
        assert all(time.strptime(s, "%Y-%m-%dT%H:%M:%SZ") for s in stamps) and len(stamps) == 10
        # The shared view: the sample's records are in three containers.
        shared = c.execute("SELECT containers FROM shared_digests").fetchall()
        assert shared and all(n >= 2 for (n,) in shared)


def test_incremental_runs(corpus, tmp_path):
    root, files = corpus
    other = tmp_path / "other"
    other.mkdir()
    shutil.copy(files["one"], other / "kept.img")
    db = tmp_path / "corpus.db"
    varnelo.index(db, [root, other], jobs=2)
    first = db_rows(db)

    def counts(*paths, **options):
        result = varnelo.index(db, list(paths), jobs=2, **options)
        return {k: v for k, v in result.items() if v and k != "hashed_bytes"}

    assert counts(root) == {"files": 10, "unchanged": 10}
    assert db_rows(db) == first
    assert counts(root, file_digest=True) == {"files": 10, "containers": 6, "records": 26, "others": 4}
    assert counts(root, file_digest=True) == {"files": 10, "unchanged": 9, "others": 1}  # a FIFO has no digest
    # Asking for more than the rows hold reads them again.
    assert counts(root, sha256=True) == {"files": 10, "containers": 6, "records": 26, "others": 4}
    assert counts(root) == {"files": 10, "unchanged": 10}

    # Add, change, touch, remove.
    shutil.copy(files["enc"], root / "empty" / "new.img")
    files["notes"].write_text("changed, and longer than it was before\n" * 30)
    st = os.stat(files["one"])
    os.utime(files["one"], ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    files["cut"].unlink()
    shutil.rmtree(root / "a" / "b")
    assert counts(root, sha256=True) == {"files": 8, "containers": 2, "records": 9, "others": 1, "unchanged": 5,
                                         "removed": 3}

    def under_root():
        return [r for r in db_rows(db) if r[0].startswith(str(root) + "/")]

    assert under_root() == scan_rows(varnelo.scan([root], sha256=True))

    # Rows under a path that is missing stay; so do rows under paths not given.
    assert counts(root / "a" / "gone", root / "empty", onerror=lambda e: None) == {"files": 1, "unchanged": 1}
    shutil.rmtree(other)
    assert counts(root) == {"files": 8, "unchanged": 8}
    assert len(db_rows(db)) == 9
    assert counts(other, onerror=lambda e: None) == {}
    assert len(db_rows(db)) == 9

    # A row of a file that could not be read is tried again, unchanged or not.
    with sqlite3.connect(db) as c:
        c.execute("UPDATE containers SET status = 'Permission denied', form = NULL WHERE path = ?",
                  (str(files["one"]),))
    assert counts(root, sha256=True) == {"files": 8, "containers": 1, "records": 6, "unchanged": 7}
    assert under_root() == scan_rows(varnelo.scan([root], sha256=True))


def test_database_refusals(tmp_path, corpus):
    root, _ = corpus
    cases = {
        "text": (lambda p: p.write_text("not a database at all, but long enough to look at it " * 100),
                 "file is not a database"),
        "foreign": (lambda p: sqlite3.connect(p).execute("CREATE TABLE t (x)"),
                    "it is not a corpus index: it holds tables of something else"),
        "newer": (lambda p: sqlite3.connect(p).execute("PRAGMA user_version = 2"),
                  "its schema version is 2, newer than this tool's 1: use a newer varnelo"),
    }
    for name, (make, why) in cases.items():
        db = tmp_path / (name + ".db")
        make(db)
        before = db.read_bytes()
        with pytest.raises(varnelo.DatabaseError, match="'%s': .*%s" % (db, why)):
            varnelo.index(db, [root])
        assert db.read_bytes() == before
        run = module(str(db), str(root))
        assert (run.returncode, run.stdout) == (2, ""), run.stderr
        assert run.stderr.startswith("varnelo: '%s': " % db) and why in run.stderr
    # A database path that is no regular file is refused before SQLite opens it.
    fifo = tmp_path / "fifo.db"
    os.mkfifo(fifo)
    with pytest.raises(varnelo.DatabaseError, match="'%s': .*is not a regular file \\(a FIFO\\)" % fifo):
        varnelo.index(fifo, [root])
    # So is a link that another user may have planted in a sticky, world-writable folder.
    sticky = tmp_path / "sticky"
    sticky.mkdir()
    sticky.chmod(0o1777)
    (sticky / "planted.db").symlink_to(tmp_path / "target.db")
    if os.geteuid() == 0:
        os.lchown(sticky / "planted.db", 4242, 4242)
        with pytest.raises(varnelo.DatabaseError, match="uid 4242.* it is not followed"):
            varnelo.index(sticky / "planted.db", [root])
        assert not (tmp_path / "target.db").exists()
    # An empty file is made an index.
    empty = tmp_path / "empty.db"
    empty.touch()
    assert varnelo.index(empty, [root / "a"])["files"] == 5


def test_a_failed_write_keeps_each_container_whole(corpus, tmp_path):
    root, files = corpus
    db = tmp_path / "corpus.db"
    varnelo.index(db, [root], jobs=2)
    with sqlite3.connect(db) as c:
        c.execute("CREATE TRIGGER full BEFORE INSERT ON records WHEN NEW.name = 'MEDIA.video~1' "
                  "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END")
        before = c.execute("SELECT id, indexed_at FROM containers WHERE path = ?", (str(files["enc"]),)).fetchone()
    with pytest.raises(varnelo.DatabaseError, match="'%s': database or disk is full" % db) as caught:
        varnelo.index(db, [root], sha256=True, jobs=1)
    assert caught.value.writing
    with sqlite3.connect(db) as c:
        # The container that failed keeps its old row and records, whole.
        assert c.execute("SELECT id, indexed_at FROM containers WHERE path = ?",
                         (str(files["enc"]),)).fetchone() == before
        assert c.execute("SELECT COUNT(*) FROM records WHERE container = ?", (before[0],)).fetchone() == (3,)
        done = c.execute("SELECT COUNT(*) FROM containers WHERE sha256 = 1").fetchone()[0]
        c.execute("DROP TRIGGER full")
    assert done < 10  # the run stopped there
    assert varnelo.index(db, [root], sha256=True)["unchanged"] == done


def test_interrupted_runs_leave_whole_containers(tmp_path):
    root = tmp_path / "many"
    many(root, tmp_path / "scratch", 24)
    db = tmp_path / "corpus.db"
    written = []

    def stop_at_third(row):
        written.append(row["path"])
        if len(written) == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        varnelo.index(db, [root], jobs=3, sha256=True, verbose=stop_at_third)
    with sqlite3.connect(db) as c:
        assert [p for (p,) in c.execute("SELECT path FROM containers ORDER BY id")] == written
        assert c.execute("SELECT COUNT(*) FROM containers c WHERE itemcount != "
                         "(SELECT COUNT(*) FROM records r WHERE r.container = c.id)").fetchone() == (0,)
    assert varnelo.index(db, [root], sha256=True)["unchanged"] == 3

    # The command killed by a signal while it runs: it is held in the middle
    # of the run by its standard error, a pipe that is not read until the
    # signal is sent (the lines of -v for the files below fill it).
    texts = root / "texts"
    texts.mkdir()
    for i in range(800):
        (texts / ("%04d-%s.txt" % (i, "n" * 150))).write_text("text %d\n" % i)
    total = 24 + 800
    for sig in (signal.SIGKILL, signal.SIGINT, signal.SIGTERM):
        remove_database(db)
        run = subprocess.Popen([sys.executable, "-m", "varnelo.index", "-j", "2", "-v", "--sha256", str(db),
                                str(root)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        assert run.stderr.readline().endswith(" records\n")
        run.send_signal(sig)
        out, err = run.communicate(timeout=600)
        if sig == signal.SIGKILL:
            assert run.returncode == -signal.SIGKILL
        else:
            assert run.returncode == 130 and err.endswith("varnelo: interrupted\n") and out == ""
        with sqlite3.connect(db) as c:
            assert c.execute("PRAGMA integrity_check").fetchone() == ("ok",)
            committed = c.execute("SELECT COUNT(*) FROM containers").fetchone()[0]
            assert 1 <= committed < total
            assert c.execute("SELECT COUNT(*) FROM containers c WHERE itemcount != "
                             "(SELECT COUNT(*) FROM records r WHERE r.container = c.id)").fetchone() == (0,)
    again = module("--sha256", str(db), str(root))
    assert again.returncode == 0, again.stderr
    assert ", %d unchanged, 0 removed;" % committed in again.stdout
    assert db_rows(db) == scan_rows(varnelo.scan([root], sha256=True))


def test_the_command(corpus, tmp_path):
    root, files = corpus
    db = tmp_path / "corpus.db"
    run = module("-v", "-j", "2", str(db), str(root), "missing", cwd=tmp_path)
    assert run.returncode == 1
    lines = run.stderr.splitlines()
    assert lines[0] == "varnelo: 'missing': No such file or directory"
    assert sorted(lines[1:]) == sorted(
        ["%s: ok, %d records" % (r["path"], len(r["records"])) if r["status"] == "ok"
         else "%s: %s" % (r["path"], r["status"]) for r in varnelo.scan([root])])
    assert re.fullmatch(r"indexed 10 files: 6 containers \(26 records\), 4 other files, 0 unchanged, "
                        r"0 removed; 0 bytes hashed in \d+\.\d\d s\n", run.stdout)
    again = module("-q", str(db), str(root))
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")
    for bad in (["--send-bytes", str(db), str(root)], ["-j", "0", str(db), str(root)], [str(db)]):
        run = module(*bad)
        assert run.returncode == 2 and "usage:" in run.stderr, bad
    assert "--scheduler" in module("--help").stdout

    # The module is the function too.
    code = ("import sys, varnelo.index; r = varnelo.index(sys.argv[1], [sys.argv[2]]); "
            "from varnelo import index; print(r['unchanged'], index is varnelo.index, callable(index))")
    run = subprocess.run([sys.executable, "-c", code, str(db), str(root)], capture_output=True, text=True, env=ENV,
                         timeout=600)
    assert run.stdout == "10 True True\n", run.stderr


def test_the_schema_is_the_tools():
    text, version = varnelo._corpus.schema()
    assert text == (PROJECT / "tools" / "index" / "schema.sql").read_text()
    assert version == 1


def test_cluster_tasks_are_balanced_by_size():
    from varnelo._corpus import Found
    from varnelo._dask import groups

    sizes = [40 << 20, 30 << 20, 20 << 20] + [(1 << 20) + i for i in range(40)] + [4096 + i for i in range(2000)]
    todo = [Found(b"/c/%d" % i, size, 0, True) for i, size in enumerate(sorted(sizes + [0] * 20, reverse=True))]
    tasks = groups(todo, workers=4)
    flat = [f for t in tasks for f in t]
    assert len(flat) == len(todo) and set(flat) == set(todo)  # each file once
    large = [t for t in tasks if any(f.size >= 20 << 20 for f in t)]
    assert large == [[f] for f in todo[:3]] and tasks[0] == [todo[0]]  # alone, the largest first
    assert all(len(t) <= 512 and sum(f.size for f in t) <= sum(sizes) / 16 for t in tasks if t not in large)
    # Rows to write from the second task on, and few in the last tasks,
    # which end together.
    assert len(tasks[1]) > 100
    assert sum(len(t) for t in tasks[-4:]) < len(todo) / len(tasks)


@pytest.mark.parametrize("options", [[], ["--sha256", "--file-digest"], ["--follow", "--sha256"]],
                         ids=["plain", "digests", "follow"])
def test_the_tools_database_is_the_same(corpus, tmp_path, options):
    root, files = corpus
    wants = dict(sha256="--sha256" in options, file_digest="--file-digest" in options, follow="--follow" in options)
    made, mine = tmp_path / "tool.db", tmp_path / "python.db"

    def both():
        run = tool("index", "-o", str(made), str(root), *options)
        assert run.returncode == 0, run.stderr
        counts = varnelo.index(mine, [root], jobs=3, **wants)
        def counted(key: str, one: str) -> str:
            return "%d %s%s" % (counts[key], one, "" if counts[key] == 1 else "s")

        assert run.stdout.decode().startswith(
            "indexed %s: %s (%s), %s, %d unchanged, %d removed; %s hashed in " % (
                counted("files", "file"), counted("containers", "container"), counted("records", "record"),
                counted("others", "other file"), counts["unchanged"], counts["removed"],
                counted("hashed_bytes", "byte")))
        assert db_rows(made) == db_rows(mine)
        return counts

    assert both()["files"] == (16 if wants["follow"] else 10)
    shutil.copy(files["enc"], root / "empty" / "new.img")
    files["notes"].write_text("changed\n")
    files["cut"].unlink()
    assert both()["removed"] == (2 if wants["follow"] else 1)
    # Each takes the other's database as its own: nothing to do.
    assert not Path(str(made) + "-wal").exists() and not Path(str(mine) + "-wal").exists()  # all closed
    made.rename(tmp_path / "swap.db")
    mine.rename(made)
    (tmp_path / "swap.db").rename(mine)
    counts = both()
    assert counts["unchanged"] == counts["files"] - (1 if wants["file_digest"] else 0)  # a FIFO has no file digest
