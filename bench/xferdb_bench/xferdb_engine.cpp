// SPDX-License-Identifier: MIT
// xferdb through its public C interface (xferdb/xferdb.h) alone: an object
// context per object read or changed, the enumeration for the walk and the
// scan.
#include <cinttypes>

#include "bench/xferdb_bench/engine.h"
#include "xferdb/result_names.h"
#include "xferdb/xferdb.h"

namespace xferdb_bench {
namespace {

const char* code_name(uint32_t code) {
  // A code without a name gets a fixed text, since check() passes the result to a %s format.
  const char* name = odb::odb_result_name(code);
  return name != nullptr ? name : "an unknown code";
}

void check(uint32_t code, const char* call) {
  if (code != ODB_OK) fail("%s returned %s (0x%08" PRIX32 ")", call, code_name(code), code);
}

// The database handle is the only state kept between calls. Object contexts are opened and closed
// within a method, so none is meant to outlive it. begin() and commit() are not overridden here,
// so the workloads' calls to them go to the base class.
class xferdb_engine final : public engine {
 public:
  void build(const std::string& path, const data_plan& plan, const value_maker& values) override {
    int32_t level = 0;
    // Without the sync of the close, as LMDB runs with MDB_NOSYNC and SQLite with
    // synchronous=OFF here (the durable commit: bench/durable_commit_bench.cpp).
    check(ODB_init(ODB_INIT_CREATE | ODB_INIT_NO_SYNC, path.c_str(), &level, &db_, 0),
          "ODB_init(CREATE)");
    std::vector<uint8_t> value(2 * plan.s);
    for (uint32_t i = 0; i < plan.n; ++i) {
      uint32_t id = 0;
      odb_object_ctx* ctx = nullptr;
      check(ODB_obj_new(db_, kType, &id, &ctx), "ODB_obj_new");
      // The workloads address object index i as id i + 1, so the library has to hand out 1, 2, 3
      // and so on in the order of creation.
      if (id != i + 1) fail("ODB_obj_new gave the id %" PRIu32 ", expected %" PRIu32, id, i + 1);
      for (uint32_t a = 1; a <= plan.k; ++a) {
        values.make(plan.first_code(i, a), plan.s, value.data());
        check(ODB_obj_set_attribute(ctx, a, 0, value.data(), plan.s), "ODB_obj_set_attribute");
      }
      check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    }
    // build() closes the database itself, so time_build() includes the cost of the close.
    close();
  }

  void open(const std::string& path, const data_plan&) override {
    int32_t level = 0;
    check(ODB_init(ODB_INIT_NO_SYNC, path.c_str(), &level, &db_, 0), "ODB_init");
  }
  void close() override {
    odb_database* db = db_;
    // The member is cleared before the call, so it no longer holds the handle even when the close
    // reports an error.
    db_ = nullptr;
    check(ODB_close(db), "ODB_close");
  }

  void walk(std::vector<uint32_t>& ids) override {
    // A null cursor starts the enumeration, and the library moves it on through its address.
    // ODB_E_NO_MORE is the normal end; another code that stops the loop is reported.
    void* cursor = nullptr;
    uint32_t id = 0;
    uint32_t code;
    while ((code = ODB_obj_enum(db_, &cursor, kType, &id)) == ODB_OK) ids.push_back(id);
    if (code != ODB_E_NO_MORE) check(code, "ODB_obj_enum");
  }

  bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
           uint32_t* size) override {
    odb_object_ctx* ctx = nullptr;
    uint32_t code = ODB_obj_create_ctx(db_, kType, id, 0, &ctx);
    // A missing object is an ordinary answer, which verify() relies on after a removal; other
    // errors go to check().
    if (code == ODB_E_OBJECT_NOT_FOUND) return false;
    check(code, "ODB_obj_create_ctx");
    *size = cap;
    code = ODB_obj_get_attribute(ctx, attribute, 0, buffer, size);
    // The context is closed before the result of the read is looked at, so a missing attribute
    // does not leave it open. On entry size holds the capacity, and after the read the value's
    // size.
    check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    if (code == ODB_E_ATTRIBUTE_NOT_FOUND) return false;
    check(code, "ODB_obj_get_attribute");
    return true;
  }

  void scan(scan_sink& sink) override {
    uint8_t buffer[4096];
    void* cursor = nullptr;
    uint32_t id = 0;
    uint32_t code;
    while ((code = ODB_obj_enum(db_, &cursor, kType, &id)) == ODB_OK) {
      odb_object_ctx* ctx = nullptr;
      check(ODB_obj_create_ctx(db_, kType, id, 0, &ctx), "ODB_obj_create_ctx");
      uint32_t attribute = 0;
      uint32_t data_size = 0;
      // The inner loop shares code with the outer one. It normally leaves ODB_E_NO_MORE there,
      // which does no harm because the outer condition assigns it again before testing it.
      while ((code = ODB_obj_attribute_enum(ctx, &attribute, &data_size)) == ODB_OK) {
        uint32_t size = sizeof buffer;
        check(ODB_obj_get_attribute(ctx, attribute, 0, buffer, &size), "ODB_obj_get_attribute");
        sink.add(buffer, size);
      }
      if (code != ODB_E_NO_MORE) check(code, "ODB_obj_attribute_enum");
      check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    }
    if (code != ODB_E_NO_MORE) check(code, "ODB_obj_enum");
  }

  void put(uint32_t id, uint32_t attribute, const uint8_t* data, uint32_t size) override {
    odb_object_ctx* ctx = nullptr;
    check(ODB_obj_create_ctx(db_, kType, id, 0, &ctx), "ODB_obj_create_ctx");
    uint32_t code = ODB_obj_set_attribute(ctx, attribute, 0, data, size);
    // Closed first and checked afterwards, so a refused write still releases the context.
    check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    check(code, "ODB_obj_set_attribute");
  }

  void remove(uint32_t id) override {
    odb_object_ctx* ctx = nullptr;
    check(ODB_obj_create_ctx(db_, kType, id, 0, &ctx), "ODB_obj_create_ctx");
    uint32_t code = ODB_obj_remove(ctx);
    // Removing the object does not release its context, so the close follows whatever the removal
    // returned.
    check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    check(code, "ODB_obj_remove");
  }

 private:
  odb_database* db_ = nullptr;
};

}  // namespace

std::unique_ptr<engine> make_xferdb_engine() { return std::make_unique<xferdb_engine>(); }

// Makes the file's own check, with its named result codes, available to other parts of the
// benchmark.
void check_xferdb(uint32_t code, const char* call) { check(code, call); }

}  // namespace xferdb_bench
