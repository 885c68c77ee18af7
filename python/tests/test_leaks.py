# SPDX-License-Identifier: MIT
"""References and memory: every call of the package, its failures included,
run in a loop must leave the interpreter as it found it. Under a debug build
of Python (Debian's python3-dbg) the count of all references
(sys.gettotalrefcount) is compared; otherwise the memory that Python's
allocators hold, traced by tracemalloc."""

import gc
import sys
import tracemalloc
import unittest

from support import ScratchTestCase, xferdb

VALUE = bytes(range(48))
LARGE = bytes(range(256)) * 8  # read in two calls by the native backend


def expect(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError("%r did not raise %s" % (call, error.__name__))


def every_call(path):
    """One pass over the whole interface, with each failure it can raise."""
    db = xferdb.Database.create(path)
    with db.new_object(3) as obj:
        obj[1] = VALUE
        obj[2] = bytearray(VALUE)
        obj[3] = memoryview(LARGE)
        obj[4] = memoryview(VALUE)[::2]
        obj[5] = b""
        assert obj[1] == VALUE and obj[3] == LARGE and obj.get(9) is None
        assert obj.get(1) == VALUE and obj.get(0, 5) == 5
        assert obj.size(3) == len(LARGE) and 2 in obj and 9 not in obj and "x" not in obj
        assert len(obj) == 5 and sorted(obj) == [1, 2, 3, 4, 5]
        assert len(list(obj.sizes())) == 5
        assert len(obj.items()) == 5 and len(obj.values()) == 5 and len(obj.keys()) == 5
        assert obj.to_dict()[3] == LARGE
        walk = iter(obj)
        next(walk)
        walk.close()
        target = bytearray(100)
        assert obj.readinto(1, target) == len(VALUE)
        assert obj.readinto(3, memoryview(target)[10:20]) == len(LARGE)
        del obj[5]
        repr(obj)
        expect(KeyError, obj.__getitem__, 9)
        expect(KeyError, obj.__getitem__, 0)
        expect(KeyError, obj.__delitem__, 9)
        expect(KeyError, obj.size, 9)
        expect(KeyError, obj.readinto, 9, target)
        expect(TypeError, obj.readinto, 1, b"read-only")
        expect(TypeError, obj.__getitem__, "1")
        expect(ValueError, obj.__getitem__, -1)
        expect(ValueError, obj.__setitem__, 0, b"x")
        expect(TypeError, obj.__setitem__, 1, "text")
        expect(TypeError, obj.__setitem__, 1, None)
        object_id = obj.id
    expect(ValueError, obj.__getitem__, 1)
    imported = db.import_object(3, 100)
    imported[1] = VALUE
    expect(xferdb.ObjectExistsError, db.import_object, 3, 100)
    imported.close()
    assert db.insert(3, {1: VALUE, 2: LARGE}) == 101
    assert db.insert(3, [(1, VALUE)], object_id=200) == 200
    expect(TypeError, db.insert, 3, [1])
    expect(ValueError, db.insert, 3, {0: b"x"})
    assert db.read(3, object_id, 1) == VALUE and db.read(3, 101, 2) == LARGE
    db.write(3, object_id, 1, VALUE[::-1])
    expect(xferdb.ObjectNotFoundError, db.read, 3, 999, 1)
    expect(xferdb.AttributeNotFoundError, db.read, 3, object_id, 99)
    expect(xferdb.ObjectNotFoundError, db.write, 3, 999, 1, b"x")
    assert sorted(db.objects(3)) == [object_id, 100, 101, 200]
    walk = db.objects(3)
    next(walk)
    assert (3, 100) in db and (3, 999) not in db and "x" not in db
    assert db.has_object(3, 100) and not db.has_object(3, 999)
    assert db.get(3, 999) is None
    with db[3, 100] as again, db.get_object(3, 0) as every:
        assert again[1] == VALUE and len(every) > 0
        expect(xferdb.BadParameterError, every.__setitem__, 1, b"x")
    expect(xferdb.ObjectNotFoundError, db.get_object, 3, 999)
    expect(KeyError, db.__getitem__, (3, 999))
    expect(TypeError, db.__getitem__, 3)
    db.remove_object(3, 200)
    expect(xferdb.ObjectNotFoundError, db.remove_object, 3, 200)
    left_open = db.get_object(3, 100)
    repr(db)
    db.close()
    assert left_open.closed
    expect(ValueError, next, walk)
    expect(ValueError, db.new_object, 3)
    expect(xferdb.OpenFailedError, xferdb.Database.open, path + ".missing")
    with xferdb.Database.open(path, read_only=True) as read_only:
        with read_only.get_object(3, 100) as obj:
            expect(xferdb.WriteError, obj.__setitem__, 1, b"x")
            assert obj[1] == VALUE
    with xferdb.Database.open(path) as db:
        db.new_object(4).remove()
        db.destroy()
    assert xferdb.api_level() == xferdb.API_LEVEL
    xferdb.library_path()


class ReferenceLeakTest(ScratchTestCase):

    WARM_UP = 20
    ROUNDS = 300

    def run_rounds(self, count):
        for _ in range(count):
            every_call(self.path())
        gc.collect()

    def test_every_call_in_a_loop_leaves_no_reference_behind(self):
        self.run_rounds(self.WARM_UP)
        if hasattr(sys, "gettotalrefcount"):
            before = sys.gettotalrefcount()
            self.run_rounds(self.ROUNDS)
            after = sys.gettotalrefcount()
            # One reference lost per round would show as ROUNDS; the rest is
            # the interpreter's own caches settling.
            self.assertLess(after - before, self.ROUNDS // 3,
                            "references grew by %d in %d rounds" % (after - before,
                                                                    self.ROUNDS))
        else:
            tracemalloc.start()
            try:
                self.run_rounds(self.WARM_UP)
                before = tracemalloc.get_traced_memory()[0]
                self.run_rounds(self.ROUNDS)
                after = tracemalloc.get_traced_memory()[0]
            finally:
                tracemalloc.stop()
            # A bytes value of 48 bytes kept per round would be some 24 KiB.
            self.assertLess(after - before, 16 * 1024,
                            "traced memory grew by %d bytes in %d rounds"
                            % (after - before, self.ROUNDS))


if __name__ == "__main__":
    unittest.main()
