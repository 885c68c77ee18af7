# SPDX-License-Identifier: MIT
"""Databases: create, open, read-only, close, destroy, the context manager,
paths, and the errors of each."""

import os
import pathlib
import pickle
import re
import struct
import unittest

from support import ScratchTestCase, xferdb

SIGNATURE = b"Morvanel Xfer DB"


def header(signature=SIGNATURE, header_size=148, version=0x0100):
    """A file header as the library writes it, with fields to spoil."""
    return signature + struct.pack("<HH", header_size, version) + bytes(128)


class LifecycleTest(ScratchTestCase):

    def test_create_close_open_keeps_what_was_written(self):
        db = xferdb.Database.create(self.path())
        self.assertFalse(db.closed)
        self.assertFalse(db.read_only)
        with db.new_object(4) as obj:
            obj[1] = b"kept"
            object_id = obj.id
        db.close()
        self.assertTrue(db.closed)
        db.close()  # a second close does nothing
        with xferdb.Database.open(self.path()) as again:
            self.assertEqual(list(again.objects(4)), [object_id])
            with again.get_object(4, object_id) as obj:
                self.assertEqual(obj[1], b"kept")

    def test_create_empties_an_existing_database(self):
        with xferdb.Database.create(self.path()) as db:
            db.new_object(4).close()
        with xferdb.Database.create(self.path()) as db:
            self.assertEqual(list(db.objects(4)), [])
        self.assertEqual(self.file_bytes(), header())

    def test_open_failures_carry_their_codes(self):
        cases = [
            ("missing file", None, "ODB_E_OPEN_FAILED"),
            ("empty file", b"", "ODB_E_READ"),
            ("header cut short", header()[:147], "ODB_E_READ"),
            ("wrong signature", header(signature=b"Morvanel Xfer Db"), "ODB_E_BAD_FORMAT"),
            ("major version 2", header(version=0x0200), "ODB_E_BAD_FORMAT"),
            ("header size past the end", header(header_size=149), "ODB_E_BAD_FORMAT"),
            ("record without its tag", header() + b"\x00" * 22, "ODB_E_BAD_RECORD"),
            ("record header cut short", header() + b"\xfb\x5b" + bytes(10), "ODB_E_READ"),
        ]
        for label, data, name in cases:
            for read_only in (False, True):
                with self.subTest(label, read_only=read_only):
                    path = self.path(label.replace(" ", "_"))
                    if data is not None:
                        self.write_file(data, os.path.basename(path))
                    self.assertXferdbError(name, xferdb.Database.open, path,
                                           read_only=read_only)
                    if data is not None:
                        # A refused file is not changed.
                        self.assertEqual(self.file_bytes(os.path.basename(path)), data)

    def test_a_folder_is_neither_opened_nor_created(self):
        self.assertXferdbError("ODB_E_OPEN_FAILED", xferdb.Database.open, self.folder)
        self.assertXferdbError("ODB_E_CREATE_FAILED", xferdb.Database.create, self.folder)

    def test_destroy_deletes_the_file_and_closes(self):
        db = xferdb.Database.create(self.path())
        obj = db.new_object(4)
        db.destroy()
        self.assertFalse(os.path.exists(self.path()))
        self.assertTrue(db.closed)
        self.assertTrue(obj.closed)
        with self.assertRaises(ValueError):
            db.destroy()
        with self.assertRaises(ValueError):
            db.new_object(4)
        db.close()  # closing after destroy does nothing

    def test_destroy_of_a_read_only_database(self):
        xferdb.Database.create(self.path()).close()
        db = xferdb.Database.open(self.path(), read_only=True)
        db.destroy()
        self.assertFalse(os.path.exists(self.path()))

    def test_closing_the_database_closes_its_objects(self):
        db = xferdb.Database.create(self.path())
        first = db.new_object(4)
        second = db.import_object(5, 9)
        walk = iter(first)
        first[3] = b"x"
        self.assertEqual(next(walk), 3)
        db.close()
        for obj in (first, second):
            self.assertTrue(obj.closed)
            with self.assertRaises(ValueError):
                obj[3]
            with self.assertRaises(ValueError):
                obj[3] = b"y"
            with self.assertRaises(ValueError):
                len(obj)
            obj.close()  # does nothing now
        with self.assertRaises(ValueError):
            next(walk)
        with self.assertRaises(ValueError):
            list(db.objects(4))

    def test_a_walk_left_open_does_not_outlive_its_database(self):
        db = xferdb.Database.create(self.path())
        for _ in range(3):
            db.new_object(4).close()
        walk = db.objects(4)
        self.assertEqual(next(walk), 3)
        db.close()
        with self.assertRaises(ValueError):
            next(walk)

    def test_api_level(self):
        self.assertEqual(xferdb.api_level(), xferdb.API_LEVEL)


class ReadOnlyTest(ScratchTestCase):

    def setUp(self):
        super().setUp()
        with xferdb.Database.create(self.path()) as db:
            with db.import_object(4, 1) as obj:
                obj[1] = b"one"
                obj[2] = b"two"
        self.before = self.file_bytes()

    def test_every_write_is_refused_with_the_write_code(self):
        with xferdb.Database.open(self.path(), read_only=True) as db:
            self.assertTrue(db.read_only)
            obj = db.get_object(4, 1)
            writes = [
                ("new object", lambda: db.new_object(4)),
                ("import", lambda: db.import_object(4, 2)),
                ("overwrite", lambda: obj.__setitem__(1, b"ONE")),
                ("resize", lambda: obj.__setitem__(1, b"longer")),
                ("new attribute", lambda: obj.__setitem__(3, b"three")),
                ("delete", lambda: obj.__delitem__(2)),
                ("remove object", obj.remove),
                ("remove by id", lambda: db.remove_object(4, 1)),
            ]
            for label, write in writes:
                with self.subTest(label):
                    self.assertXferdbError("ODB_E_WRITE", write)
            # Reads go on.
            self.assertEqual(dict(obj), {1: b"one", 2: b"two"})
            obj.close()
        self.assertEqual(self.file_bytes(), self.before)

    def test_read_only_must_be_a_bool(self):
        for value in ("yes", 1, None):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    xferdb.Database.open(self.path(), read_only=value)


class ContextManagerTest(ScratchTestCase):

    def test_closes_and_keeps_the_writes_when_an_exception_leaves(self):
        with self.assertRaises(RuntimeError):
            with xferdb.Database.create(self.path()) as db:
                obj = db.new_object(4)
                obj[7] = b"before the error"
                raise RuntimeError("leaving")
        self.assertTrue(db.closed)
        self.assertTrue(obj.closed)
        with xferdb.Database.open(self.path(), read_only=True) as db:
            with db.get_object(4, obj.id) as again:
                self.assertEqual(again[7], b"before the error")

    def test_the_original_exception_is_the_one_seen(self):
        # A KeyError from inside stays a KeyError, not an error of closing.
        with self.assertRaises(KeyError):
            with xferdb.Database.create(self.path()) as db:
                with db.new_object(4) as obj:
                    obj[99]
        self.assertTrue(db.closed)

    def test_objects_close_at_the_end_of_their_block(self):
        with xferdb.Database.create(self.path()) as db:
            with self.assertRaises(ZeroDivisionError):
                with db.new_object(4) as obj:
                    1 / 0
            self.assertTrue(obj.closed)
            self.assertFalse(db.closed)
            with self.assertRaises(ValueError):
                with obj:
                    pass


class PathTest(ScratchTestCase):

    def test_kinds_of_path(self):
        kinds = [
            ("str", lambda p: p),
            ("bytes", os.fsencode),
            ("pathlib", pathlib.Path),
        ]
        for label, make in kinds:
            with self.subTest(label):
                path = self.path(label + ".xdb")
                with xferdb.Database.create(make(path)) as db:
                    db.new_object(1).close()
                self.assertTrue(os.path.isfile(path))
                with xferdb.Database.open(make(path)) as db:
                    self.assertEqual(len(list(db.objects(1))), 1)

    def test_non_ascii_names_reach_the_file_system_as_utf8(self):
        name = "donn\u00e9es-\u65e5\u672c-\U0001f600.xdb"
        with xferdb.Database.create(self.path(name)) as db:
            db.new_object(1).close()
        self.assertIn(name, os.listdir(self.folder))

    def test_a_relative_path_is_taken_from_the_current_folder(self):
        here = os.getcwd()
        os.chdir(self.folder)
        self.addCleanup(os.chdir, here)
        with xferdb.Database.create("relative.xdb") as db:
            self.assertEqual(db.path, os.path.join(os.getcwd(), "relative.xdb"))
        self.assertEqual(os.listdir(self.folder), ["relative.xdb"])

    def test_bad_paths(self):
        cases = [
            (None, TypeError),
            (5, TypeError),
            (["a"], TypeError),
            ("", ValueError),
            ("a\0b.xdb", ValueError),
            (b"a\0b.xdb", ValueError),
        ]
        for path, error in cases:
            with self.subTest(path=path):
                with self.assertRaises(error):
                    xferdb.Database.create(path)
                with self.assertRaises(error):
                    xferdb.Database.open(path)
        self.assertEqual(os.listdir(self.folder), [])


class ErrorTest(ScratchTestCase):

    def test_errors_carry_code_name_and_function(self):
        with xferdb.Database.create(self.path()) as db:
            db.import_object(4, 1).close()
            every = db.get_object(4, 0)
            cases = [
                ("ODB_E_OBJECT_EXISTS", "ODB_obj_import", lambda: db.import_object(4, 1)),
                ("ODB_E_OBJECT_NOT_FOUND", "ODB_obj_create_ctx", lambda: db.get_object(4, 2)),
                ("ODB_E_OBJECT_NOT_FOUND", "ODB_obj_create_ctx", lambda: db.remove_object(5, 1)),
                ("ODB_E_BAD_PARAMETER", "ODB_obj_set_attribute",
                 lambda: every.__setitem__(1, b"x")),
                ("ODB_E_OPEN_FAILED", "ODB_init",
                 lambda: xferdb.Database.open(self.path("missing.xdb"))),
            ]
            for name, function, call in cases:
                with self.subTest(name):
                    error = self.assertXferdbError(name, call)
                    self.assertIsInstance(error, Exception)
                    self.assertEqual(error.function, function)
                    self.assertIn(name, str(error))
                    self.assertIn("0x%08X" % xferdb.CODES[name], str(error))
            every.close()

    def test_names_and_codes(self):
        self.assertEqual(len(set(xferdb.CODES.values())), len(xferdb.CODES))
        expected = {
            "ODB_E_NO_MORE": 0xDB000001, "ODB_E_WRITE": 0xDB000016,
            "ODB_E_ATTRIBUTE_NOT_FOUND": 0xDB020000, "ODB_E_NO_MEMORY": 0xE0000001,
        }
        for name, code in expected.items():
            with self.subTest(name):
                self.assertEqual(xferdb.XferdbError(code).name, name)
                self.assertEqual(getattr(xferdb, name), code)
        unknown = xferdb.XferdbError(0x12345678)
        self.assertEqual(unknown.code, 0x12345678)
        self.assertEqual(unknown.name, "0x12345678")

    def test_one_class_per_code(self):
        classes = [cls for _, _, cls in xferdb.ERRORS]
        self.assertEqual(len(set(classes)), len(classes))
        self.assertEqual({name for name, _, _ in xferdb.ERRORS},
                         set(xferdb.CODES) - {"ODB_OK"})
        key_errors = set()
        for name, code, cls in xferdb.ERRORS:
            with self.subTest(name):
                self.assertTrue(issubclass(cls, xferdb.XferdbError))
                self.assertIs(getattr(xferdb, cls.__name__), cls)
                self.assertIn(cls.__name__, xferdb.__all__)
                self.assertIs(xferdb.ERROR_CLASSES[code], cls)
                # The base class makes the code's own class.
                error = xferdb.XferdbError(code, "ODB_close")
                self.assertIs(type(error), cls)
                self.assertEqual((error.code, error.name, error.function),
                                 (code, name, "ODB_close"))
                self.assertEqual(str(error), "ODB_close: %s (0x%08X)" % (name, code))
                if issubclass(cls, KeyError):
                    key_errors.add(name)
                # A copy through pickle is the same error.
                copy = pickle.loads(pickle.dumps(error))
                self.assertIs(type(copy), cls)
                self.assertEqual((copy.code, copy.function, str(copy)),
                                 (code, "ODB_close", str(error)))
        self.assertEqual(key_errors, {"ODB_E_OBJECT_NOT_FOUND", "ODB_E_ATTRIBUTE_NOT_FOUND"})
        unknown = xferdb.XferdbError(0x12345678)
        self.assertIs(type(unknown), xferdb.XferdbError)
        self.assertEqual(str(unknown), "0x12345678 (0x12345678)")

    def test_failures_raise_the_class_of_their_code(self):
        with xferdb.Database.create(self.path()) as db:
            db.import_object(4, 1).close()
            cases = [
                (xferdb.ObjectExistsError, lambda: db.import_object(4, 1)),
                (xferdb.ObjectNotFoundError, lambda: db.get_object(4, 2)),
                (xferdb.ObjectNotFoundError, lambda: db.remove_object(5, 1)),
                (xferdb.OpenFailedError, lambda: xferdb.Database.open(self.path("no.xdb"))),
                (xferdb.CreateFailedError, lambda: xferdb.Database.create(self.folder)),
            ]
            for cls, call in cases:
                with self.subTest(cls.__name__):
                    with self.assertRaises(cls):
                        call()
        with xferdb.Database.open(self.path(), read_only=True) as db:
            with self.assertRaises(xferdb.WriteError):
                db.new_object(4)
        # A missing object names itself, also as a KeyError.
        with xferdb.Database.open(self.path()) as db:
            with self.assertRaises(KeyError) as raised:
                db.get_object(4, 7)
            self.assertEqual(raised.exception.key, (4, 7))
            self.assertEqual(str(raised.exception),
                             "ODB_obj_create_ctx: ODB_E_OBJECT_NOT_FOUND (0xDB010010): "
                             "object (4, 7)")

    def test_constants_are_those_of_the_public_header(self):
        # The module spells out the header's numbers; a change on either side
        # must show here.
        header_path = pathlib.Path(__file__).resolve().parents[2] / "xferdb" / "xferdb.h"
        defines = dict(
            (name, int(value, 0))
            for name, value in re.findall(
                r"^#define (ODB_\w+) (0x[0-9A-Fa-f]+|\d+)u?\b", header_path.read_text(), re.M))
        header_codes = {name: code for name, code in defines.items()
                        if name == "ODB_OK" or name.startswith("ODB_E_")}
        self.assertGreater(len(header_codes), 10)
        self.assertEqual(xferdb.CODES, header_codes)
        self.assertEqual(xferdb.API_LEVEL, defines["ODB_API_LEVEL"])
        self.assertEqual(xferdb.ATTR_OBJECT, defines["ODB_ATTR_OBJECT"])

    def test_codes_are_those_of_the_table_of_names(self):
        # The C++ header, and through it the tool, the benchmark and the C++
        # tests, name codes with the table of xferdb/xferdb.hpp: each entry
        # pairs a code's macro with its name, and the module must know the
        # same codes under the same names.
        xferdb_dir = pathlib.Path(__file__).resolve().parents[2] / "xferdb"
        table = re.findall(r'^\s*\{(ODB_\w+), "(ODB_\w+)"\},\s*$',
                           (xferdb_dir / "xferdb.hpp").read_text(), re.M)
        self.assertGreater(len(table), 10)
        for macro, name in table:
            with self.subTest(macro):
                self.assertEqual(name, macro)
        names = [name for _, name in table]
        self.assertEqual(len(set(names)), len(names))
        self.assertEqual(set(names), set(xferdb.CODES))
        defines = dict(re.findall(r"^#define (ODB_\w+) (0x[0-9A-Fa-f]+)u?\b",
                                  (xferdb_dir / "xferdb.h").read_text(), re.M))
        for name in names:
            with self.subTest(name):
                self.assertEqual(xferdb.XferdbError(int(defines[name], 0)).name, name)


if __name__ == "__main__":
    unittest.main()
