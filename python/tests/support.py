# SPDX-License-Identifier: MIT
"""Shared helpers of the Python tests: the module under test, scratch folders,
and the library file the tests run against."""

import os
import shutil
import sys
import tempfile
import unittest

#: Set (to 1) to test the installed package, as pip put it on the
#: interpreter's path, rather than the copy in this source tree.
INSTALLED_ENV = "XFERDB_TEST_INSTALLED"
TESTING_INSTALLED = os.environ.get(INSTALLED_ENV) == "1"

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if not TESTING_INSTALLED and PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)

import xferdb  # noqa: E402  (needs the path above)

MODULE_FILE = os.path.abspath(xferdb.__file__)
PACKAGE_DIR = os.path.dirname(MODULE_FILE)
if TESTING_INSTALLED and PACKAGE_DIR == os.path.join(PYTHON_DIR, "xferdb"):
    raise ImportError("%s=1, but xferdb was imported from the source tree (%s)"
                      % (INSTALLED_ENV, PACKAGE_DIR))


def built_library():
    """The full path of the library the tests load: the one named by
    XFERDB_LIBRARY, or else whatever the module finds, when that is a path."""
    named = os.environ.get(xferdb.LIBRARY_ENV)
    if named:
        return os.path.abspath(named)
    found = xferdb.library_path()
    if os.path.isabs(found):
        return found
    raise unittest.SkipTest("set %s to the built library to run this test"
                            % xferdb.LIBRARY_ENV)


class ScratchTestCase(unittest.TestCase):
    """A test with a scratch folder of its own, removed afterwards."""

    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="xferdb-py-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def path(self, name="test.xdb"):
        return os.path.join(self.folder, name)

    def file_bytes(self, name="test.xdb"):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write_file(self, data, name="test.xdb"):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def assertXferdbError(self, name, function, *args, **kwargs):
        """Runs function and checks it raises XferdbError with that code."""
        with self.assertRaises(xferdb.XferdbError) as raised:
            function(*args, **kwargs)
        self.assertEqual(raised.exception.name, name)
        self.assertEqual(raised.exception.code, xferdb.CODES[name])
        return raised.exception
