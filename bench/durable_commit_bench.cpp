// SPDX-License-Identifier: MIT
// The durable commit of xferdb, LMDB and SQLite side by side, on a real disk.
//
// Each engine commits as it does by default, so that what it returns is on
// the disk: xferdb's ODB_close (which syncs), LMDB's mdb_txn_commit without
// MDB_NOSYNC, SQLite's COMMIT with synchronous=FULL and its default rollback
// journal. Two workloads, one transaction each:
//   build   a new database of N objects of K attributes of S bytes, committed
//   update  on a database of N objects (made beforehand, untimed): open, 100
//           values rewritten at the same size, commit, close
// A round times one session per engine, the engines in turn (A/B/C
// alternating); the medians of the rounds are printed as a Markdown table.
//
//   xferdb_durable_bench --dir DIR [--engines xferdb,lmdb,sqlite]
//                        [--workloads build,update] [--rounds R] [--objects N]
//
// DIR must not be a memory file system (tmpfs, ramfs): a sync there costs
// nothing. The syncs a commit makes are counted from outside, by running the
// program under `strace -f -c` for one engine and workload at a time
// (scripts/run-bench.sh --durable does that): the databases of the update
// workload are made without syncs, so every sync the trace sees belongs to a
// timed session, one commit each.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "xferdb/xferdb.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kType = 1;
constexpr uint32_t kUpdates = 100;
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "xferdb_durable_bench: %s\n", what.c_str());
  std::exit(1);
}

struct plan {
  uint32_t n = 10000;
  uint32_t k = 4;
  uint32_t s = 32;
};

// The value of attribute a of object i, version v.
void make_value(uint32_t i, uint32_t a, uint32_t v, uint32_t size, uint8_t* out) {
  uint32_t x = (i * 2654435761u) ^ (a * 40503u) ^ (v * 977u) ^ 0x9E3779B9u;
  for (uint32_t b = 0; b < size; ++b) {
    x = x * 1103515245u + 12345u;
    out[b] = static_cast<uint8_t>(x >> 24);
  }
}

// The objects and attributes that the update workload rewrites, the same for
// every engine and round.
std::vector<std::pair<uint32_t, uint32_t>> update_targets(const plan& p) {
  std::mt19937 random(42);
  std::vector<std::pair<uint32_t, uint32_t>> targets;
  for (uint32_t u = 0; u < kUpdates; ++u) {
    targets.emplace_back(1 + random() % p.n, 1 + random() % p.k);
  }
  return targets;
}

class engine {
 public:
  virtual ~engine() = default;
  virtual const char* name() const = 0;
  virtual std::vector<std::string> files(const std::string& path) const { return {path}; }
  // A new database of the plan's objects; durable or not.
  virtual void build(const std::string& path, const plan& p, bool durable) = 0;
  // Open, rewrite the targets' values, commit durably, close.
  virtual void update(const std::string& path, const plan& p, uint32_t version) = 0;
};

// --- xferdb ---------------------------------------------------------------------

void odb_check(uint32_t code, const char* call) {
  if (code != ODB_OK) {
    char text[64];
    std::snprintf(text, sizeof text, "%s returned 0x%08" PRIX32, call, code);
    fail(text);
  }
}

class xferdb_engine final : public engine {
 public:
  const char* name() const override { return "xferdb"; }
  void build(const std::string& path, const plan& p, bool durable) override {
    odb_database* db = nullptr;
    int32_t level = 0;
    const uint32_t flags = ODB_INIT_CREATE | (durable ? 0u : ODB_INIT_NO_SYNC);
    odb_check(ODB_init(flags, path.c_str(), &level, &db, 0), "ODB_init");
    std::vector<uint8_t> value(p.s);
    for (uint32_t i = 1; i <= p.n; ++i) {
      odb_object_ctx* ctx = nullptr;
      odb_check(ODB_obj_import(db, kType, i, &ctx), "ODB_obj_import");
      for (uint32_t a = 1; a <= p.k; ++a) {
        make_value(i, a, 0, p.s, value.data());
        odb_check(ODB_obj_set_attribute(ctx, a, 0, value.data(), p.s), "ODB_obj_set_attribute");
      }
      odb_check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    }
    odb_check(ODB_close(db), "ODB_close");
  }
  void update(const std::string& path, const plan& p, uint32_t version) override {
    odb_database* db = nullptr;
    int32_t level = 0;
    odb_check(ODB_init(0, path.c_str(), &level, &db, 0), "ODB_init");
    std::vector<uint8_t> value(p.s);
    for (const auto& [i, a] : update_targets(p)) {
      odb_object_ctx* ctx = nullptr;
      odb_check(ODB_obj_create_ctx(db, kType, i, 0, &ctx), "ODB_obj_create_ctx");
      make_value(i, a, version, p.s, value.data());
      odb_check(ODB_obj_set_attribute(ctx, a, 0, value.data(), p.s), "ODB_obj_set_attribute");
      odb_check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    }
    odb_check(ODB_close(db), "ODB_close");  // the commit
  }
};

// --- LMDB -------------------------------------------------------------------------

void mdb_check(int rc, const char* call) {
  if (rc != MDB_SUCCESS) fail(std::string(call) + ": " + mdb_strerror(rc));
}

// Keys of 12 bytes, big-endian (type, id, attribute), as the side-by-side
// benchmark stores them.
void lmdb_key(uint32_t id, uint32_t a, uint8_t out[12]) {
  const uint32_t parts[3] = {kType, id, a};
  for (int p = 0; p < 3; ++p) {
    for (int b = 0; b < 4; ++b) out[p * 4 + b] = static_cast<uint8_t>(parts[p] >> (24 - 8 * b));
  }
}

class lmdb_engine final : public engine {
 public:
  const char* name() const override { return "LMDB"; }
  std::vector<std::string> files(const std::string& path) const override {
    return {path, path + "-lock"};
  }
  void build(const std::string& path, const plan& p, bool durable) override {
    MDB_env* env = open(path, p, durable);
    MDB_dbi dbi;
    MDB_txn* txn = begin(env, dbi);
    std::vector<uint8_t> value(p.s);
    uint8_t key[12];
    for (uint32_t i = 1; i <= p.n; ++i) {
      lmdb_key(i, 0xFFFFFFFFu, key);
      put(txn, dbi, key, nullptr, 0);
      for (uint32_t a = 1; a <= p.k; ++a) {
        make_value(i, a, 0, p.s, value.data());
        lmdb_key(i, a, key);
        put(txn, dbi, key, value.data(), p.s);
      }
    }
    mdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
    mdb_env_close(env);
  }
  void update(const std::string& path, const plan& p, uint32_t version) override {
    MDB_env* env = open(path, p, true);
    MDB_dbi dbi;
    MDB_txn* txn = begin(env, dbi);
    std::vector<uint8_t> value(p.s);
    uint8_t key[12];
    for (const auto& [i, a] : update_targets(p)) {
      make_value(i, a, version, p.s, value.data());
      lmdb_key(i, a, key);
      put(txn, dbi, key, value.data(), p.s);
    }
    mdb_check(mdb_txn_commit(txn), "mdb_txn_commit");  // the commit
    mdb_env_close(env);
  }

 private:
  static MDB_env* open(const std::string& path, const plan& p, bool durable) {
    MDB_env* env = nullptr;
    mdb_check(mdb_env_create(&env), "mdb_env_create");
    const size_t map = size_t(p.n) * (p.k + 1) * (2 * p.s + 160) * 3 + (size_t(64) << 20);
    mdb_check(mdb_env_set_mapsize(env, map), "mdb_env_set_mapsize");
    mdb_check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | (durable ? 0u : MDB_NOSYNC), 0644),
              "mdb_env_open");
    return env;
  }
  // A write transaction on the one database.
  static MDB_txn* begin(MDB_env* env, MDB_dbi& dbi) {
    MDB_txn* txn = nullptr;
    mdb_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    mdb_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    return txn;
  }
  static void put(MDB_txn* txn, MDB_dbi dbi, uint8_t key[12], const uint8_t* data, uint32_t size) {
    MDB_val k{12, key};
    MDB_val v{size, const_cast<uint8_t*>(data)};
    mdb_check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
  }
};

// --- SQLite -----------------------------------------------------------------------

class sqlite_engine final : public engine {
 public:
  const char* name() const override { return "SQLite"; }
  std::vector<std::string> files(const std::string& path) const override {
    return {path, path + "-journal"};
  }
  void build(const std::string& path, const plan& p, bool durable) override {
    sqlite3* db = open(path, durable);
    exec(db,
         "CREATE TABLE records(type INTEGER NOT NULL, id INTEGER NOT NULL, attribute INTEGER "
         "NOT NULL, value BLOB NOT NULL, PRIMARY KEY(type, id, attribute)) WITHOUT ROWID");
    exec(db, "BEGIN");
    sqlite3_stmt* insert = prepare(
        db, "INSERT INTO records(type, id, attribute, value) VALUES(?1, ?2, ?3, ?4)");
    std::vector<uint8_t> value(p.s);
    for (uint32_t i = 1; i <= p.n; ++i) {
      bind_step(db, insert, i, 0xFFFFFFFFu, nullptr, 0);
      for (uint32_t a = 1; a <= p.k; ++a) {
        make_value(i, a, 0, p.s, value.data());
        bind_step(db, insert, i, a, value.data(), p.s);
      }
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
    sqlite3_close(db);
  }
  void update(const std::string& path, const plan& p, uint32_t version) override {
    sqlite3* db = open(path, true);
    exec(db, "BEGIN");
    sqlite3_stmt* update =
        prepare(db, "UPDATE records SET value=?4 WHERE type=?1 AND id=?2 AND attribute=?3");
    std::vector<uint8_t> value(p.s);
    for (const auto& [i, a] : update_targets(p)) {
      make_value(i, a, version, p.s, value.data());
      bind_step(db, update, i, a, value.data(), p.s);
    }
    sqlite3_finalize(update);
    exec(db, "COMMIT");  // the commit
    sqlite3_close(db);
  }

 private:
  static sqlite3* open(const std::string& path, bool durable) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      fail("sqlite3_open_v2 " + path);
    }
    exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    return db;
  }
  static void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      fail(std::string(sql) + ": " + (error ? error : "?"));
    }
  }
  static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(std::string("prepare ") + sql);
    return s;
  }
  static void bind_step(sqlite3* db, sqlite3_stmt* s, uint32_t id, uint32_t a, const uint8_t* data,
                        uint32_t size) {
    sqlite3_bind_int64(s, 1, kType);
    sqlite3_bind_int64(s, 2, id);
    sqlite3_bind_int64(s, 3, a);
    sqlite3_bind_blob(s, 4, size > 0 ? data : reinterpret_cast<const uint8_t*>(""),
                      static_cast<int>(size), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) fail(std::string("step: ") + sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
};

// --- Driver -----------------------------------------------------------------------

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) parts.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

void remove_files(const engine& e, const std::string& path) {
  for (const std::string& f : e.files(path)) {
    std::error_code ec;
    fs::remove(f, ec);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> engine_names{"xferdb", "lmdb", "sqlite"};
  std::vector<std::string> workloads{"build", "update"};
  int rounds = 7;
  plan p;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--dir") {
      dir = value();
    } else if (arg == "--engines") {
      engine_names = split(value());
    } else if (arg == "--workloads") {
      workloads = split(value());
    } else if (arg == "--rounds") {
      rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--objects") {
      p.n = static_cast<uint32_t>(std::max(1, std::atoi(value().c_str())));
    } else {
      fail("unknown argument '" + arg + "' (see the head of bench/durable_commit_bench.cpp)");
    }
  }
  if (dir.empty()) fail("--dir DIR is required: a folder on a real disk");
  fs::create_directories(dir);
  struct statfs info {};
  if (statfs(dir.c_str(), &info) != 0) fail("cannot stat the file system of " + dir);
  if (info.f_type == kTmpfsMagic || info.f_type == kRamfsMagic) {
    fail(dir + " is in memory (tmpfs or ramfs): a sync costs nothing there");
  }

  xferdb_engine xferdb;
  lmdb_engine lmdb;
  sqlite_engine sqlite;
  std::vector<engine*> engines;
  for (const std::string& name : engine_names) {
    if (name == "xferdb") {
      engines.push_back(&xferdb);
    } else if (name == "lmdb") {
      engines.push_back(&lmdb);
    } else if (name == "sqlite") {
      engines.push_back(&sqlite);
    } else {
      fail("unknown engine '" + name + "'");
    }
  }

  std::printf("| Workload | Engine | Median ms per commit | Min | Max |\n| --- | --- | ---: | ---: | ---: |\n");
  for (const std::string& w : workloads) {
    if (w != "build" && w != "update") fail("unknown workload '" + w + "'");
    std::vector<std::vector<double>> times(engines.size());
    std::vector<std::string> paths;
    for (engine* e : engines) {
      paths.push_back(dir + "/durable-" + e->name() + ".db");
      if (w == "update") {
        remove_files(*e, paths.back());
        e->build(paths.back(), p, false);  // without syncs: untimed, uncounted
      }
    }
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t n = 0; n < engines.size(); ++n) {
        // The engines take turns, in another order each round.
        const std::size_t at = (n + static_cast<std::size_t>(r)) % engines.size();
        engine* e = engines[at];
        if (w == "build") remove_files(*e, paths[at]);
        const auto start = std::chrono::steady_clock::now();
        if (w == "build") {
          e->build(paths[at], p, true);
        } else {
          e->update(paths[at], p, static_cast<uint32_t>(r + 1));
        }
        times[at].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
    }
    for (std::size_t n = 0; n < engines.size(); ++n) {
      const auto [lo, hi] = std::minmax_element(times[n].begin(), times[n].end());
      const std::string label = w == "build"
                                    ? "build of " + std::to_string(p.n) + " objects, one commit"
                                    : "100 updates of " + std::to_string(p.n) + ", one commit";
      std::printf("| %s | %s | %.2f | %.2f | %.2f |\n", label.c_str(), engines[n]->name(),
                  median(times[n]), *lo, *hi);
      remove_files(*engines[n], paths[n]);
    }
  }
  return 0;
}
