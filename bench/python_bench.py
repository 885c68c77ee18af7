# SPDX-License-Identifier: MIT
"""The Python benchmark: xferdb's package against Python's own sqlite3 module
and py-lmdb, each through its usual Python interface, N = 10^4 and 10^5
objects of one type with 4 attributes of 32 bytes, on tmpfs.

    python3 bench/python_bench.py --package BUILD/python [--sizes 10000,100000]
                                  [--rounds 5] [--scratch /dev/shm] [--out FILE]

--package is the folder that holds the xferdb package to measure (the one the
build makes with -DXFERDB_PYTHON_PACKAGE=ON, with the native backend in it).

Engines:
  xferdb           the package's native backend, with the mapping interface:
                   new_object + obj[a] = v; with db.get_object(t, id) as o: o[a];
                   the walk with o.items(); o[a] = v; db.remove_object(t, id)
  xferdb one-call  the native backend's calls that do the whole job at once:
                   db.insert(t, values), db.read(t, id, a), db.write(t, id, a, v)
                   (scan and remove as above)
  xferdb ctypes    the ctypes backend (XFERDB_IMPLEMENTATION=ctypes), the mapping
                   interface as for "xferdb"
  sqlite3          one table records(type, id, attribute, value), primary key
                   (type, id, attribute), WITHOUT ROWID, journal_mode=OFF,
                   synchronous=OFF, one transaction around each workload
  py-lmdb          one database, 12-byte big-endian keys (type, id, attribute),
                   sync off, one transaction per workload

Workloads (what is timed; one operation):
  build   create the database, N objects with their 4 attributes, close (an object)
  get     100,000 random (object, attribute) reads (N x 4 if fewer) (a value)
  scan    walk every object of the type and read all its attributes (an object)
  update  100,000 random values rewritten with new bytes of the same size,
          then close or commit (a value)
  remove  every other object removed with its attributes, then close (an object)

Each measurement runs in a fresh child process on a fresh copy of what the
engine's build wrote; every round runs each engine once, in an order that
turns from round to round, and the table gives medians, with each ratio the
median of the ratios of the same round. Measured, never asserted: the reads
are checked against the values written.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

TYPE = 7
ATTRIBUTES = (1, 2, 3, 4)
VALUE_SIZE = 32
OBJECT_RECORD = 0xFFFFFFFF
OPERATIONS = 100_000

ENGINES = ["xferdb", "xferdb one-call", "xferdb ctypes", "sqlite3", "py-lmdb"]
WORKLOADS = ["build", "get", "scan", "update", "remove"]


def value_of(object_id, attribute, generation=0):
    """The 32 bytes of an attribute: its object, attribute and generation
    first, so that every read can be checked."""
    head = struct.pack("<IIB", object_id, attribute, generation)
    return head + bytes((object_id + attribute + generation + i) & 0xFF
                        for i in range(VALUE_SIZE - len(head)))


def pairs(n, count, seed):
    rng = random.Random(seed)
    return [(rng.randint(1, n), rng.choice(ATTRIBUTES)) for _ in range(count)]


# -- The engines, each run inside a worker process ---------------------------

class Xferdb:
    """The package through its mapping interface (one_call: its one-call
    helpers where it has them)."""

    def __init__(self, one_call):
        import xferdb
        self.xferdb = xferdb
        self.one_call = one_call

    def path(self, folder):
        return os.path.join(folder, "bench.xdb")

    def build(self, folder, n, values):
        Database = self.xferdb.Database
        db = Database.create(self.path(folder))
        ids = []
        if self.one_call:
            insert = db.insert
            for attributes in values:
                ids.append(insert(TYPE, attributes))
        else:
            new_object = db.new_object
            for attributes in values:
                with new_object(TYPE) as obj:
                    for attribute, value in attributes.items():
                        obj[attribute] = value
                    ids.append(obj.id)
        db.close()
        return ids

    def open(self, folder):
        return self.xferdb.Database.open(self.path(folder))

    def get(self, db, wanted):
        got = []
        if self.one_call:
            read = db.read
            for object_id, attribute in wanted:
                got.append(read(TYPE, object_id, attribute))
        else:
            get_object = db.get_object
            for object_id, attribute in wanted:
                with get_object(TYPE, object_id) as obj:
                    got.append(obj[attribute])
        return got

    def scan(self, db):
        count = 0
        check = 0
        get_object = db.get_object
        for object_id in db.objects(TYPE):
            with get_object(TYPE, object_id) as obj:
                for attribute, value in obj.items():
                    check += value[0]
                    count += 1
        return count, check

    def update(self, db, changes):
        if self.one_call:
            write = db.write
            for object_id, attribute, value in changes:
                write(TYPE, object_id, attribute, value)
        else:
            get_object = db.get_object
            for object_id, attribute, value in changes:
                with get_object(TYPE, object_id) as obj:
                    obj[attribute] = value
        db.close()

    def remove(self, db, ids):
        remove_object = db.remove_object
        for object_id in ids:
            remove_object(TYPE, object_id)
        db.close()

    def close(self, db):
        db.close()


class Sqlite:
    def __init__(self):
        import sqlite3
        self.sqlite3 = sqlite3

    def path(self, folder):
        return os.path.join(folder, "bench.sqlite")

    def connect(self, folder):
        con = self.sqlite3.connect(self.path(folder), isolation_level=None)
        con.execute("PRAGMA journal_mode=OFF")
        con.execute("PRAGMA synchronous=OFF")
        return con

    def build(self, folder, n, values):
        con = self.connect(folder)
        con.execute("CREATE TABLE records(type INTEGER, id INTEGER, attribute INTEGER,"
                    " value BLOB, PRIMARY KEY(type, id, attribute)) WITHOUT ROWID")
        con.execute("BEGIN")
        insert = "INSERT INTO records VALUES (?, ?, ?, ?)"
        executemany = con.executemany
        ids = []
        for object_id, attributes in enumerate(values, start=1):
            rows = [(TYPE, object_id, OBJECT_RECORD, b"")]
            rows.extend((TYPE, object_id, attribute, value)
                        for attribute, value in attributes.items())
            executemany(insert, rows)
            ids.append(object_id)
        con.execute("COMMIT")
        con.close()
        return ids

    def open(self, folder):
        return self.connect(folder)

    def get(self, con, wanted):
        got = []
        cursor = con.cursor()
        query = "SELECT value FROM records WHERE type = ? AND id = ? AND attribute = ?"
        con.execute("BEGIN")
        for object_id, attribute in wanted:
            got.append(cursor.execute(query, (TYPE, object_id, attribute)).fetchone()[0])
        con.execute("COMMIT")
        return got

    def scan(self, con):
        count = 0
        check = 0
        for _, value in con.execute(
                "SELECT id, value FROM records WHERE type = ? AND attribute <> ?"
                " ORDER BY type, id, attribute", (TYPE, OBJECT_RECORD)):
            check += value[0]
            count += 1
        return count, check

    def update(self, con, changes):
        con.execute("BEGIN")
        cursor = con.cursor()
        query = "UPDATE records SET value = ? WHERE type = ? AND id = ? AND attribute = ?"
        for object_id, attribute, value in changes:
            cursor.execute(query, (value, TYPE, object_id, attribute))
        con.execute("COMMIT")
        con.close()

    def remove(self, con, ids):
        con.execute("BEGIN")
        cursor = con.cursor()
        for object_id in ids:
            cursor.execute("DELETE FROM records WHERE type = ? AND id = ?", (TYPE, object_id))
        con.execute("COMMIT")
        con.close()

    def close(self, con):
        con.close()


class Lmdb:
    def __init__(self):
        import lmdb
        self.lmdb = lmdb
        self.key = struct.Struct(">III").pack

    def path(self, folder):
        return os.path.join(folder, "bench.lmdb")

    def env(self, folder):
        return self.lmdb.open(self.path(folder), map_size=1 << 31, sync=False,
                              metasync=False, subdir=True)

    def build(self, folder, n, values):
        env = self.env(folder)
        key = self.key
        ids = []
        with env.begin(write=True) as txn:
            put = txn.put
            for object_id, attributes in enumerate(values, start=1):
                put(key(TYPE, object_id, OBJECT_RECORD), b"")
                for attribute, value in attributes.items():
                    put(key(TYPE, object_id, attribute), value)
                ids.append(object_id)
        env.close()
        return ids

    def open(self, folder):
        return self.env(folder)

    def get(self, env, wanted):
        key = self.key
        got = []
        with env.begin() as txn:
            get = txn.get
            for object_id, attribute in wanted:
                got.append(get(key(TYPE, object_id, attribute)))
        return got

    def scan(self, env):
        count = 0
        check = 0
        prefix = struct.pack(">I", TYPE)
        with env.begin() as txn:
            cursor = txn.cursor()
            if cursor.set_range(prefix):
                for key, value in cursor:
                    if key[:4] != prefix:
                        break
                    if key[8:] == b"\xff\xff\xff\xff":
                        continue
                    check += value[0]
                    count += 1
        return count, check

    def update(self, env, changes):
        key = self.key
        with env.begin(write=True) as txn:
            put = txn.put
            for object_id, attribute, value in changes:
                put(key(TYPE, object_id, attribute), value)
        env.close()

    def remove(self, env, ids):
        key = self.key
        with env.begin(write=True) as txn:
            delete = txn.delete
            for object_id in ids:
                delete(key(TYPE, object_id, OBJECT_RECORD))
                for attribute in ATTRIBUTES:
                    delete(key(TYPE, object_id, attribute))
        env.close()

    def close(self, env):
        env.close()


def make_engine(name):
    if name.startswith("xferdb"):
        return Xferdb(one_call=(name == "xferdb one-call"))
    if name == "sqlite3":
        return Sqlite()
    return Lmdb()


def worker(args):
    """Runs one measurement and prints {"seconds": s, "operations": k}."""
    sys.path.insert(0, args.package)
    engine = make_engine(args.engine)
    n = args.n
    folder = args.folder
    values = [{attribute: value_of(i, attribute) for attribute in ATTRIBUTES}
              for i in range(1, n + 1)]
    if args.workload == "build":
        start = time.perf_counter()
        ids = engine.build(folder, n, values)
        seconds = time.perf_counter() - start
        if sorted(ids) != list(range(1, n + 1)):
            raise SystemExit("build: unexpected ids")
        operations = n
    else:
        handle = engine.open(folder)
        if args.workload == "get":
            wanted = pairs(n, min(OPERATIONS, n * len(ATTRIBUTES)), args.seed)
            start = time.perf_counter()
            got = engine.get(handle, wanted)
            seconds = time.perf_counter() - start
            engine.close(handle)
            if got != [value_of(i, a) for i, a in wanted]:
                raise SystemExit("get: wrong values")
            operations = len(wanted)
        elif args.workload == "scan":
            start = time.perf_counter()
            count, check = engine.scan(handle)
            seconds = time.perf_counter() - start
            engine.close(handle)
            expected = sum(value_of(i, a)[0] for i in range(1, n + 1) for a in ATTRIBUTES)
            if count != n * len(ATTRIBUTES) or check != expected:
                raise SystemExit("scan: wrong values")
            operations = n
        elif args.workload == "update":
            wanted = pairs(n, min(OPERATIONS, n * len(ATTRIBUTES)), args.seed)
            changes = [(i, a, value_of(i, a, 1)) for i, a in wanted]
            start = time.perf_counter()
            engine.update(handle, changes)
            seconds = time.perf_counter() - start
            operations = len(changes)
            # Checked afterwards, out of the timing: the last value written.
            final = {(i, a): v for i, a, v in changes}
            handle = engine.open(folder)
            sample = sorted(final)[:2000]
            if engine.get(handle, sample) != [final[k] for k in sample]:
                raise SystemExit("update: wrong values")
            engine.close(handle)
        else:
            ids = list(range(1, n + 1, 2))
            start = time.perf_counter()
            engine.remove(handle, ids)
            seconds = time.perf_counter() - start
            operations = len(ids)
            handle = engine.open(folder)
            count, _ = engine.scan(handle)
            engine.close(handle)
            if count != (n - len(ids)) * len(ATTRIBUTES):
                raise SystemExit("remove: %d values left" % count)
    print(json.dumps({"seconds": seconds, "operations": operations}))


# -- The driver ---------------------------------------------------------------

def run_worker(script, package, engine, workload, n, folder, seed):
    env = dict(os.environ)
    if engine == "xferdb ctypes":
        env["XFERDB_IMPLEMENTATION"] = "ctypes"
    else:
        env.pop("XFERDB_IMPLEMENTATION", None)
    done = subprocess.run(
        [sys.executable, script, "--worker", "--engine", engine, "--workload", workload,
         "--n", str(n), "--folder", folder, "--package", package, "--seed", str(seed)],
        env=env, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise SystemExit("%s %s N=%d failed:\n%s%s" % (engine, workload, n, done.stdout,
                                                        done.stderr))
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return 1e6 * result["seconds"] / result["operations"]


def copy_store(source, target):
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(source, target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--package", required=True)
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scratch", default="/dev/shm" if os.path.isdir("/dev/shm")
                        else tempfile.gettempdir())
    parser.add_argument("--out")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--workloads", default=",".join(WORKLOADS))
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--engine", help=argparse.SUPPRESS)
    parser.add_argument("--workload", help=argparse.SUPPRESS)
    parser.add_argument("--n", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    parser.add_argument("--seed", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return
    args.package = os.path.abspath(args.package)
    script = os.path.abspath(__file__)
    engines = args.engines.split(",")
    workloads = args.workloads.split(",")
    sizes = [int(size) for size in args.sizes.split(",")]
    top = tempfile.mkdtemp(prefix="xferdb-pybench-", dir=args.scratch)
    # times[(engine, workload, n)] = [µs per operation, one per round]
    times = {}
    try:
        for n in sizes:
            for round_number in range(args.rounds):
                # The engines take turns; the order turns each round.
                shift = round_number % len(engines)
                order = engines[shift:] + engines[:shift]
                for engine in order:
                    built = os.path.join(top, "built-" + engine.replace(" ", "-"))
                    work = os.path.join(top, "work")
                    for workload in workloads:
                        if workload == "build":
                            shutil.rmtree(built, ignore_errors=True)
                            os.makedirs(built)
                            folder = built
                        else:
                            if not os.path.isdir(built):
                                shutil.rmtree(built, ignore_errors=True)
                                os.makedirs(built)
                                run_worker(script, args.package, engine, "build", n, built, 0)
                            copy_store(built, work)
                            folder = work
                        us = run_worker(script, args.package, engine, workload, n, folder,
                                        round_number + 1)
                        times.setdefault((engine, workload, n), []).append(us)
                    print("N=%d round %d: %s done" % (n, round_number + 1, engine),
                          file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    report = table(times, engines, workloads, sizes, args.rounds)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report)
    sys.stdout.write(report)


def ratio(times, first, second, key_rest):
    a = times.get((first,) + key_rest)
    b = times.get((second,) + key_rest)
    if not a or not b:
        return None
    return statistics.median(x / y for x, y in zip(a, b))


def table(times, engines, workloads, sizes, rounds):
    lines = []
    header = ["workload", "N"] + ["%s µs" % engine for engine in engines]
    ratios = [(a, b) for a in ("xferdb", "xferdb one-call") for b in ("sqlite3", "py-lmdb")
              if a in engines and b in engines]
    header += ["%s / %s" % pair for pair in ratios]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for workload in workloads:
        for n in sizes:
            row = [workload, "{:,}".format(n)]
            for engine in engines:
                row.append("%.2f" % statistics.median(times[(engine, workload, n)]))
            for first, second in ratios:
                value = ratio(times, first, second, (workload, n))
                row.append("%.2f" % value if value is not None else "")
            lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append("µs per operation, medians of %d rounds (build, scan, remove: per object; "
                 "get, update: per value); each ratio is the median of the ratios of the same "
                 "round. Python %s, sqlite3 %s." % (rounds, sys.version.split()[0],
                                                    __import__("sqlite3").sqlite_version))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
