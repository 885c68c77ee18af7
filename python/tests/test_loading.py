# SPDX-License-Identifier: MIT
"""Finding the library, as the ctypes backend does: beside the module first,
then the file named by XFERDB_LIBRARY, then the system's library path. Each
case runs a fresh interpreter on a copy of the package's Python files (not the
native backend, which has its library beside it) in a scratch folder."""

import glob
import json
import os
import shutil
import subprocess
import sys
import unittest

from support import PACKAGE_DIR, ScratchTestCase, built_library, xferdb

# Run by the child interpreter: loads the module, reports what it loaded and
# proves the library works by creating and reading a database.
CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import xferdb
result = {"module": xferdb.__file__, "implementation": xferdb.implementation}
try:
    result["path"] = xferdb.library_path()
    result["level"] = xferdb.api_level()
    with xferdb.Database.create(os.path.join(sys.argv[1], "child.xdb")) as db:
        with db.new_object(2) as obj:
            obj[5] = b"child"
            result["value"] = obj[5].decode()
except OSError as error:
    result["error"] = str(error)
print(json.dumps(result))
"""

LIBRARY_NAME = "xferdb.dll" if sys.platform == "win32" else "libxferdb.so.0"


class LibraryFindingTest(ScratchTestCase):

    def setUp(self):
        super().setUp()
        self.library = built_library()
        self.package = os.path.join(self.folder, "site", "xferdb")
        os.makedirs(self.package)
        for source in glob.glob(os.path.join(PACKAGE_DIR, "*.py")):
            shutil.copy(source, self.package)
        # A second copy of the library elsewhere, to tell the two apart.
        self.elsewhere = os.path.join(self.folder, "elsewhere", LIBRARY_NAME)
        os.makedirs(os.path.dirname(self.elsewhere))
        shutil.copy(self.library, self.elsewhere)

    def run_child(self, named=None, system_dir=None):
        env = {key: value for key, value in os.environ.items()
               if key not in (xferdb.LIBRARY_ENV, "LD_LIBRARY_PATH", "PYTHONPATH")}
        if named is not None:
            env[xferdb.LIBRARY_ENV] = named
        if system_dir is not None:
            env["LD_LIBRARY_PATH"] = system_dir
        site = os.path.dirname(self.package)
        done = subprocess.run([sys.executable, "-c", CHILD, site], env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual(os.path.dirname(result["module"]), self.package)
        self.assertEqual(result["implementation"], "ctypes")
        return result

    def assertWorks(self, result):
        self.assertNotIn("error", result)
        self.assertEqual(result["level"], xferdb.API_LEVEL)
        self.assertEqual(result["value"], "child")

    def test_beside_the_module_comes_first(self):
        beside = os.path.join(self.package, LIBRARY_NAME)
        shutil.copy(self.library, beside)
        result = self.run_child(named=self.elsewhere,
                                system_dir=os.path.dirname(self.elsewhere))
        self.assertEqual(result["path"], beside)
        self.assertWorks(result)

    def test_the_unversioned_name_beside_the_module(self):
        if sys.platform == "win32":
            self.skipTest("one name on Windows")
        beside = os.path.join(self.package, "libxferdb.so")
        shutil.copy(self.library, beside)
        result = self.run_child(named=self.elsewhere)
        self.assertEqual(result["path"], beside)
        self.assertWorks(result)

    def test_the_environment_variable_comes_next(self):
        system = os.path.join(self.folder, "system")
        os.makedirs(system)
        shutil.copy(self.library, os.path.join(system, LIBRARY_NAME))
        result = self.run_child(named=self.elsewhere, system_dir=system)
        self.assertEqual(result["path"], self.elsewhere)
        self.assertWorks(result)

    def test_a_named_file_that_does_not_load_is_an_error(self):
        # The system path would have the library: naming a file that is not
        # there must say so rather than load something else.
        missing = os.path.join(self.folder, "missing", LIBRARY_NAME)
        not_a_library = os.path.join(self.folder, "not-a-library.so")
        with open(not_a_library, "wb") as f:
            f.write(b"\x7fELF but not really")
        for named in (missing, not_a_library):
            with self.subTest(named=named):
                result = self.run_child(named=named,
                                        system_dir=os.path.dirname(self.elsewhere))
                self.assertIn("error", result)
                self.assertIn(named, result["error"])
                self.assertIn(xferdb.LIBRARY_ENV, result["error"])

    def test_the_system_library_path_comes_last(self):
        if sys.platform == "win32":
            self.skipTest("the system search is Windows' own")
        result = self.run_child(system_dir=os.path.dirname(self.elsewhere))
        self.assertEqual(result["path"], LIBRARY_NAME)
        self.assertWorks(result)

    def test_no_library_anywhere_is_an_error(self):
        probe = subprocess.run(
            [sys.executable, "-c", "import ctypes; ctypes.CDLL(%r)" % LIBRARY_NAME],
            env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"},
            capture_output=True)
        if probe.returncode == 0:
            self.skipTest("a libxferdb is installed on this system")
        result = self.run_child()
        self.assertIn("error", result)
        self.assertIn(xferdb.LIBRARY_ENV, result["error"])
        self.assertIn(LIBRARY_NAME, result["error"])


if __name__ == "__main__":
    unittest.main()
