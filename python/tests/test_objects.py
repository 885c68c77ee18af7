# SPDX-License-Identifier: MIT
"""Objects: creation and import, removal, the attribute mapping, both walks,
and arguments of the wrong type or range."""

import itertools
import unittest

from support import ScratchTestCase, xferdb

MIB = 1 << 20


def pattern(size, seed=0):
    """size bytes that run through every byte value, shifted by seed."""
    return bytes((i * 131 + seed) % 256 for i in range(size))


class DatabaseTestCase(ScratchTestCase):
    """A test with a fresh database, closed afterwards."""

    def setUp(self):
        super().setUp()
        self.db = xferdb.Database.create(self.path())
        self.addCleanup(self.db.close)

    def reopen(self, read_only=False):
        self.db.close()
        self.db = xferdb.Database.open(self.path(), read_only=read_only)
        return self.db


class CreationTest(DatabaseTestCase):

    def test_new_ids_follow_the_greatest_of_the_type(self):
        # Type 1 is left out: its first new object through a creating handle
        # is special.
        self.db.import_object(3, 10).close()
        self.db.import_object(3, 4).close()
        self.db.import_object(6, 50).close()
        ids = []
        for _ in range(2):
            with self.db.new_object(3) as obj:
                self.assertEqual(obj.type, 3)
                ids.append(obj.id)
        with self.db.new_object(8) as obj:
            ids.append(obj.id)
        self.assertEqual(ids, [11, 12, 1])

    def test_import_takes_any_id_once(self):
        for object_id in (0, 1, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF):
            with self.subTest(object_id=object_id):
                object_type = 100 + (object_id & 0xFF)
                with self.db.import_object(object_type, object_id) as obj:
                    self.assertEqual((obj.type, obj.id), (object_type, object_id))
                self.assertTrue(self.db.has_object(object_type, object_id))
                self.assertXferdbError("ODB_E_OBJECT_EXISTS",
                                       self.db.import_object, object_type, object_id)

    def test_get_object_finds_existing_objects_only(self):
        self.db.import_object(3, 5).close()
        with self.db.get_object(3, 5) as obj:
            self.assertEqual(obj.id, 5)
        self.assertFalse(self.db.has_object(3, 6))
        self.assertFalse(self.db.has_object(4, 5))
        self.assertXferdbError("ODB_E_OBJECT_NOT_FOUND", self.db.get_object, 3, 6)

    def test_remove_takes_the_object_and_its_attributes(self):
        with self.db.import_object(3, 5) as obj:
            obj[1] = b"a"
            obj[2] = b"b"
        with self.db.import_object(3, 6) as other:
            other[1] = b"kept"
        self.db.remove_object(3, 5)
        self.assertFalse(self.db.has_object(3, 5))
        self.assertEqual(list(self.db.objects(3)), [6])
        self.reopen()
        self.assertFalse(self.db.has_object(3, 5))
        with self.db.get_object(3, 6) as other:
            self.assertEqual(dict(other), {1: b"kept"})
        self.assertXferdbError("ODB_E_OBJECT_NOT_FOUND", self.db.remove_object, 3, 5)

    def test_an_open_object_stays_open_after_remove(self):
        obj = self.db.import_object(3, 5)
        obj[1] = b"a"
        obj.remove()
        self.assertFalse(obj.closed)
        self.assertEqual(len(obj), 0)
        self.assertNotIn(1, obj)
        obj.close()
        self.assertTrue(obj.closed)


class AttributeMappingTest(DatabaseTestCase):

    VALUES = [
        ("empty", b""),
        ("one zero byte", b"\x00"),
        ("one 0xFF byte", b"\xff"),
        ("every byte value", bytes(range(256))),
        ("every byte value backwards", bytes(range(255, -1, -1))),
        ("zeros inside", b"a\x00\x00b\x00"),
        ("one MiB", pattern(MIB)),
        ("one MiB and one byte", pattern(MIB + 1, seed=7)),
    ]

    def test_values_round_trip_before_and_after_reopening(self):
        with self.db.import_object(3, 1) as obj:
            for attribute, (label, value) in enumerate(self.VALUES, start=1):
                obj[attribute] = value
            for attribute, (label, value) in enumerate(self.VALUES, start=1):
                with self.subTest(label):
                    self.assertEqual(obj[attribute], value)
                    self.assertEqual(obj.size(attribute), len(value))
                    self.assertIn(attribute, obj)
        self.reopen(read_only=True)
        with self.db.get_object(3, 1) as obj:
            self.assertEqual(len(obj), len(self.VALUES))
            for attribute, (label, value) in enumerate(self.VALUES, start=1):
                with self.subTest(label, reopened=True):
                    self.assertIs(type(obj[attribute]), bytes)
                    self.assertEqual(obj[attribute], value)

    def test_bytes_like_values(self):
        source = bytes(range(10))
        kinds = [
            ("bytes", source),
            ("bytearray", bytearray(source)),
            ("memoryview", memoryview(source)),
            ("memoryview slice", memoryview(b"xx" + source + b"yy")[2:-2]),
            ("array of bytes", __import__("array").array("B", source)),
        ]
        with self.db.import_object(3, 1) as obj:
            for attribute, (label, value) in enumerate(kinds, start=1):
                with self.subTest(label):
                    obj[attribute] = value
                    self.assertEqual(obj[attribute], source)

    def test_overwrite_resize_and_delete(self):
        with self.db.import_object(3, 1) as obj:
            steps = [
                ("create", b"abc"),
                ("same size", b"xyz"),
                ("longer", b"longer value"),
                ("shorter", b"s"),
                ("empty", b""),
                ("back from empty", b"\x00\x01"),
            ]
            for label, value in steps:
                with self.subTest(label):
                    obj[5] = value
                    self.assertEqual(obj[5], value)
                    self.assertEqual(len(obj), 1)
            del obj[5]
            self.assertNotIn(5, obj)
            self.assertEqual(len(obj), 0)
            with self.assertRaises(KeyError):
                obj[5]
        self.reopen()
        with self.db.get_object(3, 1) as obj:
            self.assertNotIn(5, obj)

    def test_absent_attributes_raise_key_error(self):
        with self.db.import_object(3, 1) as obj:
            obj[2] = b"present"
            for key in (1, 3, 0xFFFFFFFE, 0, xferdb.ATTR_OBJECT):
                with self.subTest(key=key):
                    self.assertNotIn(key, obj)
                    with self.assertRaises(KeyError):
                        obj[key]
                    with self.assertRaises(KeyError):
                        obj.size(key)
                    with self.assertRaises(KeyError):
                        del obj[key]
                    self.assertIsNone(obj.get(key))
                    self.assertEqual(obj.get(key, b"default"), b"default")
            # Nothing of it touched the attribute that is there.
            self.assertEqual(dict(obj), {2: b"present"})

    def test_attributes_of_other_objects_are_not_seen(self):
        with self.db.import_object(3, 1) as first, self.db.import_object(3, 2) as second, \
                self.db.import_object(4, 1) as other_type:
            first[1] = b"first"
            second[1] = b"second"
            other_type[9] = b"other"
            self.assertEqual(dict(first), {1: b"first"})
            self.assertEqual(dict(second), {1: b"second"})
            self.assertEqual(dict(other_type), {9: b"other"})
            del second[1]
            self.assertEqual(first[1], b"first")

    def test_mapping_methods(self):
        with self.db.import_object(3, 1) as obj:
            obj.update({1: b"a", 2: b"bb"}, )
            obj.update([(3, b"ccc")])
            self.assertEqual(sorted(obj.keys()), [1, 2, 3])
            self.assertEqual(sorted(obj.values()), [b"a", b"bb", b"ccc"])
            self.assertEqual(sorted(obj.items()), [(1, b"a"), (2, b"bb"), (3, b"ccc")])
            self.assertEqual(obj.pop(2), b"bb")
            self.assertEqual(obj.pop(2, None), None)
            self.assertEqual(obj.setdefault(4, b"d"), b"d")
            self.assertEqual(obj.setdefault(4, b"other"), b"d")
            self.assertEqual(obj, {1: b"a", 3: b"ccc", 4: b"d"})
            obj.clear()
            self.assertEqual(len(obj), 0)
            self.assertEqual(dict(obj), {})

    def test_every_object_of_a_type_through_id_zero(self):
        with self.db.import_object(3, 1) as first, self.db.import_object(3, 2) as second:
            first[1] = b"a"
            second[2] = b"b"
        with self.db.get_object(3, 0) as every:
            self.assertEqual(sorted(every), [1, 2])
            self.assertEqual(every[2], b"b")
            self.assertXferdbError("ODB_E_BAD_PARAMETER", every.__setitem__, 1, b"x")
            every.remove()
        self.assertEqual(list(self.db.objects(3)), [])


class LookupTest(DatabaseTestCase):
    """db[type, id], db.get(), (type, id) in db."""

    def test_index_get_and_membership(self):
        with self.db.import_object(3, 7) as obj:
            obj[1] = b"seven"
        with self.db[3, 7] as obj:
            self.assertEqual((obj.type, obj.id, obj[1]), (3, 7, b"seven"))
        found = self.db.get(3, 7)
        self.assertIsNotNone(found)
        assert found is not None
        with found:
            self.assertEqual(found[1], b"seven")
        for key, present in [((3, 7), True), ((3, 8), False), ((4, 7), False),
                             ((3, 0), True), ((4, 0), False)]:
            with self.subTest(key=key):
                self.assertIs(key in self.db, present)
                self.assertIs(self.db.has_object(*key), present)
                if present:
                    self.db[key].close()
                    self.db.get(*key).close()
                else:
                    self.assertIsNone(self.db.get(*key))
                    with self.assertRaises(KeyError) as raised:
                        self.db[key]
                    self.assertIsInstance(raised.exception, xferdb.ObjectNotFoundError)
                    self.assertEqual(raised.exception.key, key)
        # Lookups open nothing they do not hand out.
        self.assertEqual(len(self.db._contexts), 0)
        self.db.remove_object(3, 7)
        self.assertNotIn((3, 7), self.db)
        self.assertIsNone(self.db.get(3, 7))

    def test_bad_keys(self):
        self.db.import_object(3, 7).close()
        for key in [7, (3,), (3, 7, 1), [3, 7], (3, "7"), ("3", 7), (3, True), None]:
            with self.subTest(key=key):
                with self.assertRaises(TypeError):
                    self.db[key]
                self.assertNotIn(key, self.db)
        for key in [(-1, 7), (3, 1 << 32)]:
            with self.subTest(key=key):
                with self.assertRaises(ValueError):
                    self.db[key]
                with self.assertRaises(ValueError):
                    self.db.get(*key)
                self.assertNotIn(key, self.db)

    def test_closed_database(self):
        self.db.import_object(3, 7).close()
        self.db.close()
        with self.assertRaises(ValueError):
            self.db[3, 7]
        with self.assertRaises(ValueError):
            self.db.get(3, 7)
        with self.assertRaises(ValueError):
            (3, 7) in self.db

    def test_absent_attributes_are_named_key_errors(self):
        with self.db.import_object(3, 7) as obj:
            obj[1] = b"x"
            for key in (2, 0, xferdb.ATTR_OBJECT):
                for action in (obj.__getitem__, obj.__delitem__, obj.size):
                    with self.subTest(key=key, action=action.__name__):
                        with self.assertRaises(xferdb.AttributeNotFoundError) as raised:
                            action(key)
                        self.assertIsInstance(raised.exception, KeyError)
                        self.assertEqual(raised.exception.key, key)
                        self.assertIn("attribute %d" % key, str(raised.exception))
            self.assertIsNone(obj.get(2))
            self.assertEqual(obj.pop(2, b"default"), b"default")


class WalkTest(DatabaseTestCase):

    def test_objects_come_newest_first_and_reversed_from_the_file(self):
        for object_id in (10, 5, 7, 0xFFFFFFFE):
            self.db.import_object(3, object_id).close()
        self.db.import_object(4, 6).close()
        self.assertEqual(list(self.db.objects(3)), [0xFFFFFFFE, 7, 5, 10])
        self.assertEqual(list(self.db.objects(4)), [6])
        self.assertEqual(list(self.db.objects(5)), [])
        self.reopen()
        self.assertEqual(list(self.db.objects(3)), [0xFFFFFFFE, 7, 5, 10])
        self.db.remove_object(3, 5)
        self.assertEqual(list(self.db.objects(3)), [0xFFFFFFFE, 7, 10])

    def test_objects_made_in_free_slots_come_at_their_places(self):
        for _ in range(5):
            self.db.new_object(3).close()
        self.assertEqual(list(self.db.objects(3)), [5, 4, 3, 2, 1])
        for object_id in range(1, 6):
            self.db.remove_object(3, object_id)
        # Each new object takes the free slot nearest the end of the file.
        self.assertEqual([self.db.new_object(3).id for _ in range(3)], [1, 2, 3])
        self.assertEqual(list(self.db.objects(3)), [1, 2, 3])
        # Two more slots are free; the last new object is appended.
        self.assertEqual([self.db.new_object(3).id for _ in range(3)], [4, 5, 6])
        self.assertEqual(list(self.db.objects(3)), [6, 1, 2, 3, 4, 5])
        self.reopen()
        self.assertEqual(list(self.db.objects(3)), [6, 1, 2, 3, 4, 5])

    def test_object_walks_are_independent(self):
        for object_id in (1, 2, 3):
            self.db.import_object(3, object_id).close()
        first = self.db.objects(3)
        self.assertEqual(next(first), 3)
        # A walk left early does not make the next one start in the middle.
        self.assertEqual(list(self.db.objects(3)), [3, 2, 1])
        self.assertEqual(list(first), [2, 1])

    def test_object_appended_during_a_walk_is_not_listed(self):
        for object_id in (1, 2):
            self.db.import_object(3, object_id).close()
        walk = self.db.objects(3)
        self.assertEqual(next(walk), 2)
        self.db.import_object(3, 9).close()
        self.assertEqual(list(walk), [1])
        self.assertEqual(list(self.db.objects(3)), [9, 2, 1])

    def test_attributes_come_in_record_order(self):
        with self.db.import_object(3, 1) as obj:
            obj[10] = b"ten"
            obj[20] = b""
            obj[30] = b"thirty"
            self.assertEqual(list(obj), [30, 20, 10])
            self.assertEqual(list(obj.sizes()), [(30, 6), (20, 0), (10, 3)])
            # The same size keeps its place; another size moves to the front.
            obj[10] = b"TEN"
            self.assertEqual(list(obj), [30, 20, 10])
            obj[20] = b"now longer"
            self.assertEqual(list(obj), [20, 30, 10])
            # A value written into a freed slot of its size takes its place.
            del obj[30]
            obj[40] = b"forty!"
            self.assertEqual(list(obj), [20, 40, 10])
        self.reopen()
        with self.db.get_object(3, 1) as obj:
            self.assertEqual(list(obj.sizes()), [(20, 10), (40, 6), (10, 3)])

    def test_an_attribute_walk_left_early_does_not_shift_the_next(self):
        with self.db.import_object(3, 1) as obj:
            for attribute in (1, 2, 3, 4):
                obj[attribute] = bytes([attribute])
            for stop in range(4):
                with self.subTest(stop=stop):
                    walk = iter(obj)
                    taken = [next(walk) for _ in range(stop)]
                    self.assertEqual(taken, [4, 3, 2, 1][:stop])
                    # (list(obj) would ask len() first, a whole walk.)
                    self.assertEqual([k for k in obj], [4, 3, 2, 1])
                    self.assertEqual(list(walk), [4, 3, 2, 1][stop:])
            # Nested walks over one object each see every attribute.
            # (At most 17 pairs: with a shared position they would never end.)
            pairs = list(itertools.islice(((a, b) for a in obj for b in obj), 17))
            self.assertEqual(pairs, [(a, b) for a in (4, 3, 2, 1) for b in (4, 3, 2, 1)])
            # Reading while walking leaves the walk whole.
            self.assertEqual([(k, obj[k]) for k in obj],
                             [(4, b"\x04"), (3, b"\x03"), (2, b"\x02"), (1, b"\x01")])

    def test_walks_leave_no_context_open(self):
        with self.db.import_object(3, 1) as obj:
            obj[1] = b"x"
            obj[2] = b"y"
            for _ in range(3):
                list(obj)
                walk = iter(obj)
                next(walk)
                walk.close()
            self.assertEqual(len(self.db._contexts), 1)


class BadArgumentTest(DatabaseTestCase):

    def test_wrong_types_and_ranges_are_refused_before_the_library(self):
        obj = self.db.import_object(3, 1)
        self.addCleanup(obj.close)
        obj[1] = b"kept"
        cases = [
            ("str key read", lambda: obj["1"], TypeError),
            ("float key read", lambda: obj[1.0], TypeError),
            ("bool key read", lambda: obj[True], TypeError),
            ("None key read", lambda: obj[None], TypeError),
            ("negative key read", lambda: obj[-1], ValueError),
            ("key past 32 bits read", lambda: obj[1 << 32], ValueError),
            ("str key size", lambda: obj.size("1"), TypeError),
            ("str key delete", lambda: obj.__delitem__("1"), TypeError),
            ("negative key delete", lambda: obj.__delitem__(-1), ValueError),
            ("str key write", lambda: obj.__setitem__("1", b"x"), TypeError),
            ("key 0 write", lambda: obj.__setitem__(0, b"x"), ValueError),
            ("object record write", lambda: obj.__setitem__(xferdb.ATTR_OBJECT, b"x"),
             ValueError),
            ("key past 32 bits write", lambda: obj.__setitem__(1 << 32, b"x"), ValueError),
            ("str value", lambda: obj.__setitem__(2, "text"), TypeError),
            ("int value", lambda: obj.__setitem__(2, 5), TypeError),
            ("None value", lambda: obj.__setitem__(2, None), TypeError),
            ("list value", lambda: obj.__setitem__(2, [1, 2]), TypeError),
            ("str type", lambda: self.db.new_object("3"), TypeError),
            ("float type", lambda: self.db.new_object(3.0), TypeError),
            ("negative type", lambda: self.db.new_object(-3), ValueError),
            ("type past 32 bits", lambda: self.db.import_object(1 << 32, 1), ValueError),
            ("id past 32 bits", lambda: self.db.import_object(3, 1 << 32), ValueError),
            ("str id", lambda: self.db.get_object(3, "1"), TypeError),
            ("None type walk", lambda: self.db.objects(None), TypeError),
            ("negative type walk", lambda: self.db.objects(-1), ValueError),
            ("str remove", lambda: self.db.remove_object("3", 1), TypeError),
        ]
        for label, call, error in cases:
            with self.subTest(label):
                with self.assertRaises(error):
                    call()
        # Nothing was written, and everything still works.
        self.assertEqual(dict(obj), {1: b"kept"})
        self.assertEqual(list(self.db.objects(3)), [1])
        self.assertEqual(len(self.db._contexts), 1)

    def test_membership_of_anything_is_a_plain_answer(self):
        with self.db.import_object(3, 1) as obj:
            obj[1] = b"x"
            for key in ("1", 1.0, None, -1, 1 << 32, 0, xferdb.ATTR_OBJECT, (1,)):
                with self.subTest(key=key):
                    self.assertNotIn(key, obj)
            self.assertIn(1, obj)


if __name__ == "__main__":
    unittest.main()
