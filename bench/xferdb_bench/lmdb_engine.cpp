// SPDX-License-Identifier: MIT
// LMDB: one database, 12-byte big-endian keys (type, id, attribute) so that
// the records of an object and the objects of a type sort together;
// MDB_NOSYNC; one transaction per workload.
#include <lmdb.h>

#include <cerrno>
#include <cstring>

#include "bench/xferdb_bench/engine.h"

namespace xferdb_bench {
namespace {

// An instance moves through a fixed cycle: open() sets env_ and dbi_, begin() sets txn_, the
// record methods work inside that transaction, and commit() and close() undo the two steps.
// build() runs the whole cycle itself and leaves the object closed, ready for another open().
// Since walk, get, scan, put and remove all use txn_, each needs a begin() first, with write
// access for put and remove.
class lmdb_engine final : public engine {
 public:
  ~lmdb_engine() override {
    // LMDB wants transactions finished before their environment is closed. After a completed cycle
    // both pointers are null and nothing happens here.
    if (txn_) mdb_txn_abort(txn_);
    if (env_) mdb_env_close(env_);
  }

  std::vector<std::string> files(const std::string& path) const override {
    return {path, path + "-lock"};
  }

  void build(const std::string& path, const data_plan& plan, const value_maker& values) override {
    open(path, plan);
    begin(access::write);
    for_each_record(plan, values,
                    [&](uint32_t id, uint32_t attribute, const uint8_t* data, uint32_t size) {
                      put(id, attribute, data, size);
                    });
    commit();
    close();
  }

  void open(const std::string& path, const data_plan& plan) override {
    check(mdb_env_create(&env_), "mdb_env_create");
    // The map only reserves address space; the file grows as pages are used.
    size_t map = size_t(plan.records()) * (2 * plan.s + 160) * 3 + (size_t(256) << 20);
    // With S = 32 the map allows (64 + 160) * 3 = 672 bytes per record plus 256 MiB. The factor 2
    // * S covers values doubled by the resize churn; a put that outgrows the map would fail with
    // MDB_MAP_FULL.
    check(mdb_env_set_mapsize(env_, map), "mdb_env_set_mapsize");
    // MDB_NOSUBDIR makes path the data file itself, with the lock file beside it as path +
    // "-lock", the two names that files() returns.
    check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644), "mdb_env_open");
    MDB_txn* txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    // The null name selects the environment's main database. Committing, not aborting, is what
    // lets later transactions use the handle.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void close() override {
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
    mdb_env_close(env_);
    env_ = nullptr;
  }

  void begin(access mode) override {
    check(mdb_txn_begin(env_, nullptr, mode == access::write ? 0 : MDB_RDONLY, &txn_),
          "mdb_txn_begin");
  }
  void commit() override {
    MDB_txn* txn = txn_;
    // Cleared before the commit, because mdb_txn_commit frees the transaction even when it fails;
    // the destructor would otherwise abort a freed one.
    txn_ = nullptr;
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void walk(std::vector<uint32_t>& ids) override {
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn_, dbi_, &cursor), "mdb_cursor_open");
    uint8_t start[12];
    encode(start, 0, 0);
    MDB_val key{sizeof start, start};
    MDB_val data;
    int rc = mdb_cursor_get(cursor, &key, &data, MDB_SET_RANGE);
    // The length test comes first, as be32 reads up to byte 12. A key of another type ends the
    // loop with rc still 0.
    while (rc == 0 && key.mv_size == 12 && be32(key, 0) == kType) {
      if (be32(key, 8) == kObjectRecord) ids.push_back(be32(key, 4));
      rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT);
    }
    // Closed before rc is checked, so that a failing check does not leave the cursor open.
    mdb_cursor_close(cursor);
    if (rc != 0 && rc != MDB_NOTFOUND) check(rc, "mdb_cursor_get");
  }

  bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
           uint32_t* size) override {
    uint8_t k[12];
    encode(k, id, attribute);
    MDB_val key{sizeof k, k};
    MDB_val data;
    int rc = mdb_get(txn_, dbi_, &key, &data);
    if (rc == MDB_NOTFOUND) return false;
    check(rc, "mdb_get");
    // LMDB returns a pointer into its map that is valid only for the transaction, hence the copy.
    // At most cap bytes are copied, but *size gets the full stored length.
    std::memcpy(buffer, data.mv_data, std::min<size_t>(data.mv_size, cap));
    *size = static_cast<uint32_t>(data.mv_size);
    return true;
  }

  void scan(scan_sink& sink) override {
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn_, dbi_, &cursor), "mdb_cursor_open");
    uint8_t start[12];
    encode(start, 0, 0);
    MDB_val key{sizeof start, start};
    MDB_val data;
    uint8_t buffer[4096];
    int rc = mdb_cursor_get(cursor, &key, &data, MDB_SET_RANGE);
    while (rc == 0 && key.mv_size == 12 && be32(key, 0) == kType) {
      if (be32(key, 8) != kObjectRecord) {
        std::memcpy(buffer, data.mv_data, std::min<size_t>(data.mv_size, sizeof buffer));
        sink.add(buffer, static_cast<uint32_t>(data.mv_size));
      }
      rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    if (rc != 0 && rc != MDB_NOTFOUND) check(rc, "mdb_cursor_get");
  }

  void put(uint32_t id, uint32_t attribute, const uint8_t* data, uint32_t size) override {
    uint8_t k[12];
    encode(k, id, attribute);
    MDB_val key{sizeof k, k};
    // The cast only satisfies MDB_val; mdb_put reads the bytes. With flags 0 an existing key is
    // overwritten, so updates and resizes take the same path as inserts.
    MDB_val value{size, const_cast<uint8_t*>(data)};
    check(mdb_put(txn_, dbi_, &key, &value, 0), "mdb_put");
  }

  // Deletes every record of the object: the keys from (type, id, 0) on that
  // still carry the object's type and id.
  void remove(uint32_t id) override {
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn_, dbi_, &cursor), "mdb_cursor_open");
    uint8_t start[12];
    encode(start, id, 0);
    MDB_val key{sizeof start, start};
    MDB_val data;
    int rc = mdb_cursor_get(cursor, &key, &data, MDB_SET_RANGE);
    while (rc == 0 && key.mv_size == 12 && be32(key, 0) == kType && be32(key, 4) == id) {
      check(mdb_cursor_del(cursor, 0), "mdb_cursor_del");
      // After a delete the cursor's place is taken by the following item, so the current item is
      // read instead of stepping on.
      rc = mdb_cursor_get(cursor, &key, &data, MDB_GET_CURRENT);
      if (rc == EINVAL || rc == MDB_NOTFOUND) {
        // The cursor stood on the last item of a page or of the tree: seek.
        key = MDB_val{sizeof start, start};
        // The deleted keys are gone, so the same seek lands on the object's next remaining record,
        // or past the object.
        rc = mdb_cursor_get(cursor, &key, &data, MDB_SET_RANGE);
      }
    }
    mdb_cursor_close(cursor);
    if (rc != 0 && rc != MDB_NOTFOUND) check(rc, "mdb_cursor_get");
  }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) fail("%s: %s", what, mdb_strerror(rc));
  }
  // LMDB compares keys bytewise, so the high byte goes first: id 255 is 00 00 00 FF and sorts
  // before 256, 00 00 01 00.
  static void encode(uint8_t* k, uint32_t id, uint32_t attribute) {
    uint32_t parts[3] = {kType, id, attribute};
    for (int p = 0; p < 3; ++p)
      for (int b = 0; b < 4; ++b) k[4 * p + b] = static_cast<uint8_t>(parts[p] >> (24 - 8 * b));
  }
  static uint32_t be32(const MDB_val& key, int at) {
    const uint8_t* p = static_cast<const uint8_t*>(key.mv_data) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }

  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace

std::unique_ptr<engine> make_lmdb_engine() { return std::make_unique<lmdb_engine>(); }

std::string lmdb_version() { return MDB_VERSION_STRING; }

}  // namespace xferdb_bench
