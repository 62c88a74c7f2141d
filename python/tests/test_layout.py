"""The package's ctypes structures against the C layout of the archive
library's header, of this release and of 1.2.0.

A C compiler measures each structure and field (sizeof, offsetof) as the
header declares it; every ctypes structure the package hands the library
must agree field for field. The 1.2.0 header (the C test's fixture) shows
that a program built against that release, the package of that release
included, still finds the same layout in the current library.
"""

from __future__ import annotations

import ctypes
import shutil
import subprocess
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

from conftest import PROJECT
from varnelo import _lib, writer

# C structure name: the package's ctypes structure for it.
STRUCTURES = {
    "VarneloOpenDetail": _lib.OpenDetail,
    "VarneloArchiveInfo": _lib.ArchiveInfo,
    "VarneloRecord": _lib.RecordStruct,
    "VarneloWriterItem": writer._Item,
    "VarneloWriteResult": writer._Result,
}

HEADERS = {
    "current": PROJECT / "include",
    "1.2.0": PROJECT / "tests" / "archive" / "abi_1_2_0",
}


def c_layout(include: Path, folder: Path) -> Dict[str, Tuple[int, int]]:
    """Compiles and runs a program that prints every structure's size and
    alignment and every field's offset and size, as `include`'s header has
    them: {"Name": (size, align), "Name.field": (offset, size)}."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler (cc) to measure the header's structures")
    lines: List[str] = ["#include <stdio.h>", "#include <stddef.h>", '#include "varnelo_archive.h"', "int main(void) {"]
    for name, structure in STRUCTURES.items():
        lines.append('printf("%s %%zu %%zu\\n", sizeof(%s), _Alignof(%s));' % (name, name, name))
        for field, *_ in structure._fields_:
            lines.append(
                'printf("%s.%s %%zu %%zu\\n", offsetof(%s, %s), sizeof(((%s *)0)->%s));'
                % (name, field, name, field, name, field)
            )
    lines += ["return 0;", "}"]
    source = folder / "layout.c"
    source.write_text("\n".join(lines) + "\n")
    program = folder / "layout"
    build = subprocess.run(
        [compiler, "-std=c11", "-Wall", "-Werror", "-I", str(include), str(source), "-o", str(program)],
        capture_output=True, text=True, timeout=120,
    )
    assert build.returncode == 0, build.stderr  # a field the C structure lacks fails here
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=60, check=True)
    layout = {}
    for line in run.stdout.splitlines():
        key, first, second = line.split()
        layout[key] = (int(first), int(second))
    return layout


@pytest.mark.parametrize("release", list(HEADERS))
def test_ctypes_structures_match_the_header(tmp_path: Path, release: str) -> None:
    layout = c_layout(HEADERS[release], tmp_path)
    for name, structure in STRUCTURES.items():
        assert layout[name] == (ctypes.sizeof(structure), ctypes.alignment(structure)), name
        for field, *_ in structure._fields_:
            described = getattr(structure, field)
            assert layout[name + "." + field] == (described.offset, described.size), (name, field)
