# SPDX-License-Identifier: MIT
"""The calls that do a whole job at once (db.read, db.write, db.insert,
obj.to_dict, the snapshot views, obj.readinto), values of every bytes-like
kind, and which backend is in use. Both backends run these tests: the run
sets XFERDB_IMPLEMENTATION=ctypes for the second pass."""

import array
import os
import unittest

from support import ScratchTestCase, xferdb

#: Set by the test run to the backend it expects the package to load.
EXPECT_ENV = "XFERDB_TEST_EXPECT_IMPLEMENTATION"


class ImplementationTest(ScratchTestCase):

    def test_the_backend_is_the_one_asked_for(self):
        self.assertIn(xferdb.implementation, ("native", "ctypes"))
        if os.environ.get(xferdb.IMPLEMENTATION_ENV) == "ctypes":
            self.assertEqual(xferdb.implementation, "ctypes")
        expected = os.environ.get(EXPECT_ENV)
        if expected:
            self.assertEqual(xferdb.implementation, expected)

    def test_the_native_types_carry_the_version_tag_flag(self):
        # Python 3.8 corrupts its method cache when a class with a metaclass
        # of its own (as Object is) derives from a type without this flag;
        # headers of newer versions leave it out of the default flags.
        if xferdb.implementation != "native":
            self.skipTest("the ctypes backend has no types of its own")
        from xferdb import _native
        for name in ("DatabaseBase", "ObjectBase", "ObjectWalk", "AttributeWalk"):
            with self.subTest(name):
                self.assertTrue(getattr(_native, name).__flags__ & (1 << 18))

    def test_objects_are_of_the_public_classes(self):
        with xferdb.Database.create(self.path()) as db:
            self.assertIsInstance(db, xferdb.Database)
            for make in (lambda: db.new_object(3), lambda: db.import_object(3, 9),
                         lambda: db.get_object(3, 9), lambda: db[3, 9]):
                with make() as obj:
                    self.assertIsInstance(obj, xferdb.Object)
                    self.assertIs(obj.database, db)
        with self.assertRaises(TypeError):
            xferdb.Object()


class OneCallTest(ScratchTestCase):

    def setUp(self):
        super().setUp()
        self.db = xferdb.Database.create(self.path())
        self.addCleanup(self.db.close)

    def test_insert_makes_the_object_with_its_attributes(self):
        cases = [
            ("dict", {1: b"a", 2: b"bb"}),
            ("pairs", [(1, b"a"), (2, b"bb")]),
            ("generator", ((a, v) for a, v in [(1, b"a"), (2, b"bb")])),
            ("empty", {}),
        ]
        for label, values in cases:
            with self.subTest(label):
                object_id = self.db.insert(5, values)
                self.assertIn((5, object_id), self.db)
                with self.db[5, object_id] as obj:
                    expected = {} if label == "empty" else {1: b"a", 2: b"bb"}
                    self.assertEqual(obj.to_dict(), expected)
        # Fresh ids as new_object chooses them, and no object left open.
        self.assertEqual(sorted(self.db.objects(5)), [1, 2, 3, 4])
        self.assertEqual(len(self.db._contexts), 0)

    def test_insert_with_an_id_imports(self):
        self.assertEqual(self.db.insert(5, {3: b"x"}, object_id=40), 40)
        self.assertEqual(self.db.read(5, 40, 3), b"x")
        with self.assertRaises(xferdb.ObjectExistsError):
            self.db.insert(5, {3: b"y"}, object_id=40)
        self.assertEqual(self.db.read(5, 40, 3), b"x")

    def test_insert_refuses_bad_attributes_and_values(self):
        cases = [
            ("attribute 0", {0: b"x"}, ValueError),
            ("object record", {xferdb.ATTR_OBJECT: b"x"}, ValueError),
            ("str attribute", {"1": b"x"}, TypeError),
            ("str value", {1: "text"}, TypeError),
            ("not pairs", [1, 2], TypeError),
            ("not iterable", 5, TypeError),
            ("a bad value after good ones", [(1, b"x"), (2, b"y"), (3, None)], TypeError),
        ]
        for label, values, error in cases:
            with self.subTest(label):
                with self.assertRaises(error):
                    self.db.insert(5, values)
        # Refused before anything was written: no object was made.
        self.assertEqual(list(self.db.objects(5)), [])
        self.assertEqual(len(self.db._contexts), 0)
        with self.assertRaises(xferdb.WriteError):
            self.reopen_read_only().insert(5, {1: b"x"})

    def reopen_read_only(self):
        self.db.close()
        self.db = xferdb.Database.open(self.path(), read_only=True)
        return self.db

    def test_read_and_write_one_value(self):
        object_id = self.db.insert(5, {1: b"one"})
        self.assertEqual(self.db.read(5, object_id, 1), b"one")
        self.db.write(5, object_id, 1, b"ONE")
        self.db.write(5, object_id, 2, bytearray(b"two"))
        self.db.write(5, object_id, 3, b"x" * 70000)
        self.assertEqual(self.db.read(5, object_id, 1), b"ONE")
        self.assertEqual(self.db.read(5, object_id, 2), b"two")
        self.assertEqual(self.db.read(5, object_id, 3), b"x" * 70000)
        self.assertIs(type(self.db.read(5, object_id, 2)), bytes)
        self.assertEqual(len(self.db._contexts), 0)

    def test_read_and_write_of_what_is_not_there(self):
        object_id = self.db.insert(5, {1: b"one"})
        with self.assertRaises(xferdb.ObjectNotFoundError) as raised:
            self.db.read(5, object_id + 1, 1)
        self.assertEqual(raised.exception.key, (5, object_id + 1))
        self.assertIsInstance(raised.exception, KeyError)
        with self.assertRaises(xferdb.AttributeNotFoundError) as raised:
            self.db.read(5, object_id, 2)
        self.assertEqual(raised.exception.key, 2)
        self.assertIsInstance(raised.exception, KeyError)
        with self.assertRaises(xferdb.ObjectNotFoundError):
            self.db.write(5, object_id + 1, 1, b"x")
        for key, error in ((0, KeyError), (-1, ValueError), ("1", TypeError)):
            with self.subTest(key=key):
                with self.assertRaises(error):
                    self.db.read(5, object_id, key)
        with self.assertRaises(ValueError):
            self.db.write(5, object_id, 0, b"x")
        self.assertEqual(len(self.db._contexts), 0)

    def test_one_call_reads_and_writes_of_a_closed_database(self):
        self.db.close()
        for call in (lambda: self.db.read(5, 1, 1), lambda: self.db.write(5, 1, 1, b""),
                     lambda: self.db.insert(5, {})):
            with self.assertRaises(ValueError):
                call()


class SnapshotTest(ScratchTestCase):

    def setUp(self):
        super().setUp()
        self.db = xferdb.Database.create(self.path())
        self.addCleanup(self.db.close)
        self.obj = self.db.import_object(3, 1)
        self.addCleanup(self.obj.close)
        for attribute in (10, 20, 30):
            self.obj[attribute] = bytes([attribute]) * attribute

    def test_views_come_in_walk_order(self):
        walk = list(self.obj)
        self.assertEqual(walk, [30, 20, 10])
        self.assertEqual(list(self.obj.keys()), walk)
        self.assertEqual(list(self.obj.values()), [self.obj[a] for a in walk])
        self.assertEqual(list(self.obj.items()), [(a, self.obj[a]) for a in walk])
        self.assertEqual(list(self.obj.to_dict()), walk)
        self.assertEqual(self.obj.to_dict(), dict(self.obj))

    def test_views_are_snapshots(self):
        items = self.obj.items()
        keys = self.obj.keys()
        self.obj[40] = b"new"
        del self.obj[10]
        self.assertEqual(sorted(keys), [10, 20, 30])
        self.assertEqual(len(items), 3)
        self.assertEqual(sorted(self.obj.keys()), [20, 30, 40])
        # Set operations of views work on them.
        self.assertEqual(self.obj.keys() & {20, 99}, {20})

    def test_every_object_of_a_type_through_object_id_0(self):
        # Two objects with attribute 10: the walk lists each record, the
        # views hold each id once with the value a lookup finds.
        with self.db.import_object(3, 2) as other:
            other[10] = b"other"
        with self.db.get_object(3, 0) as every:
            walk = list(every)
            self.assertEqual(sorted(walk), [10, 10, 20, 30])
            self.assertEqual(len(every), 4)
            self.assertEqual(sorted(every.keys()), [10, 20, 30])
            self.assertEqual(every.to_dict()[10], every[10])
            self.assertEqual(every.to_dict(), dict(every.items()))

    def test_views_of_a_removed_object_are_empty(self):
        self.obj.remove()
        self.assertEqual(self.obj.to_dict(), {})
        self.assertEqual(list(self.obj.items()), [])

    def test_views_of_a_closed_object_are_refused(self):
        self.obj.close()
        for view in (self.obj.keys, self.obj.values, self.obj.items, self.obj.to_dict):
            with self.assertRaises(ValueError):
                view()


class BufferTest(ScratchTestCase):

    def setUp(self):
        super().setUp()
        self.db = xferdb.Database.create(self.path())
        self.addCleanup(self.db.close)
        self.obj = self.db.import_object(3, 1)
        self.addCleanup(self.obj.close)

    def test_every_kind_of_bytes_like_value(self):
        source = bytes(range(40))
        kinds = [
            ("bytes", source),
            ("bytearray", bytearray(source)),
            ("memoryview", memoryview(source)),
            ("writable memoryview", memoryview(bytearray(source))),
            ("memoryview slice", memoryview(b"xx" + source + b"yy")[2:-2]),
            ("strided memoryview", memoryview(bytes(b for b in source for _ in (0, 1)))[::2]),
            ("array of bytes", array.array("B", source)),
            ("array of 4-byte ints", array.array("I", [0x03020100 + 0x04040404 * i
                                                        for i in range(10)])),
        ]
        for attribute, (label, value) in enumerate(kinds, start=1):
            with self.subTest(label):
                self.obj[attribute] = value
                self.assertEqual(self.obj[attribute], source)
                self.db.write(3, 1, attribute, value)
                self.assertEqual(self.db.read(3, 1, attribute), source)

    def test_readinto(self):
        value = bytes(range(100))
        self.obj[1] = value
        self.obj[2] = b""
        cases = [
            ("bytearray of the size", lambda: bytearray(100), 100),
            ("larger bytearray", lambda: bytearray(150), 100),
            ("smaller bytearray", lambda: bytearray(30), 30),
            ("empty bytearray", lambda: bytearray(0), 0),
            ("memoryview slice", lambda: memoryview(bytearray(200))[50:160], 100),
            ("array", lambda: array.array("B", bytes(120)), 100),
        ]
        for label, make, filled in cases:
            with self.subTest(label):
                target = make()
                before = bytes(target)
                self.assertEqual(self.obj.readinto(1, target), 100)
                self.assertEqual(bytes(target)[:filled], value[:filled])
                # The rest of the buffer is left as it was.
                self.assertEqual(bytes(target)[filled:], before[filled:])
        self.assertEqual(self.obj.readinto(2, bytearray(5)), 0)

    def test_readinto_refusals(self):
        self.obj[1] = b"value"
        with self.assertRaises(xferdb.AttributeNotFoundError):
            self.obj.readinto(9, bytearray(8))
        with self.assertRaises(KeyError):
            self.obj.readinto(0, bytearray(8))
        for target in (b"read-only", memoryview(b"read-only"), "text", 5):
            with self.subTest(target=target):
                with self.assertRaises(TypeError):
                    self.obj.readinto(1, target)
        self.obj.close()
        with self.assertRaises(ValueError):
            self.obj.readinto(1, bytearray(8))


if __name__ == "__main__":
    unittest.main()
