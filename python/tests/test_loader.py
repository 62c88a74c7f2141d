"""Where the package finds the library, and how it is installed."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, Optional

import pytest

from conftest import LIBRARY, PYTHON_DIR, SAMPLE_ITEMS, make_container

PROBE = (
    "import varnelo, varnelo._lib as l\n"
    "try:\n"
    "    print(l.library()._name)\n"
    "except varnelo.LibraryNotFoundError as e:\n"
    "    print('FAILED'); print(e)\n"
)


def run_python(code: str, cwd: Path, library: Optional[str], python: str = sys.executable) -> str:
    env: Dict[str, str] = {k: v for k, v in os.environ.items() if k not in ("VARNELO_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(cwd)
    if library is not None:
        env["VARNELO_LIBRARY"] = library
    run = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=120, cwd=str(cwd), env=env)
    assert run.returncode == 0, run.stderr
    return run.stdout


def make_sdk(root: Path, with_library: bool = True) -> Path:
    """An unpacked SDK's layout: <sdk>/python/varnelo and <sdk>/lib/libvarnelo-archive.so.1."""
    shutil.copytree(PYTHON_DIR, root / "python", ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    shutil.copy2(PYTHON_DIR.parent / "tools" / "index" / "schema.sql", root / "python" / "varnelo" / "schema.sql")
    if with_library:
        (root / "lib").mkdir()
        shutil.copy2(LIBRARY, root / "lib" / "libvarnelo-archive.so.1")
    return root


def test_variable_first_and_alone(tmp_path: Path) -> None:
    sdk = make_sdk(tmp_path / "sdk")
    assert run_python(PROBE, sdk / "python", str(LIBRARY)).strip() == str(LIBRARY)
    bogus = str(tmp_path / "nothing-here.so")
    out = run_python(PROBE, sdk / "python", bogus)
    # a named library that does not load is an error; the SDK's is not tried
    assert out.startswith("FAILED\ncannot load the varnelo archive library (VARNELO_LIBRARY is set); tried:\n")
    assert bogus in out and str(sdk / "lib") not in out


def test_the_sdks_lib_folder_then_the_loader_path(tmp_path: Path) -> None:
    sdk = make_sdk(tmp_path / "sdk")
    assert run_python(PROBE, sdk / "python", None).strip() == str(sdk / "lib" / "libvarnelo-archive.so.1")
    bare = make_sdk(tmp_path / "bare", with_library=False)
    out = run_python(PROBE, bare / "python", None)
    assert out.startswith("FAILED\n")
    assert "%s: no such file" % (bare / "lib" / "libvarnelo-archive.so.1") in out
    assert "  libvarnelo-archive.so.1: " in out


def test_a_library_without_the_exports_is_named(tmp_path: Path) -> None:
    libc = "libc.so.6"
    out = run_python(PROBE, PYTHON_DIR, libc)
    assert "libc.so.6: it lacks the archive library's exports" in out


def test_pip_install_into_a_venv_from_the_sdk(tmp_path: Path) -> None:
    if not Path("/usr/bin/python3").exists():
        pytest.skip("no /usr/bin/python3")
    sdk = make_sdk(tmp_path / "sdk")
    files_before = sorted(p.relative_to(sdk) for p in sdk.rglob("*"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    install = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation", "--quiet", str(sdk / "python")],
        capture_output=True, text=True, timeout=300,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    # the build wrote nothing into the SDK, which may be read-only for the user
    assert sorted(p.relative_to(sdk) for p in sdk.rglob("*")) == files_before
    container = make_container(tmp_path, SAMPLE_ITEMS, enciphered=True)
    expected = tmp_path / "expected"
    expected.write_bytes(SAMPLE_ITEMS[2][2])
    code = (
        "import varnelo, varnelo._lib as l\n"
        "a = varnelo.open(%r)\n"
        "print(varnelo.__file__.startswith(%r), l.library()._name, a.read(2) == open(%r, 'rb').read())\n"
        % (str(container.path), str(venv), str(expected))
    )
    # run from elsewhere, so that only the installed copy can be imported
    out = run_python(code, tmp_path, None, python=str(venv / "bin" / "python"))
    assert out.split() == ["True", str(sdk / "lib" / "libvarnelo-archive.so.1"), "True"]

    # The index schema is carried into the installed package, from the SDK
    # and from the source tree (where the build copies it in).
    schema = (PYTHON_DIR.parent / "tools" / "index" / "schema.sql").read_text()
    probe = "import varnelo._corpus as c; print(c._schema_path()); print(c.schema()[0], end='')"
    for source in (sdk / "python", PYTHON_DIR):
        install = subprocess.run(
            [str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation", "--quiet", "--force-reinstall",
             "--no-deps", str(source)], capture_output=True, text=True, timeout=300,
        )
        assert install.returncode == 0, install.stdout + install.stderr
        where, text = run_python(probe, tmp_path, None, python=str(venv / "bin" / "python")).split("\n", 1)
        assert where.startswith(str(venv)) and text == schema, source
    assert not (PYTHON_DIR / "varnelo" / "schema.sql").exists()
