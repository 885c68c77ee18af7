# SPDX-License-Identifier: MIT
"""The installed package (XFERDB_TEST_INSTALLED=1, after pip install of the
package that the build made): it carries its type marker and the library,
loads that library without XFERDB_LIBRARY, and its version is the project's."""

import os
import re
import subprocess
import sys
import unittest

from support import PACKAGE_DIR, PYTHON_DIR, TESTING_INSTALLED, xferdb

try:
    from importlib import metadata
except ImportError:  # pragma: no cover  (Python before 3.8)
    metadata = None


def project_version():
    """project(xferdb VERSION ...) of the top CMakeLists.txt."""
    with open(os.path.join(os.path.dirname(PYTHON_DIR), "CMakeLists.txt")) as f:
        found = re.search(r"project\(xferdb VERSION ([0-9.]+)", f.read())
    return found.group(1)


@unittest.skipUnless(TESTING_INSTALLED, "tests the installed package")
class InstalledPackageTest(unittest.TestCase):

    def test_the_package_carries_its_type_marker(self):
        self.assertTrue(os.path.isfile(os.path.join(PACKAGE_DIR, "py.typed")))

    def test_a_fresh_interpreter_loads_the_library_inside_the_package(self):
        env = {key: value for key, value in os.environ.items()
               if key not in (xferdb.LIBRARY_ENV, "LD_LIBRARY_PATH", "PYTHONPATH")}
        done = subprocess.run(
            [sys.executable, "-c",
             "import xferdb; print(xferdb.library_path()); print(xferdb.api_level())"],
            env=env, capture_output=True, text=True, timeout=120, cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr)
        path, level = done.stdout.split()
        self.assertEqual(os.path.dirname(path), PACKAGE_DIR)
        self.assertEqual(int(level), xferdb.API_LEVEL)

    def test_the_versions_are_the_project_version(self):
        self.assertEqual(xferdb.__version__, project_version())
        self.assertEqual(metadata.version("xferdb"), project_version())


if __name__ == "__main__":
    unittest.main()
