# SPDX-License-Identifier: MIT
"""The installed package (XFERDB_TEST_INSTALLED=1, after pip install of the
package that the build made): it carries its type marker and the library,
loads that library without XFERDB_LIBRARY, and its version is the project's."""

import os
import re
import struct
import subprocess
import sys
import unittest

from support import MODULE_FILE, PACKAGE_DIR, PYTHON_DIR, TESTING_INSTALLED, xferdb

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

    def test_the_metadata_names_the_licence_and_carries_its_text(self):
        distribution = metadata.distribution("xferdb")
        self.assertEqual(distribution.metadata["License"], "MIT")
        self.assertIn("License :: OSI Approved :: MIT License",
                      distribution.metadata.get_all("Classifier"))
        with open(os.path.join(os.path.dirname(PYTHON_DIR), "LICENSE")) as f:
            self.assertEqual(distribution.read_text("LICENSE"), f.read())

    def test_the_wheel_is_tagged_for_the_library_inside(self):
        # The platform comes from the library file itself: its ELF machine,
        # or the PE machine of a DLL.
        library = os.path.join(PACKAGE_DIR, os.path.basename(xferdb.library_path()))
        with open(library, "rb") as f:
            head = f.read(4096)
        if head[:4] == b"\x7fELF":
            endian = "<" if head[5] == 1 else ">"
            machine = struct.unpack(endian + "H", head[18:20])[0]
            platform = "linux_" + {62: "x86_64", 22: "s390x", 3: "i686", 183: "aarch64"}[machine]
        else:
            pe = struct.unpack("<I", head[0x3C:0x40])[0]
            machine = struct.unpack("<H", head[pe + 4:pe + 6])[0]
            platform = {0x14C: "win32", 0x8664: "win_amd64"}[machine]
        wheel = metadata.distribution("xferdb").read_text("WHEEL")
        tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines()
                if line.startswith("Tag:")]
        self.assertEqual(len(tags), 1, wheel)
        self.assertTrue(tags[0].endswith("-" + platform), tags)
        self.assertIn(tags[0].split("-")[1], ("none", "abi3"))
        self.assertIn("Root-Is-Purelib: false", wheel)

    def test_the_native_backend_is_carried_and_tagged(self):
        # The package carries the native backend where the build made one;
        # the wheel's tag then names the limited API it is built for.
        wheel = metadata.distribution("xferdb").read_text("WHEEL")
        tag = [line.split(":", 1)[1].strip() for line in wheel.splitlines()
               if line.startswith("Tag:")][0]
        if os.path.exists(os.path.join(PACKAGE_DIR, "_native.abi3.so")):
            self.assertEqual(tag.split("-")[:2], ["cp38", "abi3"])
            if os.environ.get(xferdb.IMPLEMENTATION_ENV) != "ctypes":
                self.assertEqual(xferdb.implementation, "native")
                self.assertEqual(os.path.dirname(xferdb.library_path()), PACKAGE_DIR)
        else:
            self.assertEqual(tag.split("-")[:2], ["py3", "none"])
            self.assertEqual(xferdb.implementation, "ctypes")

    def test_the_versions_are_the_project_version(self):
        self.assertEqual(xferdb.__version__, project_version())
        self.assertEqual(metadata.version("xferdb"), project_version())


class SourceTreeTopTest(unittest.TestCase):
    """Python started in the top folder of the source tree, whose xferdb/
    folder holds the C++ sources, imports the package all the same."""

    def run_at_top(self, *options, package_on_path=True):
        env = {key: value for key, value in os.environ.items()
               if key not in (xferdb.LIBRARY_ENV, "PYTHONPATH")}
        if package_on_path and not TESTING_INSTALLED:
            env["PYTHONPATH"] = PYTHON_DIR
        return subprocess.run(
            [sys.executable, *options, "-c",
             "import xferdb; print(xferdb.__file__); print(xferdb.Database.__name__)"],
            env=env, capture_output=True, text=True, timeout=120,
            cwd=os.path.dirname(PYTHON_DIR))

    def test_the_package_is_imported_not_the_source_folder(self):
        done = self.run_at_top()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), [MODULE_FILE, "Database"])

    def test_without_the_package_the_import_says_why(self):
        # -S: without site-packages, so without the installed package.
        done = self.run_at_top("-S", package_on_path=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("ModuleNotFoundError: the Python package xferdb is not installed",
                      done.stderr)
        self.assertIn("C++ sources", done.stderr)


if __name__ == "__main__":
    unittest.main()
