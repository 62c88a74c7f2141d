"""varnelo.index on a real Dask distributed cluster: a scheduler and four
worker processes over TCP on 127.0.0.1, one worker killed in the middle
of a task; the database equals the local run's, row for row."""

from __future__ import annotations

import logging
import os
import signal
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

try:
    import distributed
    from distributed.diagnostics.plugin import WorkerPlugin
except ImportError as error:  # pragma: no cover - where Dask is not installed
    pytest.skip("the Dask tests need dask and distributed (Debian's python3-distributed): %s" % error,
                allow_module_level=True)

import varnelo
from conftest import LIBRARY, PYTHON_DIR
from corpus_tree import build, db_rows, many

TESTS = Path(__file__).resolve().parent


class KillOnce(WorkerPlugin):
    """Kills the worker process (SIGKILL) that starts to run the first
    index task after registration; later workers, the restarted one among
    them, find the marker and run on."""

    def __init__(self, marker: str) -> None:
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing" and str(key).startswith("scan_items"):
            try:
                fd = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return
            os.write(fd, str(os.getpid()).encode())
            os.close(fd)
            os.kill(os.getpid(), signal.SIGKILL)


@pytest.fixture(scope="module")
def cluster():
    env = {"VARNELO_LIBRARY": str(LIBRARY), "PYTHONPATH": os.pathsep.join([str(PYTHON_DIR), str(TESTS)])}
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  protocol="tcp", dashboard_address=None, env=env,
                                  silence_logs=logging.CRITICAL) as local:
        with distributed.Client(local, timeout=120) as client:
            client.wait_for_workers(4, timeout=300)
            yield local, client


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    base = tmp_path_factory.mktemp("dask-corpus")
    root = base / "corpus"
    build(root, base / "scratch")
    many(root / "many", base / "scratch", 60)
    local = base / "local.db"
    counts = varnelo.index(local, [root], jobs=4, sha256=True, file_digest=True)
    assert counts["containers"] == 66
    return root, local, counts


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "send-bytes"])
def test_a_cluster_with_a_worker_lost_writes_the_local_runs_rows(cluster, corpus, tmp_path, shared):
    _, client = cluster
    root, local, counts = corpus
    marker = str(tmp_path / "killed")
    name = "kill-once-" + uuid.uuid4().hex
    client.register_worker_plugin(KillOnce(marker), name=name)
    try:
        db = tmp_path / "dask.db"
        got = varnelo.index(db, [root], sha256=True, file_digest=True, client=client, shared=shared)
    finally:
        client.unregister_worker_plugin(name)
    assert os.path.exists(marker)  # a worker was killed in the middle of a task
    assert got == counts
    assert db_rows(db) == db_rows(local)
    again = varnelo.index(db, [root], sha256=True, file_digest=True, client=client, shared=shared)
    # Each file is unchanged but the FIFO, which never has the file digest asked.
    assert (again["files"], again["unchanged"], again["others"]) == (counts["files"], counts["files"] - 1, 1)


def test_the_command_with_a_scheduler(cluster, corpus, tmp_path):
    local_cluster, _ = cluster
    root, local, counts = corpus
    db = tmp_path / "dask.db"
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    run = subprocess.run([sys.executable, "-m", "varnelo.index", "--scheduler", local_cluster.scheduler_address,
                          "--send-bytes", "--sha256", "--file-digest", str(db), str(root)],
                         capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("indexed %d files: 66 containers (%d records), %d other files, 0 unchanged, "
                                 "0 removed; %d bytes hashed in " % (counts["files"], counts["records"],
                                                                      counts["others"], counts["hashed_bytes"]))
    assert db_rows(db) == db_rows(local)
