"""Build hooks: the index schema goes into the package, and a package built
from an unpacked SDK remembers the SDK's library.

The corpus index's schema lives in the project's tools/index/schema.sql; a
package built from the source tree gets a copy of it as varnelo/schema.sql
(an SDK's python/varnelo holds that copy already).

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
TREE_SCHEMA = os.path.join(os.path.dirname(HERE), "tools", "index", "schema.sql")


class BuildPy(build_py):
    """build_py that copies the index schema in, and writes
    varnelo/_installed.py when built from an SDK."""

    def run(self) -> None:
        super().run()
        schema = os.path.join(self.build_lib, "varnelo", "schema.sql")
        if not os.path.exists(schema):
            if not os.path.exists(TREE_SCHEMA):
                raise RuntimeError("the index schema is neither in varnelo/ nor at " + TREE_SCHEMA)
            shutil.copyfile(TREE_SCHEMA, schema)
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
