// SPDX-License-Identifier: MIT
// SQLite: one table keyed by (type, id, attribute), WITHOUT ROWID, journal and
// sync off, prepared statements, one transaction per workload.
#include <sqlite3.h>

#include <cstring>

#include "bench/xferdb_bench/engine.h"

namespace xferdb_bench {
namespace {

// A connection lasts from connect() to close(). connect() opens the file and prepares six
// statements, the other methods bind, step and reset them, and close() finalizes them and sets the
// pointers to null. A statement must be reset after use, because SQLite refuses new bindings on
// one that has been stepped and not reset.
class sqlite_engine final : public engine {
 public:
  ~sqlite_engine() override {
    // close() leaves db_ null, so the destructor acts only on a connection that is still open.
    if (db_) close();
  }

  void build(const std::string& path, const data_plan& plan, const value_maker& values) override {
    connect(path, true);
    // One transaction spans the inserts; outside one, SQLite would commit after each statement.
    begin(access::write);
    for_each_record(plan, values,
                    [&](uint32_t id, uint32_t attribute, const uint8_t* data, uint32_t size) {
                      insert(id, attribute, data, size);
                    });
    commit();
    close();
  }

  void open(const std::string& path, const data_plan&) override { connect(path, false); }

  void close() override {
    // The statements go before the connection, since sqlite3_close returns SQLITE_BUSY while a
    // prepared statement is left. Finalizing a null pointer does nothing.
    for (sqlite3_stmt* s : {insert_, select_, update_, delete_, walk_, scan_}) sqlite3_finalize(s);
    insert_ = select_ = update_ = delete_ = walk_ = scan_ = nullptr;
    int rc = sqlite3_close(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) fail("sqlite3_close: %d", rc);
  }

  // The access mode is ignored: a plain BEGIN is deferred, so SQLite takes its read or write lock
  // at the first statement that needs one.
  void begin(access) override { exec("BEGIN"); }
  void commit() override { exec("COMMIT"); }

  void walk(std::vector<uint32_t>& ids) override {
    sqlite3_bind_int64(walk_, 1, kType);
    // An object is listed through its row whose attribute is kObjectRecord, which gives one id per
    // object however many values it has.
    sqlite3_bind_int64(walk_, 2, kObjectRecord);
    int rc;
    while ((rc = sqlite3_step(walk_)) == SQLITE_ROW)
      ids.push_back(static_cast<uint32_t>(sqlite3_column_int64(walk_, 0)));
    if (rc != SQLITE_DONE) fail("walk: %s", sqlite3_errmsg(db_));
    sqlite3_reset(walk_);
  }

  bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
           uint32_t* size) override {
    sqlite3_bind_int64(select_, 1, kType);
    sqlite3_bind_int64(select_, 2, id);
    sqlite3_bind_int64(select_, 3, attribute);
    int rc = sqlite3_step(select_);
    // The three bound columns are the whole primary key, so one step finds the single row or
    // reports SQLITE_DONE.
    bool found = rc == SQLITE_ROW;
    if (found) {
      const void* data = sqlite3_column_blob(select_, 0);
      uint32_t bytes = static_cast<uint32_t>(sqlite3_column_bytes(select_, 0));
      // The copy is cut at cap while the caller gets the full length. It must come before the
      // reset, which ends the life of the column's pointer.
      std::memcpy(buffer, data, std::min(bytes, cap));
      *size = bytes;
    } else if (rc != SQLITE_DONE) {
      fail("select: %s", sqlite3_errmsg(db_));
    }
    sqlite3_reset(select_);
    return found;
  }

  void scan(scan_sink& sink) override {
    sqlite3_bind_int64(scan_, 1, kType);
    int rc;
    uint8_t buffer[4096];
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      // The rows that stand for the objects themselves are passed over, so the sink counts
      // attribute values alone.
      if (static_cast<uint32_t>(sqlite3_column_int64(scan_, 0)) == kObjectRecord) continue;
      const void* data = sqlite3_column_blob(scan_, 1);
      uint32_t bytes = static_cast<uint32_t>(sqlite3_column_bytes(scan_, 1));
      std::memcpy(buffer, data, std::min<uint32_t>(bytes, sizeof buffer));
      sink.add(buffer, bytes);
    }
    if (rc != SQLITE_DONE) fail("scan: %s", sqlite3_errmsg(db_));
    sqlite3_reset(scan_);
  }

  void put(uint32_t id, uint32_t attribute, const uint8_t* data, uint32_t size) override {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must stay
    // unchanged until step_done() returns. An UPDATE that matches no row also ends in SQLITE_DONE,
    // so a missing record is not reported here.
    sqlite3_bind_blob(update_, 1, data, static_cast<int>(size), SQLITE_STATIC);
    sqlite3_bind_int64(update_, 2, kType);
    sqlite3_bind_int64(update_, 3, id);
    sqlite3_bind_int64(update_, 4, attribute);
    step_done(update_, "update");
  }

  void remove(uint32_t id) override {
    sqlite3_bind_int64(delete_, 1, kType);
    // Type and id are the leading part of the key, so one statement deletes the object's own row
    // together with its attributes.
    sqlite3_bind_int64(delete_, 2, id);
    step_done(delete_, "delete");
  }

 private:
  void connect(const std::string& path, bool create) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      fail("sqlite3_open_v2 %s: %s", path.c_str(), sqlite3_errmsg(db_));
    // Both settings belong to the connection, so build() and open() need them alike, and they are
    // made before a transaction begins.
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    if (create)
      exec("CREATE TABLE records(type INTEGER NOT NULL, id INTEGER NOT NULL, attribute INTEGER "
           "NOT NULL, value BLOB NOT NULL, PRIMARY KEY(type, id, attribute)) WITHOUT ROWID");
    // The statements are compiled against the schema, so the table has to exist by now.
    insert_ = prepare("INSERT INTO records(type, id, attribute, value) VALUES(?1, ?2, ?3, ?4)");
    select_ = prepare("SELECT value FROM records WHERE type=?1 AND id=?2 AND attribute=?3");
    update_ = prepare("UPDATE records SET value=?1 WHERE type=?2 AND id=?3 AND attribute=?4");
    delete_ = prepare("DELETE FROM records WHERE type=?1 AND id=?2");
    walk_ = prepare("SELECT id FROM records WHERE type=?1 AND attribute=?2");
    scan_ = prepare("SELECT attribute, value FROM records WHERE type=?1 ORDER BY id, attribute");
  }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      // The text is copied because SQLite's message is freed before fail() formats it.
      std::string text = error ? error : "?";
      sqlite3_free(error);
      fail("%s: %s", sql, text.c_str());
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK)
      fail("prepare %s: %s", sql, sqlite3_errmsg(db_));
    return s;
  }
  // For statements that return no rows: SQLITE_DONE is the one good result, and a row counts as a
  // failure too.
  void step_done(sqlite3_stmt* s, const char* what) {
    if (sqlite3_step(s) != SQLITE_DONE) fail("%s: %s", what, sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }
  void insert(uint32_t id, uint32_t attribute, const uint8_t* data, uint32_t size) {
    sqlite3_bind_int64(insert_, 1, kType);
    sqlite3_bind_int64(insert_, 2, id);
    sqlite3_bind_int64(insert_, 3, attribute);
    sqlite3_bind_blob(insert_, 4, data, static_cast<int>(size), SQLITE_STATIC);
    step_done(insert_, "insert");
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* walk_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

}  // namespace

std::unique_ptr<engine> make_sqlite_engine() { return std::make_unique<sqlite_engine>(); }

std::string sqlite_version() { return sqlite3_libversion(); }

}  // namespace xferdb_bench
