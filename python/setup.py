"""Build hook: a package built from an unpacked SDK remembers the SDK's library.

When this folder sits in an SDK (<sdk>/python, beside <sdk>/lib holding
libvarnelo-archive.so.1), the built package gets varnelo/_installed.py with
that library's absolute path, so that `pip install <sdk>/python` finds the
library without VARNELO_LIBRARY. The build's scratch files go to a
temporary folder, so that an SDK unpacked where the user cannot write (or a
source tree) stays as it is. Everything else is in pyproject.toml.
"""

import atexit
import os
import shutil
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
SDK_LIBRARY = os.path.join(os.path.dirname(HERE), "lib", "libvarnelo-archive.so.1")


class BuildPy(build_py):
    """build_py that writes varnelo/_installed.py when built from an SDK."""

    def run(self) -> None:
        super().run()
        if os.path.exists(SDK_LIBRARY):
            target = os.path.join(self.build_lib, "varnelo", "_installed.py")
            with open(target, "w", encoding="utf-8") as out:
                out.write('"""Written at install: the SDK this package came from."""\n')
                out.write("SDK_LIBRARY = %r\n" % SDK_LIBRARY)


SCRATCH = tempfile.mkdtemp(prefix="varnelo-build-")
atexit.register(shutil.rmtree, SCRATCH, True)

setup(
    cmdclass={"build_py": BuildPy},
    options={"build": {"build_base": SCRATCH}, "egg_info": {"egg_base": SCRATCH}},
)
