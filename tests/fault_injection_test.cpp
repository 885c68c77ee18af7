// SPDX-License-Identifier: MIT
// Every allocation and every stream call of a set of scenarios, failed in
// turn, and what the library promises when one fails:
//  1. The call that met the failure reports it: ODB_E_NO_MEMORY, ODB_E_READ or
//     ODB_E_WRITE (ODB_E_CREATE_FAILED for a creation), and ODB_close returns
//     ODB_E_WRITE when its flush or its close failed. No call reports success
//     for work that did not happen.
//  2. Whatever failed, the file, once closed, opens again and every record in
//     it reads whole.
//  3. After a failed call the handle answers what the file holds. Once a
//     flush has failed (buffered bytes may be lost), the handle instead
//     refuses every later write with ODB_E_WRITE, still answers reads, and
//     ODB_close returns ODB_E_WRITE.
//  4. A failed allocation returns ODB_E_NO_MEMORY and leaves no handle or
//     context, and the file and the index are what they would be had the call
//     not been made.
//
// Each scenario first runs with a plan of zero countdowns: that run counts the
// operations of each kind the scenario performs, and the reference model runs
// in step with it (same codes, outputs and file bytes). Then it runs once per
// operation with that one failing: a flush fails in three ways (nothing
// written; a few bytes written, then failure; a short write the stream
// carries on from), and a torn flush is also combined with a failing cut of
// the file. After the failing call the scenario goes on, so that the calls
// that follow show whether the handle refuses writes or carries on.
//
// The scenarios are small so that the whole sweep stays quick, also under
// Wine; XFERDB_FAULT_FULL=1 runs larger ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "xferdb/core/fault_injection.h"
#include "xferdb/index/record_index.h"
#include "xferdb/result_names.h"
#include "xferdb/store/database.h"
#include "xferdb/xferdb.h"

// The reference model, when the tree has one. It is compiled into this test
// directly as long as it is not a library of its own.
#if __has_include("model/reference_model.cpp") && !defined(XFERDB_TEST_MODEL_LINKED)
#define XFERDB_FAULT_WITH_MODEL 1
#include "model/reference_model.h"
#include "model/reference_model.cpp"
#else
#define XFERDB_FAULT_WITH_MODEL 0
#endif

using odb::odb_fault_kind;
using odb::odb_fault_plan;
using odb_test::bytes;

namespace {

constexpr unsigned kKindCount = static_cast<unsigned>(odb_fault_kind::count_);
constexpr unsigned at(odb_fault_kind kind) { return static_cast<unsigned>(kind); }
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Not a code of the library: a call the scenario did not make because what it
// needed (the handle, a context) was not there.
constexpr uint32_t kSkipped = 0xFFFFFFFEu;

// Values that the library must leave in the caller's variables on failure.
odb_database* const kNoDatabase = reinterpret_cast<odb_database*>(uintptr_t{0x0DB0DB00});
odb_object_ctx* const kNoContext = reinterpret_cast<odb_object_ctx*>(uintptr_t{0x0C7C7C00});
constexpr uint8_t kUntouched = 0xCD;

std::string code_name(uint32_t code) {
  if (code == kSkipped) return "(skipped)";
  if (const char* name = odb::odb_result_name(code)) return name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// Where two byte strings first differ, for messages.
std::string first_difference(const bytes& a, const bytes& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return "equal";
  std::ostringstream out;
  out << a.size() << " bytes against " << b.size() << ", first difference at offset " << i;
  if (i < a.size() && i < b.size()) {
    out << " (" << static_cast<unsigned>(a[i]) << " against " << static_cast<unsigned>(b[i]) << ")";
  }
  return out.str();
}

bool full_sweep() {
  const char* value = std::getenv("XFERDB_FAULT_FULL");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Deterministic bytes that differ from seed to seed.
bytes pattern(uint32_t seed, uint32_t size) {
  bytes b(size);
  uint32_t x = seed * 2654435761u + 0x9E37u;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

// Stops the seam while the harness itself calls the library, and restores it.
class plan_pause {
 public:
  plan_pause() : saved_(odb::odb_active_fault_plan) { odb::odb_active_fault_plan = nullptr; }
  ~plan_pause() { odb::odb_active_fault_plan = saved_; }
  plan_pause(const plan_pause&) = delete;
  plan_pause& operator=(const plan_pause&) = delete;

 private:
  odb_fault_plan* saved_;
};

// ---------------------------------------------------------------------------
// What a handle answers: every object of the scenario's types, in the order
// of the object walk, with every attribute the attribute walk gives and its
// value as read.

struct attribute_view {
  uint32_t id = 0;
  uint32_t size = 0;       // from the walk
  uint32_t code = 0;       // of the read
  uint32_t read_size = 0;  // the size the read reported
  bytes value;
  bool operator==(const attribute_view&) const = default;
};

struct object_view {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t context_code = 0;
  uint32_t walk_end = 0;  // the code that ended the attribute walk
  std::vector<attribute_view> attributes;
  bool operator==(const object_view&) const = default;
};

struct db_view {
  std::vector<object_view> objects;
  std::vector<uint32_t> walk_ends;  // per type, the code that ended the object walk
  bool operator==(const db_view&) const = default;
};

// No walk of these small files is anywhere near this long; a walk that does
// not end is reported rather than followed forever.
constexpr uint32_t kWalkLimit = 1u << 20;

object_view view_object(odb_database* db, uint32_t type, uint32_t id) {
  object_view o;
  o.type = type;
  o.id = id;
  odb_object_ctx* ctx = nullptr;
  o.context_code = ODB_obj_create_ctx(db, type, id, 0, &ctx);
  if (o.context_code != ODB_OK) return o;
  for (uint32_t step = 0; step < kWalkLimit; ++step) {
    attribute_view a;
    o.walk_end = ODB_obj_attribute_enum(ctx, &a.id, &a.size);
    if (o.walk_end != ODB_OK) break;
    a.value.assign(a.size, kUntouched);
    uint8_t none = 0;
    a.read_size = a.size;
    a.code = ODB_obj_get_attribute(ctx, a.id, 0, a.size == 0 ? &none : a.value.data(),
                                   &a.read_size);
    o.attributes.push_back(std::move(a));
  }
  ODB_obj_close_ctx(ctx);
  return o;
}

db_view take_view(odb_database* db, const std::vector<uint32_t>& types) {
  plan_pause pause;
  db_view v;
  for (uint32_t type : types) {
    void* cursor = nullptr;
    uint32_t code = ODB_OK;
    for (uint32_t step = 0; step < kWalkLimit; ++step) {
      uint32_t id = 0;
      code = ODB_obj_enum(db, &cursor, type, &id);
      if (code != ODB_OK) break;
      v.objects.push_back(view_object(db, type, id));
    }
    v.walk_ends.push_back(code);
  }
  return v;
}

std::string describe_object(const object_view& o) {
  std::ostringstream out;
  out << "(" << o.type << ", " << o.id << ")";
  return out.str();
}

// Empty when every walk ended with ODB_E_NO_MORE and every read succeeded
// whole; else the first thing that did not.
std::string view_errors(const db_view& v) {
  for (std::size_t t = 0; t < v.walk_ends.size(); ++t) {
    if (v.walk_ends[t] != ODB_E_NO_MORE) {
      return "an object walk ended with " + code_name(v.walk_ends[t]);
    }
  }
  for (const object_view& o : v.objects) {
    if (o.context_code != ODB_OK) {
      return "no context on listed object " + describe_object(o) + ": " + code_name(o.context_code);
    }
    if (o.walk_end != ODB_E_NO_MORE) {
      return "the attribute walk of " + describe_object(o) + " ended with " + code_name(o.walk_end);
    }
    for (const attribute_view& a : o.attributes) {
      if (a.code != ODB_OK || a.read_size != a.size) {
        return "attribute " + std::to_string(a.id) + " of " + describe_object(o) + " (size " +
               std::to_string(a.size) + ") reads as " + code_name(a.code) + " size " +
               std::to_string(a.read_size);
      }
    }
  }
  return {};
}

std::string view_difference(const db_view& actual, const db_view& expected) {
  if (actual == expected) return {};
  std::ostringstream out;
  if (actual.walk_ends != expected.walk_ends) out << "object walks end differently; ";
  const std::size_t n = std::min(actual.objects.size(), expected.objects.size());
  for (std::size_t i = 0; i < n; ++i) {
    const object_view& a = actual.objects[i];
    const object_view& e = expected.objects[i];
    if (a == e) continue;
    out << "object #" << i << " is " << describe_object(a) << ", expected " << describe_object(e);
    if (a.type == e.type && a.id == e.id) {
      const std::size_t m = std::min(a.attributes.size(), e.attributes.size());
      std::size_t j = 0;
      while (j < m && a.attributes[j] == e.attributes[j]) ++j;
      if (j < m) {
        out << "; attribute #" << j << ": " << a.attributes[j].id << " size "
            << a.attributes[j].size << " " << code_name(a.attributes[j].code) << ", expected "
            << e.attributes[j].id << " size " << e.attributes[j].size << " "
            << code_name(e.attributes[j].code)
            << (a.attributes[j].value != e.attributes[j].value ? " (values differ)" : "");
      } else {
        out << "; " << a.attributes.size() << " attributes, expected " << e.attributes.size();
      }
    }
    return out.str();
  }
  out << actual.objects.size() << " objects, expected " << expected.objects.size();
  if (actual.objects.size() > n) out << "; first extra " << describe_object(actual.objects[n]);
  if (expected.objects.size() > n) out << "; first missing " << describe_object(expected.objects[n]);
  return out.str();
}

// The header copy and offsets of an entry agree with a record of the file. A
// deleted record's key means nothing (it never matches, and a reuse rewrites
// it whole), so for a record that both call deleted it is not compared: a
// slot reuse cut short may leave the new key on disk under the deleted flag.
bool same_as_file(const odb::odb_record_entry& entry, const odb::odb_record_entry& in_file) {
  if ((entry.flags & 1) != 0 && (in_file.flags & 1) != 0) {
    odb::odb_record_entry a = entry;
    odb::odb_record_entry b = in_file;
    a.object_type = b.object_type = 0;
    a.object_id = b.object_id = 0;
    a.attribute_id = b.attribute_id = 0;
    return odb_test::same_record(a, b);
  }
  return odb_test::same_record(entry, in_file);
}

// Empty when the file holds exactly one record per index entry, in the
// reverse of list order, each as the entry describes it.
std::string index_against_file(const std::vector<odb::odb_record_entry>& index,
                               const bytes& image) {
  const odb_test::file_walk walk = odb_test::walk_records(image);
  std::ostringstream out;
  if (!walk.complete) {
    out << "the file of " << image.size() << " bytes cannot be walked to its end ("
        << walk.records.size() << " records walked)";
    return out.str();
  }
  const std::vector<odb::odb_record_entry> in_file(walk.records.rbegin(), walk.records.rend());
  const std::size_t n = std::min(index.size(), in_file.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (index[i].lost != 0 || !same_as_file(index[i], in_file[i])) {
      out << "index entry " << i << " is " << odb_test::describe(index[i])
          << (index[i].lost != 0 ? " (marked lost)" : "") << ", the file holds "
          << odb_test::describe(in_file[i]);
      return out.str();
    }
  }
  if (index.size() != in_file.size()) {
    out << "the index has " << index.size() << " entries, the file " << in_file.size()
        << " records";
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// One run of a scenario.

enum class call_class { create, open, read, write, close };

struct call_record {
  std::string what;
  call_class cls;
  uint32_t code;
  bool met_failure;
};

// The state at one point of a run: what the handle answers, and, unless the
// stream lost bytes, the file as the handle's buffered writes make it and the
// index.
struct state_capture {
  bool taken = false;
  bool has_view = false;  // the handle was open
  bool has_file = false;
  db_view view;
  bytes image;
  std::vector<odb::odb_record_entry> index;
};

struct stop_run {};

class session {
 public:
  session(std::string path, std::vector<uint32_t> types)
      : path_(std::move(path)), types_(std::move(types)) {}
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // How the run is set up.
  odb_fault_plan* plan = nullptr;  // the seam's plan while the faulted part runs
  bool expect_lost = false;        // the fault makes the stream lose bytes
  std::size_t skip_at = kNone;     // stop before this call, capturing the state there
#if XFERDB_FAULT_WITH_MODEL
  odb_model::model_db* model = nullptr;  // run in step, compared call by call
#endif

  // What the run gave.
  std::vector<call_record> calls;
  std::vector<std::string> problems;
  std::size_t failure_index = kNone;
  state_capture at_failure;
  state_capture at_skip;
  bool before_close_taken = false;
  db_view before_close;

  // Ends the faulted part of a scenario before its end.
  void faults_off() { odb::odb_active_fault_plan = nullptr; }

  // ---- the calls a scenario makes ----

  uint32_t init(uint32_t flags) {
#if XFERDB_FAULT_WITH_MODEL
    bytes image;
    if (model != nullptr && (flags & ODB_INIT_CREATE) == 0) {
      plan_pause pause;
      image = odb_test::read_file(path_);
    }
#endif
    const bool create = (flags & ODB_INIT_CREATE) != 0;
    const std::size_t i =
        enter("ODB_init(" + std::string(create ? "create" : "open") + ")",
              create ? call_class::create : call_class::open);
    odb_database* out = kNoDatabase;
    int32_t level = 0;
    const uint64_t before = injected();
    const uint32_t code = ODB_init(flags, path_.c_str(), &level, &out, 0);
    if (code == ODB_OK) {
      db_ = out;
    } else if (out != kNoDatabase) {
      problem(i, "promise 4: a failed ODB_init wrote the handle variable");
    }
    leave(i, code, before);
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr && create) {
      *model = odb_model::model_db::create();
      compare_code(i, code, ODB_OK);
    } else if (model != nullptr) {
      compare_code(i, code,
                   odb_model::model_db::open(image, (flags & ODB_INIT_READ_ONLY) != 0, *model));
    }
#endif
    return code;
  }

  uint32_t close() {
    for (std::size_t s = 0; s < slots_.size(); ++s) drop_slot(s);
    if (db_ != nullptr) {
      before_close = take_view(db_, types_);
      before_close_taken = true;
    }
    const std::size_t i = enter("ODB_close", call_class::close);
    if (db_ == nullptr) return kSkipped;
    const uint64_t before = injected();
    const uint32_t code = ODB_close(db_);
    db_ = nullptr;
    leave(i, code, before);
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) compare_code(i, code, model->close());
#endif
    return code;
  }

  // ODB_obj_new; returns the slot of its context.
  int obj_new(uint32_t type) {
    const int s = new_slot(type, 0);
    const std::size_t i = enter("ODB_obj_new(" + std::to_string(type) + ")", call_class::write);
    if (db_ == nullptr) return s;
    uint32_t id = 0xDEADBEEFu;
    odb_object_ctx* ctx = kNoContext;
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_new(db_, type, &id, &ctx);
    if (code == ODB_OK) {
      slots_[s].ctx = ctx;
      slots_[s].id = id;
    } else if (ctx != kNoContext) {
      problem(i, "promise 4: a failed ODB_obj_new wrote the context variable");
    }
    leave(i, code, before);
    if (after_loss(i)) {
      expect_code(i, code, ODB_E_WRITE, "a write after a lost flush");
    } else if (after_failure(i) && code == ODB_OK) {
      expect_object(i, type, id);
    }
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) {
      uint32_t model_id = 0xDEADBEEFu;
      odb_model::ctx_ref model_ctx = odb_model::kNullContext;
      compare_code(i, code, model->obj_new(type, &model_id, &model_ctx));
      if (code == ODB_OK) {
        compare_value(i, "id", id, model_id);
        slots_[s].model_ctx = model_ctx;
      }
    }
#endif
    return s;
  }

  int import(uint32_t type, uint32_t id) {
    const int s = new_slot(type, id);
    const std::size_t i = enter("ODB_obj_import(" + std::to_string(type) + ", " +
                                    std::to_string(id) + ")",
                                call_class::write);
    if (db_ == nullptr) return s;
    odb_object_ctx* ctx = kNoContext;
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_import(db_, type, id, &ctx);
    if (code == ODB_OK) {
      slots_[s].ctx = ctx;
    } else if (ctx != kNoContext) {
      problem(i, "promise 4: a failed ODB_obj_import wrote the context variable");
    }
    leave(i, code, before);
    if (after_loss(i)) {
      if (code != ODB_E_OBJECT_EXISTS) expect_code(i, code, ODB_E_WRITE, "a write after a lost flush");
    } else if (after_failure(i) && code == ODB_OK) {
      expect_object(i, type, id);
    }
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) {
      odb_model::ctx_ref model_ctx = odb_model::kNullContext;
      compare_code(i, code, model->obj_import(type, id, &model_ctx));
      if (code == ODB_OK) slots_[s].model_ctx = model_ctx;
    }
#endif
    return s;
  }

  // ODB_obj_create_ctx.
  int context(uint32_t type, uint32_t id) {
    const int s = new_slot(type, id);
    const std::size_t i = enter("ODB_obj_create_ctx(" + std::to_string(type) + ", " +
                                    std::to_string(id) + ")",
                                call_class::read);
    if (db_ == nullptr) return s;
    odb_object_ctx* ctx = kNoContext;
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_create_ctx(db_, type, id, 0, &ctx);
    if (code == ODB_OK) {
      slots_[s].ctx = ctx;
    } else if (ctx != nullptr) {
      problem(i, "a failed ODB_obj_create_ctx left the context variable other than null");
    }
    leave(i, code, before);
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) {
      odb_model::ctx_ref model_ctx = odb_model::kNullContext;
      compare_code(i, code, model->obj_create_ctx(type, id, &model_ctx));
      if (code == ODB_OK) slots_[s].model_ctx = model_ctx;
    }
#endif
    return s;
  }

  void close_context(int s) {
    const std::size_t i = enter("ODB_obj_close_ctx #" + std::to_string(s), call_class::read);
    if (!usable(s)) return;
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_close_ctx(slots_[s].ctx);
    if (code == ODB_OK) slots_[s].ctx = nullptr;
    leave(i, code, before);
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) compare_code(i, code, model->obj_close_ctx(slots_[s].model_ctx));
#endif
  }

  void remove(int s) {
    const std::size_t i = enter("ODB_obj_remove" + slot_name(s), call_class::write);
    if (!usable(s)) return;
    const bool had_records = after_loss(i) && present(s, 0);
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_remove(slots_[s].ctx);
    leave(i, code, before);
    if (after_loss(i)) {
      expect_code(i, code, had_records ? ODB_E_WRITE : ODB_OK, "a removal after a lost flush");
    } else if (after_failure(i) && code == ODB_OK && present(s, 0)) {
      problem(i, "ODB_obj_remove succeeded and records of the object are still there");
    }
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) compare_code(i, code, model->obj_remove(slots_[s].model_ctx));
#endif
  }

  void set(int s, uint32_t attribute, const bytes& value) {
    const std::size_t i = enter("ODB_obj_set_attribute" + slot_name(s) + " attribute " +
                                    std::to_string(attribute) + " size " +
                                    std::to_string(value.size()),
                                call_class::write);
    if (!usable(s)) return;
    uint32_t old_size = 0;
    const bool existed = after_loss(i) && present(s, attribute, &old_size);
    static const uint8_t kEmpty = 0;
    const uint8_t* data = value.empty() ? &kEmpty : value.data();
    const auto size = static_cast<uint32_t>(value.size());
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_set_attribute(slots_[s].ctx, attribute, 0, data, size);
    leave(i, code, before);
    if (after_loss(i)) {
      // A same-size value of 0 bytes writes nothing at all.
      const bool writes = !(existed && old_size == 0 && size == 0);
      expect_code(i, code, writes ? ODB_E_WRITE : ODB_OK, "a write after a lost flush");
    } else if (after_failure(i) && code == ODB_OK) {
      expect_value(i, s, attribute, value);
    }
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) {
      compare_code(i, code, model->set_attribute(slots_[s].model_ctx, attribute, 0, data, size));
    }
#endif
  }

  void erase(int s, uint32_t attribute) {
    const std::size_t i = enter("ODB_obj_set_attribute" + slot_name(s) + " attribute " +
                                    std::to_string(attribute) + " deleted",
                                call_class::write);
    if (!usable(s)) return;
    const bool existed = after_loss(i) && present(s, attribute);
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_set_attribute(slots_[s].ctx, attribute, 0, nullptr, 0);
    leave(i, code, before);
    if (after_loss(i)) {
      expect_code(i, code, existed ? ODB_E_WRITE : ODB_OK, "a deletion after a lost flush");
    } else if (after_failure(i) && code == ODB_OK && present(s, attribute)) {
      problem(i, "the deletion succeeded and the attribute is still there");
    }
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) {
      compare_code(i, code, model->set_attribute(slots_[s].model_ctx, attribute, 0, nullptr, 0));
    }
#endif
  }

  // Reads into a buffer of `capacity` bytes.
  void get(int s, uint32_t attribute, uint32_t capacity) {
    const std::size_t i = enter("ODB_obj_get_attribute" + slot_name(s) + " attribute " +
                                    std::to_string(attribute),
                                call_class::read);
    if (!usable(s)) return;
    bytes buffer(std::size_t{capacity} + 1, kUntouched);
    uint32_t size = capacity;
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_get_attribute(slots_[s].ctx, attribute, 0, buffer.data(), &size);
    leave(i, code, before);
    if (code != ODB_OK && size != capacity) {
      problem(i, "a failed read changed the size variable to " + std::to_string(size));
    }
    const std::size_t count = code == ODB_OK ? std::min(size, capacity) : 0;
    for (std::size_t b = code == ODB_OK ? count : capacity; b < buffer.size(); ++b) {
      if (buffer[b] != kUntouched) {
        problem(i, "the read wrote past the bytes it reports (byte " + std::to_string(b) + ")");
        break;
      }
    }
    if (after_loss(i) && code != ODB_OK && code != ODB_E_ATTRIBUTE_NOT_FOUND) {
      problem(i, "a read after a lost flush returned " + code_name(code) + " (reads go on)");
    }
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) {
      bytes expected(std::size_t{capacity} + 1, kUntouched);
      uint32_t expected_size = capacity;
      compare_code(i, code,
                   model->get_attribute(slots_[s].model_ctx, attribute, 0, expected.data(),
                                        &expected_size));
      if (code == ODB_OK) {
        compare_value(i, "size", size, expected_size);
        if (buffer != expected) problem(i, "the library and the model read different bytes");
      }
    }
#endif
  }

  void attribute_walk(int s) {
    const std::size_t i = enter("ODB_obj_attribute_enum" + slot_name(s), call_class::read);
    if (!usable(s)) return;
    uint32_t attribute = 0, size = 0;
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_attribute_enum(slots_[s].ctx, &attribute, &size);
    leave(i, code, before);
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) {
      uint32_t model_attribute = 0, model_size = 0;
      compare_code(i, code, model->attribute_enum(slots_[s].model_ctx, &model_attribute, &model_size));
      if (code == ODB_OK) {
        compare_value(i, "attribute id", attribute, model_attribute);
        compare_value(i, "data size", size, model_size);
      }
    }
#endif
  }

  int cursor() {
    cursors_.push_back(cursor_slot{});
    return static_cast<int>(cursors_.size() - 1);
  }

  void object_walk(int c, uint32_t type) {
    const std::size_t i = enter("ODB_obj_enum #" + std::to_string(c) + " type " +
                                    std::to_string(type),
                                call_class::read);
    if (db_ == nullptr) return;
    uint32_t id = 0;
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_enum(db_, &cursors_[c].library, type, &id);
    leave(i, code, before);
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) {
      uint32_t model_id = 0;
      compare_code(i, code, model->obj_enum(&cursors_[c].model, type, &model_id));
      if (code == ODB_OK) compare_value(i, "object id", id, model_id);
    }
#endif
  }

  void reset_walk(int c) {
    const std::size_t i = enter("ODB_obj_enum #" + std::to_string(c) + " reset", call_class::read);
    if (db_ == nullptr) return;
    const uint64_t before = injected();
    const uint32_t code = ODB_obj_enum(db_, &cursors_[c].library, 0, nullptr);
    leave(i, code, before);
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) compare_code(i, code, model->obj_enum(&cursors_[c].model, 0, nullptr));
#endif
  }

  // Closes what the scenario left open (after a stopped run), seam off.
  void release() {
    plan_pause pause;
    for (std::size_t s = 0; s < slots_.size(); ++s) drop_slot(s);
    if (db_ != nullptr) {
      ODB_close(db_);
      db_ = nullptr;
    }
  }

 private:
  struct context_slot {
    odb_object_ctx* ctx = nullptr;
    uint32_t type = 0;
    uint32_t id = 0;
#if XFERDB_FAULT_WITH_MODEL
    odb_model::ctx_ref model_ctx = odb_model::kNullContext;
#endif
  };
  struct cursor_slot {
    void* library = nullptr;
#if XFERDB_FAULT_WITH_MODEL
    odb_model::cursor model = odb_model::kNoCursor;
#endif
  };

  uint64_t injected() const {
    if (plan == nullptr) return 0;
    uint64_t total = 0;
    for (unsigned k = 0; k < kKindCount; ++k) total += plan->injected[k];
    return total;
  }

  std::size_t enter(std::string what, call_class cls) {
    const std::size_t i = calls.size();
    if (i == skip_at) {
      capture(at_skip);
      throw stop_run{};
    }
    calls.push_back(call_record{std::move(what), cls, kSkipped, false});
    return i;
  }

  void leave(std::size_t i, uint32_t code, uint64_t injected_before) {
    calls[i].code = code;
    calls[i].met_failure = injected() > injected_before;
    if (calls[i].met_failure && failure_index == kNone) {
      failure_index = i;
      capture(at_failure);
    } else if (after_failure(i) && !expect_lost &&
               (code == ODB_E_WRITE || code == ODB_E_READ || code == ODB_E_NO_MEMORY)) {
      problem(i, "returned " + code_name(code) +
                     " after a failure that lost nothing (the handle should carry on)");
    }
  }

  bool after_failure(std::size_t i) const { return failure_index != kNone && i > failure_index; }
  bool after_loss(std::size_t i) const { return expect_lost && after_failure(i); }

  void capture(state_capture& c) {
    plan_pause pause;
    c.taken = true;
    if (db_ == nullptr) return;
    c.view = take_view(db_, types_);
    c.has_view = true;
    if (expect_lost) return;
    if (!db_->stream.flush()) {
      problem(calls.size(), "the stream cannot hand its buffered writes to the file");
      return;
    }
    c.has_file = true;
    c.image = odb_test::read_file(path_);
    c.index = odb_test::index_entries(db_);
  }

  int new_slot(uint32_t type, uint32_t id) {
    context_slot slot;
    slot.type = type;
    slot.id = id;
    slots_.push_back(slot);
    return static_cast<int>(slots_.size() - 1);
  }

  bool usable(int s) const {
    return db_ != nullptr && s >= 0 && static_cast<std::size_t>(s) < slots_.size() &&
           slots_[s].ctx != nullptr;
  }

  std::string slot_name(int s) const {
    const context_slot& slot = slots_.at(s);
    return " (" + std::to_string(slot.type) + ", " + std::to_string(slot.id) + ")";
  }

  void drop_slot(std::size_t s) {
    if (slots_[s].ctx == nullptr) return;
    ODB_obj_close_ctx(slots_[s].ctx);
    slots_[s].ctx = nullptr;
#if XFERDB_FAULT_WITH_MODEL
    if (model != nullptr) model->obj_close_ctx(slots_[s].model_ctx);
#endif
  }

  // Whether the slot's key finds a live record, through the library.
  bool present(int s, uint32_t attribute, uint32_t* size_out = nullptr) {
    plan_pause pause;
    uint32_t size = 0;
    const bool found =
        ODB_obj_get_attribute(slots_[s].ctx, attribute, 0, nullptr, &size) == ODB_OK;
    if (size_out != nullptr) *size_out = size;
    return found;
  }

  void expect_value(std::size_t i, int s, uint32_t attribute, const bytes& value) {
    plan_pause pause;
    bytes buffer(value.size() + 1, kUntouched);
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const uint32_t code = ODB_obj_get_attribute(slots_[s].ctx, attribute, 0, buffer.data(), &size);
    if (code != ODB_OK || size != value.size() ||
        !std::equal(value.begin(), value.end(), buffer.begin())) {
      problem(i, "the write succeeded and the value does not read back (" + code_name(code) +
                     ", size " + std::to_string(size) + ")");
    }
  }

  void expect_object(std::size_t i, uint32_t type, uint32_t id) {
    plan_pause pause;
    odb_object_ctx* ctx = nullptr;
    const uint32_t code = ODB_obj_create_ctx(db_, type, id, 0, &ctx);
    if (code == ODB_OK) {
      ODB_obj_close_ctx(ctx);
    } else {
      problem(i, "the object was made and cannot be opened: " + code_name(code));
    }
  }

  void expect_code(std::size_t i, uint32_t code, uint32_t expected, const char* what) {
    if (code != expected) {
      problem(i, std::string(what) + " returned " + code_name(code) + ", expected " +
                     code_name(expected));
    }
  }

#if XFERDB_FAULT_WITH_MODEL
  void compare_code(std::size_t i, uint32_t code, uint32_t expected) {
    if (code != expected) {
      problem(i, "the model: " + code_name(code) + ", the model gives " + code_name(expected));
    }
  }
  void compare_value(std::size_t i, const char* what, uint32_t value, uint32_t expected) {
    if (value != expected) {
      problem(i, std::string("the model: ") + what + " " + std::to_string(value) +
                     ", the model gives " + std::to_string(expected));
    }
  }
#endif

  void problem(std::size_t i, const std::string& text) {
    const std::string where = i < calls.size() ? "call #" + std::to_string(i) + " " + calls[i].what
                                               : "after call #" + std::to_string(i);
    problems.push_back(where + ": " + text);
  }

  std::string path_;
  std::vector<uint32_t> types_;
  odb_database* db_ = nullptr;
  std::vector<context_slot> slots_;
  std::vector<cursor_slot> cursors_;
};

// ---------------------------------------------------------------------------
// Scenarios.

// Builds a database file with the library, without faults, and returns its
// bytes.
class file_builder {
 public:
  explicit file_builder(std::string path) : path_(std::move(path)) {
    must(odb_test::open_db(path_, ODB_INIT_CREATE, &db_), "create");
  }
  ~file_builder() {
    for (odb_object_ctx* c : contexts_) ODB_obj_close_ctx(c);
    if (db_ != nullptr) ODB_close(db_);
  }
  file_builder(const file_builder&) = delete;
  file_builder& operator=(const file_builder&) = delete;

  odb_object_ctx* object(uint32_t type, uint32_t id) {
    odb_object_ctx* c = nullptr;
    must(ODB_obj_import(db_, type, id, &c), "import");
    contexts_.push_back(c);
    return c;
  }
  void set(odb_object_ctx* c, uint32_t attribute, const bytes& value) {
    static const uint8_t kEmpty = 0;
    must(ODB_obj_set_attribute(c, attribute, 0, value.empty() ? &kEmpty : value.data(),
                               static_cast<uint32_t>(value.size())),
         "set");
  }
  void erase(odb_object_ctx* c, uint32_t attribute) {
    must(ODB_obj_set_attribute(c, attribute, 0, nullptr, 0), "delete");
  }
  void remove(odb_object_ctx* c) { must(ODB_obj_remove(c), "remove"); }
  bytes finish() {
    for (odb_object_ctx* c : contexts_) ODB_obj_close_ctx(c);
    contexts_.clear();
    const uint32_t code = ODB_close(db_);
    db_ = nullptr;
    must(code, "close");
    return odb_test::read_file(path_);
  }

 private:
  static void must(uint32_t code, const char* what) {
    if (code != ODB_OK) {
      throw std::runtime_error(std::string("building a database: ") + what + " gave " +
                               code_name(code));
    }
  }
  std::string path_;
  odb_database* db_ = nullptr;
  std::vector<odb_object_ctx*> contexts_;
};

struct scenario {
  const char* name;
  std::vector<uint32_t> types;  // every type it uses: the views walk these
  // The file before the run; `has_file` false: there is none.
  bool has_file = true;
  bytes base;
  // ODB_init flags used before the faulted part, or kNoOpen when the faulted
  // part opens the file itself.
  uint32_t open_flags = 0;
  std::function<void(session&)> body;
};

constexpr uint32_t kNoOpen = 0xFFFFFFFFu;

// Creating a database: alone or over an existing file.
scenario create_scenario(bool over_existing, const bytes& existing) {
  scenario sc;
  sc.name = over_existing ? "create over a database" : "create";
  sc.types = {1};
  sc.has_file = over_existing;
  sc.base = existing;
  sc.open_flags = kNoOpen;
  sc.body = [](session& s) {
    s.init(ODB_INIT_CREATE);
    s.close();
  };
  return sc;
}

// A file of a few hundred records of three types, with deleted records among
// them and some values long enough that the open's scan reads several blocks.
bytes open_base(const std::string& path, int scale) {
  file_builder b(path);
  const uint32_t per_type = 25 * static_cast<uint32_t>(scale);
  for (uint32_t type = 1; type <= 3; ++type) {
    for (uint32_t id = 1; id <= per_type; ++id) {
      odb_object_ctx* c = b.object(type, id);
      for (uint32_t attribute = 1; attribute <= 3; ++attribute) {
        b.set(c, attribute, pattern(type * 1000 + id * 10 + attribute, (id * 37 + attribute * 113) % 700 + 1));
      }
      if (id % 5 == 0) b.set(c, 2, pattern(id, 5));       // resized: a free slot behind
      if (id % 7 == 0) b.remove(c);                        // removed: free slots
    }
  }
  return b.finish();
}

scenario open_scenario(const bytes& base) {
  scenario sc;
  sc.name = "open";
  sc.types = {1, 2, 3};
  sc.base = base;
  sc.open_flags = kNoOpen;
  sc.body = [](session& s) {
    s.init(0);
    s.faults_off();  // the open alone is faulted
    s.close();
  };
  return sc;
}

// Objects of several types on a new database: the fresh id, ids chosen by the
// rule, imports, an import of an object that exists, and enough objects that
// the index needs more room.
scenario objects_scenario(int scale) {
  scenario sc;
  sc.name = "create objects";
  sc.types = {1, 2, 3};
  sc.has_file = false;
  sc.open_flags = ODB_INIT_CREATE;
  sc.body = [scale](session& s) {
    s.close_context(s.obj_new(1));  // the fresh id
    s.close_context(s.obj_new(1));
    const int a = s.obj_new(2);
    s.obj_new(2);
    s.import(2, 100);
    s.import(3, 0);
    s.import(1, 5);
    s.obj_new(1);
    s.import(2, 100);  // exists
    s.obj_new(3);
    s.set(a, 1, pattern(1, 12));
    const int b = s.context(2, 100);
    s.set(b, 1, pattern(2, 40));
    s.remove(b);       // a deletion amid the appends
    s.obj_new(2);      // into the object record's free slot
    s.import(2, 100);  // again, appended: the only free slot of size 0 is taken
    s.context(3, 0);
    for (int i = 0; i < 60 * scale; ++i) {
      const int c = s.obj_new(static_cast<uint32_t>(1 + i % 3));
      if (i % 9 == 0) s.set(c, 7, pattern(static_cast<uint32_t>(i), static_cast<uint32_t>(i % 30)));
      s.close_context(c);
    }
    s.close();
  };
  return sc;
}

// Attributes written, read, rewritten at the same size, resized into a free
// slot and onto the end, and deleted; small values and values longer than the
// stream's buffer.
bytes attributes_base(const std::string& path) {
  file_builder b(path);
  odb_object_ctx* o11 = b.object(1, 1);
  odb_object_ctx* o12 = b.object(1, 2);
  odb_object_ctx* o13 = b.object(1, 3);
  odb_object_ctx* o21 = b.object(2, 1);
  odb_object_ctx* o22 = b.object(2, 2);
  for (uint32_t attribute = 1; attribute <= 3; ++attribute) {
    b.set(o11, attribute, pattern(10 + attribute, 8 * attribute));
    b.set(o12, attribute, pattern(20 + attribute, 8 * attribute));
    b.set(o21, attribute, pattern(30 + attribute, 8 * attribute));
  }
  b.set(o22, 7, pattern(7, 70000));
  for (uint32_t attribute = 1; attribute <= 3; ++attribute) {
    b.set(o13, attribute, pattern(40 + attribute, 4 + attribute));
  }
  b.set(o11, 9, pattern(9, 30));
  b.erase(o11, 9);  // a free slot of 30 bytes
  b.set(o12, 8, pattern(8, 11));
  b.erase(o12, 8);  // a free slot of 11 bytes
  b.set(o21, 9, pattern(9, 66000));
  b.erase(o21, 9);  // a free slot of 66000 bytes
  return b.finish();
}

scenario attributes_scenario(const bytes& base, int scale) {
  scenario sc;
  sc.name = "attributes";
  sc.types = {1, 2};
  sc.base = base;
  sc.open_flags = 0;
  sc.body = [scale](session& s) {
    const int c1 = s.context(1, 1);
    const int c2 = s.context(1, 2);
    const int c3 = s.context(2, 1);
    const int c4 = s.context(2, 2);
    // A new attribute into a free slot, for an object that has a few records
    // already: the handle may need memory to take in the reused slot.
    s.set(s.context(1, 3), 4, pattern(99, 11));
    const int n = 4 * scale;
    for (int i = 0; i < n; ++i) {
      s.set(c1, 10 + i, pattern(100 + i, 5 + 3 * i));  // appended
    }
    s.get(c1, 10, 64);
    s.get(c4, 7, 70000);                      // a long read
    s.set(c1, 1, pattern(200, 8));            // same size, in place
    s.set(c2, 2, pattern(201, 30));           // resized into the free slot of 30
    s.set(c2, 3, pattern(202, 100));          // resized onto the end
    s.set(c3, 20, {});                        // an empty value
    s.set(c3, 20, {});                        // the same empty value again
    s.erase(c3, 20);
    s.erase(c3, 99);                          // absent
    s.set(c4, 7, pattern(203, 70000));        // a long value, same size, in place
    s.set(c3, 8, pattern(204, 66000));        // a long value into the long free slot
    s.set(c4, 7, pattern(205, 70010));        // a long value resized onto the end
    s.set(c2, 1, pattern(206, 12));           // resized onto the end
    s.get(c2, 2, 30);
    s.erase(c1, 11);
    s.set(c1, 11, pattern(207, 8));           // back into the slot just freed
    s.erase(c4, 7);                           // a long value deleted
    s.get(c3, 8, 1000);                       // the first 1000 bytes of a long value
    for (int i = 0; i < n; i += 2) s.set(c1, 10 + i, pattern(300 + i, 4 + 3 * i));
    s.get(c1, 12, 64);
    // Enough appends just below the size that goes to the file directly that
    // the stream's buffer fills and a record is gathered only after a flush
    // has made room for it.
    const uint32_t gathered = odb::ODB_STREAM_DIRECT_WRITE - 2000;
    for (uint32_t i = 0; i <= odb::ODB_STREAM_BUFFER_SIZE / gathered; ++i) {
      s.set(c3, 100 + i, pattern(400 + i, gathered + i));
    }
    s.get(c3, 110, 4000);
    s.close();
  };
  return sc;
}

// Objects removed one by one, removed again, and a whole type removed through
// a context with object id 0; then new objects into the free slots.
bytes removal_base(const std::string& path, int scale) {
  file_builder b(path);
  const uint32_t n = 5 * static_cast<uint32_t>(scale);
  for (uint32_t id = 1; id <= n + 1; ++id) {
    odb_object_ctx* c = b.object(1, id);
    b.set(c, 1, pattern(id, 10));
    b.set(c, 2, pattern(id + 50, 20));
  }
  for (uint32_t id = 1; id <= n - 1; ++id) {
    odb_object_ctx* c = b.object(2, id);
    b.set(c, 1, pattern(id + 100, id == 3 ? 70000 : 15));
  }
  for (uint32_t id = 1; id <= 3; ++id) {
    odb_object_ctx* c = b.object(3, id);
    b.set(c, 4, pattern(id + 200, 6));
  }
  return b.finish();
}

scenario removal_scenario(const bytes& base, int scale) {
  scenario sc;
  sc.name = "remove objects";
  sc.types = {1, 2, 3};
  sc.base = base;
  sc.open_flags = 0;
  sc.body = [scale](session& s) {
    const int a = s.context(1, 2);
    s.remove(a);
    s.remove(a);  // nothing left to remove
    s.close_context(a);
    s.remove(s.context(1, 5));
    s.remove(s.context(2, 3));  // holds a long value
    const int all3 = s.context(3, 0);
    s.remove(all3);  // the whole type
    s.remove(all3);
    s.import(1, 2);  // into a free slot of size 0
    const int b = s.context(1, 2);
    s.set(b, 1, pattern(400, 10));  // into a free slot of size 10
    s.obj_new(3);
    s.context(2, 3);  // removed: not found
    for (uint32_t id = 6; id <= 5 * static_cast<uint32_t>(scale); ++id) s.remove(s.context(1, id));
    const int all1 = s.context(1, 0);
    s.remove(all1);
    s.obj_new(1);
    s.obj_new(2);
    s.close();
  };
  return sc;
}

// Both walks, with changes between their steps.
bytes walk_base(const std::string& path, int scale) {
  file_builder b(path);
  for (uint32_t id = 1; id <= 8 * static_cast<uint32_t>(scale); ++id) {
    odb_object_ctx* c = b.object(1, id);
    for (uint32_t attribute = 1; attribute <= 3; ++attribute) {
      b.set(c, attribute, pattern(id * 4 + attribute, 4 * attribute));
    }
  }
  for (uint32_t id = 1; id <= 5; ++id) {
    odb_object_ctx* c = b.object(2, id);
    b.set(c, 1, pattern(id + 500, 9));
  }
  return b.finish();
}

scenario walk_scenario(const bytes& base, int scale) {
  scenario sc;
  sc.name = "walk both enumerations";
  sc.types = {1, 2};
  sc.base = base;
  sc.open_flags = 0;
  sc.body = [scale](session& s) {
    const uint32_t last = 8 * static_cast<uint32_t>(scale);
    const int w = s.cursor();
    s.object_walk(w, 1);
    s.object_walk(w, 1);
    s.import(1, 50);  // appended: not seen by the walk
    s.object_walk(w, 1);
    s.remove(s.context(1, 3));  // ahead of the walk
    s.object_walk(w, 1);
    s.obj_new(2);     // into the free slot of (1, 3)'s object record
    s.import(1, 60);  // appended
    const int a = s.context(1, last);
    s.attribute_walk(a);
    s.set(a, 1, pattern(600, 40));  // the attribute just listed, resized
    s.attribute_walk(a);
    s.erase(a, 3);
    s.attribute_walk(a);
    s.attribute_walk(a);
    s.attribute_walk(a);  // restarts
    s.set(a, 2, pattern(601, 8));  // same size, in place
    s.get(a, 2, 8);
    const int v = s.cursor();
    s.object_walk(v, 2);
    s.set(s.context(2, 4), 1, pattern(602, 9));
    for (uint32_t step = 0; step < last + 2; ++step) {
      s.object_walk(w, 1);
      s.object_walk(v, 2);
      if (step == 2) s.remove(s.context(1, 2));
      if (step == 3) s.import(1, 3);  // into a free slot of size 0
    }
    s.reset_walk(w);
    s.object_walk(w, 1);
    s.close();
  };
  return sc;
}

// ---------------------------------------------------------------------------
// The sweep.

enum class flush_mode { fail, torn, partial };

struct fault_point {
  bool any = false;
  odb_fault_kind kind = odb_fault_kind::alloc;
  uint64_t n = 0;
  flush_mode mode = flush_mode::fail;
  uint32_t keep = 0;
  uint64_t truncate_n = 0;  // also fail this cut of the file

  // The stream loses bytes: the handle must refuse writes from then on.
  bool loses_bytes() const {
    return any && kind == odb_fault_kind::flush && mode != flush_mode::partial;
  }
  std::string describe() const {
    if (!any) return "no fault";
    std::ostringstream out;
    out << odb_test::fault_kind_name(kind) << " #" << n;
    if (kind == odb_fault_kind::flush) {
      if (mode == flush_mode::fail) out << " failing, nothing written";
      if (mode == flush_mode::torn) out << " torn (" << keep << " bytes written, then failure)";
      if (mode == flush_mode::partial) out << " short (" << keep << " bytes, then the rest)";
    }
    if (truncate_n != 0) out << ", and truncate #" << truncate_n << " failing";
    return out.str();
  }
};

struct run_result {
  std::vector<call_record> calls;
  std::vector<std::string> problems;
  std::size_t failure_index = kNone;
  state_capture at_failure;
  state_capture at_skip;
  bool before_close_taken = false;
  db_view before_close;
  bool file_after = false;
  bytes image_after;
  uint32_t reopen_code = kSkipped;
  db_view reopened;
  odb_fault_plan plan;
};

struct sweep_figures {
  uint64_t seen[kKindCount] = {};
  uint64_t runs = 0;
  uint64_t failing_runs = 0;
  uint64_t cuts = 0;  // cuts of a torn tail failed
  std::size_t calls = 0;
};

class sweeper {
 public:
  sweeper(const scenario& sc, const std::string& path) : sc_(sc), path_(path) {}

  run_result run(const fault_point& fp, std::size_t skip_at = kNone, bool with_model = false) {
    if (sc_.has_file) {
      odb_test::write_file(path_, sc_.base);
    } else {
      std::remove(path_.c_str());
    }
    run_result r;
    odb_fault_plan& plan = r.plan;
    if (fp.any) {
      plan.countdown[at(fp.kind)] = fp.n;
      plan.short_write_keep = fp.keep;
      plan.short_write_continues = fp.mode == flush_mode::partial;
      if (fp.truncate_n != 0) plan.countdown[at(odb_fault_kind::truncate)] = fp.truncate_n;
    }
    session s(path_, sc_.types);
    s.plan = &plan;
    s.expect_lost = fp.loses_bytes();
    s.skip_at = skip_at;
#if XFERDB_FAULT_WITH_MODEL
    odb_model::model_db model;
    if (with_model) s.model = &model;
#else
    (void)with_model;
#endif
    try {
      if (sc_.open_flags != kNoOpen) s.init(sc_.open_flags);
      odb_test::fault_plan_scope scope(plan);
      sc_.body(s);
    } catch (const stop_run&) {
    }
    odb::odb_active_fault_plan = nullptr;
    s.release();

    r.calls = s.calls;
    r.problems = s.problems;
    r.failure_index = s.failure_index;
    r.at_failure = s.at_failure;
    r.at_skip = s.at_skip;
    r.before_close_taken = s.before_close_taken;
    r.before_close = s.before_close;
    r.file_after = odb_test::file_exists(path_);
    if (r.file_after) r.image_after = odb_test::read_file(path_);
    odb_database* db = nullptr;
    r.reopen_code = odb_test::open_db(path_, 0, &db);
    if (r.reopen_code == ODB_OK) {
      r.reopened = take_view(db, sc_.types);
      const uint32_t closed = ODB_close(db);
      if (closed != ODB_OK) r.problems.push_back("closing the reopened file gave " + code_name(closed));
    }
#if XFERDB_FAULT_WITH_MODEL
    if (with_model && skip_at == kNone && !fp.any) {
      if (r.image_after != model.file()) {
        r.problems.push_back("the file differs from the model's: " +
                             first_difference(r.image_after, model.file()));
      }
      const std::string self = model.self_check();
      if (!self.empty()) r.problems.push_back("the model: " + self);
    }
#endif
    return r;
  }

  // The fault-free run: the counts of every kind, checked against the model.
  void baseline() {
    fault_point none;
    base_ = run(none, kNone, true);
    for (unsigned k = 0; k < kKindCount; ++k) figures.seen[k] = base_.plan.seen[k];
    figures.calls = base_.calls.size();
    record(none, base_.problems);
    if (base_.reopen_code != ODB_OK) {
      record(none, {"the file does not open after the fault-free run: " + code_name(base_.reopen_code)});
    }
    for (std::size_t i = 0; i < base_.calls.size(); ++i) {
      if (base_.calls[i].code == ODB_E_WRITE || base_.calls[i].code == ODB_E_READ ||
          base_.calls[i].code == ODB_E_NO_MEMORY) {
        record(none, {"call #" + std::to_string(i) + " " + base_.calls[i].what +
                      " fails without a fault: " + code_name(base_.calls[i].code)});
      }
    }
  }

  // Every operation of every kind, failed in turn. A flush fails in three
  // ways: with nothing written, torn (a few bytes written, then failure), and
  // short (a few bytes written, and the stream writes the rest).
  void sweep() {
    baseline();
    for (unsigned k = 0; k < kKindCount; ++k) {
      const auto kind = static_cast<odb_fault_kind>(k);
      for (uint64_t n = 1; n <= base_.plan.seen[k]; ++n) {
        fault_point fp;
        fp.any = true;
        fp.kind = kind;
        fp.n = n;
        if (kind != odb_fault_kind::flush) {
          check(fp, kind == odb_fault_kind::alloc);
          continue;
        }
        check(fp);
        check(torn_flush(n));
        fp.mode = flush_mode::partial;
        fp.keep = 1 + static_cast<uint32_t>((n * 3) % 17);
        check(fp);
      }
    }
  }

  // Every torn flush again, now with each cut of the torn tail that follows
  // it failing in turn.
  void sweep_failing_cuts() {
    cut_sweep_ = true;
    baseline();
    for (uint64_t n = 1; n <= base_.plan.seen[at(odb_fault_kind::flush)]; ++n) {
      const fault_point fp = torn_flush(n);
      const run_result torn = run(fp);
      for (uint64_t t = 1; t <= torn.plan.seen[at(odb_fault_kind::truncate)]; ++t) {
        fault_point both = fp;
        both.truncate_n = t;
        check(both);
        ++figures.cuts;
      }
    }
  }

  // Reports what the sweep found as test failures: how many fault points broke
  // a promise, and the first problems in full.
  void finish() const {
    std::printf("[ faults   ] %s: %llu calls, %llu fault points;", sc_.name,
                static_cast<unsigned long long>(figures.calls),
                static_cast<unsigned long long>(figures.runs));
    if (cut_sweep_) {
      std::printf(" torn flushes with a failing cut: %llu",
                  static_cast<unsigned long long>(figures.cuts));
    } else {
      std::printf(" operations failed in turn:");
      for (unsigned k = 0; k < kKindCount; ++k) {
        std::printf(" %s %llu", odb_test::fault_kind_name(static_cast<odb_fault_kind>(k)),
                    static_cast<unsigned long long>(figures.seen[k]));
      }
      std::printf(" (each flush three ways)");
    }
    std::printf("; fault points with a broken promise: %llu\n",
                static_cast<unsigned long long>(figures.failing_runs));
    if (!findings_.empty()) {
      std::ostringstream out;
      out << sc_.name << ": " << figures.failing_runs << " of " << figures.runs
          << " fault points broke a promise. First findings:\n";
      for (std::size_t i = 0; i < findings_.size() && i < kShownFindings; ++i) {
        out << "  " << findings_[i] << "\n";
      }
      ADD_FAILURE() << out.str();
    }
  }

  sweep_figures figures;

 private:
  static constexpr std::size_t kShownFindings = 25;

  // The code the call that met the failure must return.
  static uint32_t expected_code(const fault_point& fp, call_class cls) {
    if (fp.kind == odb_fault_kind::alloc) return ODB_E_NO_MEMORY;
    if (cls == call_class::create) return ODB_E_CREATE_FAILED;
    if (cls == call_class::open || cls == call_class::read) return ODB_E_READ;
    return ODB_E_WRITE;
  }

  static fault_point torn_flush(uint64_t n) {
    fault_point fp;
    fp.any = true;
    fp.kind = odb_fault_kind::flush;
    fp.n = n;
    fp.mode = flush_mode::torn;
    fp.keep = 1 + static_cast<uint32_t>((n * 5) % 21);  // somewhere in a record header
    return fp;
  }

  // Runs the scenario with the fault and checks every promise; with
  // `as_if_not_called`, also that the failed call left everything as if it
  // had not been made.
  run_result check(const fault_point& fp, bool as_if_not_called = false) {
    run_result r = run(fp);
    std::vector<std::string> problems = r.problems;
    if (as_if_not_called) compare_with_call_left_out(r, problems);
    auto add = [&](const std::string& text) { problems.push_back(text); };

    if (r.failure_index == kNone) {
      add("the fault never fired: the scenario does not repeat itself");
      report(fp, problems);
      return r;
    }
    const std::size_t fi = r.failure_index;
    const call_record& failed = r.calls[fi];
    const std::string at_call = "call #" + std::to_string(fi) + " " + failed.what;
    for (std::size_t i = 0; i < fi && i < base_.calls.size(); ++i) {
      if (r.calls[i].what != base_.calls[i].what || r.calls[i].code != base_.calls[i].code) {
        add("call #" + std::to_string(i) + " differs from the fault-free run before any fault");
        break;
      }
    }

    if (fp.any && fp.kind == odb_fault_kind::flush && fp.mode == flush_mode::partial) {
      // A short write that the stream carries on from is no failure at all.
      for (std::size_t i = 0; i < r.calls.size() && i < base_.calls.size(); ++i) {
        if (r.calls[i].code != base_.calls[i].code) {
          add("promise 1: call #" + std::to_string(i) + " " + r.calls[i].what + " returned " +
              code_name(r.calls[i].code) + " after a short write the stream completed (" +
              code_name(base_.calls[i].code) + " without it)");
          break;
        }
      }
      if (r.image_after != base_.image_after) add("a completed short write changed the file's bytes");
    } else {
      const uint32_t expected = expected_code(fp, failed.cls);
      if (failed.code != expected) {
        add("promise 1: " + at_call + " met the failure and returned " + code_name(failed.code) +
            ", expected " + code_name(expected));
      }
    }

    if (fp.loses_bytes()) {
      // Whatever call met it, the loss must be reported again by ODB_close.
      for (std::size_t i = fi; i < r.calls.size(); ++i) {
        if (r.calls[i].cls == call_class::close && r.calls[i].code != kSkipped &&
            r.calls[i].code != ODB_E_WRITE) {
          add("promise 3: ODB_close after a lost flush returned " + code_name(r.calls[i].code) +
              ", expected ODB_E_WRITE");
        }
      }
      // Reads go on: what the handle lists, it can read.
      if (r.at_failure.has_view) {
        const std::string e = view_errors(r.at_failure.view);
        if (!e.empty()) add("promise 3: after a lost flush, in the handle's answers " + e);
      }
      if (r.at_failure.has_view && r.before_close_taken &&
          !(r.before_close == r.at_failure.view)) {
        add("promise 3: after a lost flush the handle's answers changed: " +
            view_difference(r.before_close, r.at_failure.view));
      }
    } else if (r.at_failure.has_file) {
      const std::string d = index_against_file(r.at_failure.index, r.at_failure.image);
      if (!d.empty()) add("promise 3: after " + at_call + " the index and the file disagree: " + d);
    }

    if (failed.cls == call_class::create && failed.code != ODB_OK) {
      // A failed creation leaves no database. Only a failed allocation, which
      // comes before the file is touched, must leave the file as it was.
      if (fp.kind == odb_fault_kind::alloc &&
          (r.file_after != sc_.has_file || (sc_.has_file && r.image_after != sc_.base))) {
        add("promise 4: a creation that ran out of memory changed the file");
      }
    } else {
      if (failed.cls == call_class::open && failed.code != ODB_OK && r.image_after != sc_.base) {
        add("a failed open changed the file");
      }
      if (r.reopen_code != ODB_OK) {
        add("promise 2: the file does not open after the run: " + code_name(r.reopen_code) +
            " (" + std::to_string(r.image_after.size()) + " bytes)");
      } else {
        const std::string e = view_errors(r.reopened);
        if (!e.empty()) add("promise 2: in the reopened file " + e);
        if (!fp.loses_bytes() && r.before_close_taken && !(r.before_close == r.reopened)) {
          add("promise 3: the handle answered otherwise than the file it closed: " +
              view_difference(r.before_close, r.reopened));
        }
      }
    }
    report(fp, problems);
    return r;
  }

  // A failed allocation must leave everything as it was before the call: the
  // same run with that call left out must have the same file, index and
  // answers at that point.
  void compare_with_call_left_out(const run_result& faulted, std::vector<std::string>& problems) {
    if (faulted.failure_index == kNone) return;
    const run_result skipped = run(fault_point{}, faulted.failure_index);
    const std::string at_call = "call #" + std::to_string(faulted.failure_index) + " " +
                                faulted.calls[faulted.failure_index].what;
    const state_capture& a = faulted.at_failure;
    const state_capture& b = skipped.at_skip;
    if (!b.taken) {
      problems.push_back("the run without " + at_call + " did not reach it");
    } else if (a.taken) {
      if (a.has_view != b.has_view || !(a.view == b.view)) {
        problems.push_back("promise 4: after " + at_call + " ran out of memory the handle answers "
                           "otherwise than without the call: " + view_difference(a.view, b.view));
      }
      if (a.has_file != b.has_file || a.image != b.image) {
        problems.push_back("promise 4: after " + at_call +
                           " ran out of memory the file differs from the file without the call");
      }
      if (a.index.size() != b.index.size() ||
          !std::equal(a.index.begin(), a.index.end(), b.index.begin(), odb_test::same_record)) {
        problems.push_back("promise 4: after " + at_call +
                           " ran out of memory the index differs from the index without the call");
      }
    }
  }

  // One fault point checked.
  void report(const fault_point& fp, const std::vector<std::string>& problems) {
    ++figures.runs;
    record(fp, problems);
  }

  void record(const fault_point& fp, const std::vector<std::string>& problems) {
    if (problems.empty()) return;
    ++figures.failing_runs;
    for (const std::string& p : problems) findings_.push_back("[" + fp.describe() + "] " + p);
  }

  const scenario& sc_;
  std::string path_;
  bool cut_sweep_ = false;
  run_result base_;
  std::vector<std::string> findings_;
};

int scale() { return full_sweep() ? 4 : 1; }

void sweep(const scenario& sc, const std::string& path) {
  sweeper s(sc, path);
  s.sweep();
  s.finish();
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(FaultSweep, CreateADatabase) {
  odb_test::scratch_dir dir;
  const std::string path = dir.file("create.xdb");
  sweep(create_scenario(false, {}), path);
  const bytes existing = attributes_base(dir.file("existing.xdb"));
  sweep(create_scenario(true, existing), path);
}

TEST(FaultSweep, OpenAFileOfAFewHundredRecords) {
  odb_test::scratch_dir dir;
  const bytes base = open_base(dir.file("base.xdb"), scale());
  sweep(open_scenario(base), dir.file("open.xdb"));
}

TEST(FaultSweep, CreateObjectsOfSeveralTypes) {
  odb_test::scratch_dir dir;
  sweep(objects_scenario(scale()), dir.file("objects.xdb"));
}

TEST(FaultSweep, WriteResizeRewriteAndDeleteAttributes) {
  odb_test::scratch_dir dir;
  const bytes base = attributes_base(dir.file("base.xdb"));
  sweep(attributes_scenario(base, scale()), dir.file("attributes.xdb"));
}

TEST(FaultSweep, RemoveObjects) {
  odb_test::scratch_dir dir;
  const bytes base = removal_base(dir.file("base.xdb"), scale());
  sweep(removal_scenario(base, scale()), dir.file("remove.xdb"));
}

TEST(FaultSweep, WalkBothEnumerationsAmidChanges) {
  odb_test::scratch_dir dir;
  const bytes base = walk_base(dir.file("base.xdb"), scale());
  sweep(walk_scenario(base, scale()), dir.file("walk.xdb"));
}

// A torn flush leaves part of a record at the end of the file, which the
// handle cuts away; here that cut fails too, once. The file must still open
// once closed, so the cut has to be tried again. (A cut that never succeeds
// leaves the torn record, and a file whose last record runs past its end does
// not open: that case cannot be mended.)
TEST(FaultSweep, TornFlushWhoseCutFailsOnce) {
  odb_test::scratch_dir dir;
  const int k = scale();
  const std::vector<scenario> scenarios = {
      objects_scenario(k),
      attributes_scenario(attributes_base(dir.file("a.xdb")), k),
      removal_scenario(removal_base(dir.file("r.xdb"), k), k),
      walk_scenario(walk_base(dir.file("w.xdb"), k), k),
  };
  for (const scenario& sc : scenarios) {
    sweeper s(sc, dir.file("cut.xdb"));
    s.sweep_failing_cuts();
    s.finish();
  }
}

// ---------------------------------------------------------------------------
// The smallest cases of what the sweep found, each on its own.

namespace {

class FaultCases : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("cases.xdb");
    // On disk: the object (1, 1) with attribute 1 of 8 bytes.
    file_builder b(path);
    b.set(b.object(1, 1), 1, pattern(1, 8));
    b.finish();
    ASSERT_EQ(odb_test::open_db(path, 0, &db), ODB_OK);
    ASSERT_EQ(ODB_obj_create_ctx(db, 1, 1, 0, &on_disk), ODB_OK);
  }
  void TearDown() override {
    odb::odb_active_fault_plan = nullptr;
    for (odb_object_ctx* c : contexts) ODB_obj_close_ctx(c);
    if (on_disk != nullptr) ODB_obj_close_ctx(on_disk);
    if (db != nullptr) ODB_close(db);
  }
  odb_object_ctx* import(uint32_t type, uint32_t id) {
    odb_object_ctx* c = nullptr;
    EXPECT_EQ(ODB_obj_import(db, type, id, &c), ODB_OK);
    if (c != nullptr) contexts.push_back(c);
    return c;
  }
  // Closes the handle and reports what ODB_close returned.
  uint32_t close_all() {
    for (odb_object_ctx* c : contexts) ODB_obj_close_ctx(c);
    contexts.clear();
    ODB_obj_close_ctx(on_disk);
    on_disk = nullptr;
    const uint32_t code = ODB_close(db);
    db = nullptr;
    return code;
  }
  // Opens the file again: the code, and whether (type, id) is there.
  uint32_t reopen_has(uint32_t type, uint32_t id, bool* found) {
    odb_database* again = nullptr;
    const uint32_t code = odb_test::open_db(path, 0, &again);
    *found = false;
    if (code != ODB_OK) return code;
    odb_object_ctx* c = nullptr;
    *found = ODB_obj_create_ctx(again, type, id, 0, &c) == ODB_OK;
    if (*found) ODB_obj_close_ctx(c);
    ODB_close(again);
    return code;
  }

  odb_test::scratch_dir dir;
  std::string path;
  odb_database* db = nullptr;
  odb_object_ctx* on_disk = nullptr;
  std::vector<odb_object_ctx*> contexts;
  odb_fault_plan plan;
};

// An import is buffered at the end of the file; a later deletion of a record
// nearer the start fails at its first write. Taking back the deletion's bytes
// must not take the import's with them.
TEST_F(FaultCases, FailedDeletionKeepsAnEarlierBufferedAppend) {
  import(2, 1);
  plan = odb_test::fail_nth(odb_fault_kind::write, 1);
  EXPECT_EQ(odb_test::run_under(
                plan, [&] { return ODB_obj_set_attribute(on_disk, 1, 0, nullptr, 0); }),
            ODB_E_WRITE);
  ASSERT_EQ(plan.injected[at(odb_fault_kind::write)], 1u);
  const uint32_t closed = close_all();
  bool found = false;
  ASSERT_EQ(code_name(reopen_has(2, 1, &found)), "ODB_OK");
  // The import returned ODB_OK; unless ODB_close reports a loss, it is there.
  EXPECT_TRUE(found || closed != ODB_OK)
      << "the import's record is gone and ODB_close returned " << code_name(closed);
}

// The same through the steps of one call: ODB_obj_remove deletes one of the
// object's two records, then fails on the other. The handle shows the first
// deletion, so it must be in the file too, and the other record must be in
// both.
TEST_F(FaultCases, FailedRemovalKeepsItsEarlierDeletion) {
  odb_object_ctx* c = import(2, 1);
  ASSERT_EQ(ODB_obj_set_attribute(c, 1, 0, "abcd", 4), ODB_OK);
  ASSERT_EQ(close_all(), ODB_OK);
  ASSERT_EQ(odb_test::open_db(path, 0, &db), ODB_OK);
  ASSERT_EQ(ODB_obj_create_ctx(db, 1, 1, 0, &on_disk), ODB_OK);
  ASSERT_EQ(ODB_obj_create_ctx(db, 2, 1, 0, &c), ODB_OK);
  contexts.push_back(c);

  // The deletions write three times in all (the object record's header; the
  // attribute's header and zeros): the third write fails, after the first
  // deletion went through, whichever of the two comes first.
  plan = odb_test::fail_nth(odb_fault_kind::write, 3);
  EXPECT_EQ(odb_test::run_under(plan, [&] { return ODB_obj_remove(c); }), ODB_E_WRITE);
  ASSERT_EQ(plan.injected[at(odb_fault_kind::write)], 1u);
  // Which of (object record, attribute) a database still holds.
  auto holds = [](odb_database* d) {
    std::pair<bool, bool> held{false, false};
    for (const odb::odb_record_entry& e : odb_test::index_entries(d)) {
      if ((e.flags & odb::ODB_RECORD_DELETED) != 0 || e.lost != 0) continue;
      if (e.object_type != 2 || e.object_id != 1) continue;
      if (e.attribute_id == ODB_ATTR_OBJECT) held.first = true;
      if (e.attribute_id == 1) held.second = true;
    }
    return held;
  };
  const std::pair<bool, bool> in_handle = holds(db);
  EXPECT_NE(in_handle.first, in_handle.second)
      << "exactly one of the two deletions should have happened in the index";
  const uint32_t closed = close_all();
  odb_database* again = nullptr;
  ASSERT_EQ(odb_test::open_db(path, 0, &again), ODB_OK);
  const std::pair<bool, bool> in_file = holds(again);
  ODB_close(again);
  EXPECT_TRUE(in_file == in_handle || closed != ODB_OK)
      << "the handle and the file disagree on what was deleted, and ODB_close returned "
      << code_name(closed);
}

// A removal cut short by a failure, at any of its writes or flushes (the one
// at ODB_close included), whole or torn, leaves the object with some of its
// attributes gone or none, never attributes without their object: no context
// could reach those to remove them.
TEST(FaultRemoval, AFailedRemovalNeverLeavesAttributesWithoutTheirObject) {
  // A few attributes, and more than a removal deletes in file order; the
  // first of them lies before the object's own record, in a slot that an
  // earlier deletion freed, so that the newest-first order meets the object
  // record before it.
  for (const uint32_t attribute_count : {3u, 20u}) {
  SCOPED_TRACE(std::to_string(attribute_count) + " attributes");
  odb_test::scratch_dir dir;
  const std::string base_path = dir.file("base.xdb");
  {
    odb_database* db = nullptr;
    odb_object_ctx* c = nullptr;
    ASSERT_EQ(odb_test::open_db(base_path, ODB_INIT_CREATE, &db), ODB_OK);
    ASSERT_EQ(ODB_obj_import(db, 2, 9, &c), ODB_OK);
    ASSERT_EQ(ODB_obj_set_attribute(c, 1, 0, "slot!", 5), ODB_OK);
    ASSERT_EQ(ODB_obj_set_attribute(c, 1, 0, nullptr, 0), ODB_OK);  // a free slot of 5 bytes
    ODB_obj_close_ctx(c);
    ASSERT_EQ(ODB_obj_import(db, 2, 1, &c), ODB_OK);
    for (uint32_t a = 1; a <= attribute_count; ++a) {
      ASSERT_EQ(ODB_obj_set_attribute(c, a, 0, "value", 5), ODB_OK);
    }
    ODB_obj_close_ctx(c);
    ASSERT_EQ(ODB_obj_import(db, 2, 2, &c), ODB_OK);  // a neighbour after it
    ODB_obj_close_ctx(c);
    ASSERT_EQ(ODB_close(db), ODB_OK);
  }
  const odb_test::bytes base = odb_test::read_file(base_path);
  const std::string path = dir.file("removal.xdb");

  struct way {
    odb_fault_kind kind;
    uint32_t keep;  // for a flush: bytes of it that reach the file
  };
  const way ways[] = {{odb_fault_kind::write, 0}, {odb_fault_kind::flush, 0},
                      {odb_fault_kind::flush, 5}, {odb_fault_kind::flush, 30}};
  uint64_t failures_met = 0;
  for (const way& w : ways) {
    SCOPED_TRACE("keeping " + std::to_string(w.keep) + " bytes");
    // Until every write and flush has failed in turn.
    ASSERT_NO_FATAL_FAILURE(failures_met += odb_test::fail_each_in_turn(
        w.kind, 10000, [&](uint64_t, odb_fault_plan& plan) {
      odb_test::write_file(path, base);
      plan.short_write_keep = w.keep;
      odb_database* db = nullptr;
      ASSERT_EQ(odb_test::open_db(path, 0, &db), ODB_OK);
      odb_object_ctx* c = nullptr;
      ASSERT_EQ(ODB_obj_create_ctx(db, 2, 1, 0, &c), ODB_OK);
      odb_test::run_under(plan, [&] {
        ODB_obj_remove(c);
        ODB_obj_close_ctx(c);
        ODB_close(db);
      });
      if (odb_test::faults_injected(plan, w.kind) == 0) return;

      odb_database* again = nullptr;
      ASSERT_EQ(odb_test::open_db(path, 0, &again), ODB_OK);
      bool object = false;
      int attributes = 0;
      for (const odb::odb_record_entry& e : odb_test::index_entries(again)) {
        if ((e.flags & odb::ODB_RECORD_DELETED) != 0 || e.object_type != 2 || e.object_id != 1) continue;
        if (e.attribute_id == ODB_ATTR_OBJECT) {
          object = true;
        } else {
          ++attributes;
        }
      }
      ODB_close(again);
      EXPECT_TRUE(object || attributes == 0)
          << attributes << " attributes of (2, 1) are left without their object record";
    }));
  }
  EXPECT_GT(failures_met, 4u);
  }
}

// The dropped appends keep their entries, so a later deletion of one of them
// writes its header past the end of the file: the gap before it is zeros and
// the file no longer opens.
TEST_F(FaultCases, FailedRewriteDoesNotLeaveAGapInTheFile) {
  import(2, 1);
  odb_object_ctx* second = import(2, 2);
  plan = odb_test::fail_nth(odb_fault_kind::write, 1);
  EXPECT_EQ(odb_test::run_under(
                plan, [&] { return ODB_obj_set_attribute(on_disk, 1, 0, "12345678", 8); }),
            ODB_E_WRITE);
  ASSERT_EQ(plan.injected[at(odb_fault_kind::write)], 1u);
  ODB_obj_remove(second);
  close_all();
  bool found = false;
  EXPECT_EQ(code_name(reopen_has(1, 1, &found)), "ODB_OK");
}

// A flush at ODB_close writes a few bytes of the buffered appends and fails.
// ODB_close reports it; the file must still open, its torn tail cut away.
TEST_F(FaultCases, TornFlushAtCloseLeavesNoTornTail) {
  import(2, 1);
  plan = odb_test::fail_nth(odb_fault_kind::flush, 1);
  plan.short_write_keep = 5;
  const uint32_t closed = odb_test::run_under(plan, [&] { return close_all(); });
  ASSERT_EQ(plan.injected[at(odb_fault_kind::flush)], 1u);
  EXPECT_EQ(code_name(closed), "ODB_E_WRITE");
  bool found = false;
  EXPECT_EQ(code_name(reopen_has(1, 1, &found)), "ODB_OK") << "the file keeps the 5 torn bytes";
}

// A flush tears during a call and the cut of the torn tail fails once. The
// handle refuses writes from then on; by the time it is closed the torn tail
// must be gone (the cut may be tried again).
TEST_F(FaultCases, TornTailIsCutEvenWhenTheFirstCutFails) {
  import(2, 1);
  plan = odb_test::fail_nth(odb_fault_kind::flush, 1);
  plan.short_write_keep = 5;
  plan.countdown[at(odb_fault_kind::truncate)] = 1;
  // A value too large to gather goes to the file directly: the buffered
  // import is flushed first, and tears.
  const std::vector<uint8_t> large(odb::ODB_STREAM_DIRECT_WRITE, 0x5A);
  EXPECT_EQ(odb_test::run_under(plan, [&] {
              return ODB_obj_set_attribute(on_disk, 2, 0, large.data(),
                                           static_cast<uint32_t>(large.size()));
            }),
            ODB_E_WRITE);
  ASSERT_EQ(plan.injected[at(odb_fault_kind::flush)], 1u);
  ASSERT_EQ(plan.injected[at(odb_fault_kind::truncate)], 1u);
  EXPECT_EQ(code_name(close_all()), "ODB_E_WRITE");
  bool found = false;
  EXPECT_EQ(code_name(reopen_has(1, 1, &found)), "ODB_OK") << "the file keeps the 5 torn bytes";
}

// The flush at ODB_close tears, and the cut of the torn tail that follows it
// fails once. ODB_close is the last chance to mend the file: the cut has to be
// tried again there.
TEST_F(FaultCases, TornFlushAtCloseWhoseCutFailsOnce) {
  import(2, 1);
  plan = odb_test::fail_nth(odb_fault_kind::flush, 1);
  plan.short_write_keep = 5;
  plan.countdown[at(odb_fault_kind::truncate)] = 1;
  const uint32_t closed = odb_test::run_under(plan, [&] { return close_all(); });
  ASSERT_EQ(plan.injected[at(odb_fault_kind::flush)], 1u);
  ASSERT_EQ(plan.injected[at(odb_fault_kind::truncate)], 1u);
  EXPECT_EQ(code_name(closed), "ODB_E_WRITE");
  bool found = false;
  EXPECT_EQ(code_name(reopen_has(1, 1, &found)), "ODB_OK") << "the file keeps the 5 torn bytes";
}

// One flush of several runs: a rewrite in place, a removal (its attributes in
// the first pass, its object record in the second), a reused slot (its flags
// in the second pass) and an append. Every platform write of that flush fails
// in turn, torn after every byte. The file must open, hold no attribute
// without its object, and the handle must show what the file holds.
TEST_F(FaultCases, FlushOfSeveralRunsTornAtEveryByteOfEveryWrite) {
  auto set = [](odb_object_ctx* c, uint32_t attribute, const std::string& v) {
    return ODB_obj_set_attribute(c, attribute, 0, v.data(), static_cast<uint32_t>(v.size()));
  };
  // On disk: (1, 1) with attribute 1, (2, 1) with two attributes, and a free
  // slot of 16 bytes after them.
  odb_object_ctx* second = import(2, 1);
  ASSERT_EQ(set(second, 1, "eight..."), ODB_OK);
  ASSERT_EQ(set(second, 2, "sixteen bytes..."), ODB_OK);
  ASSERT_EQ(set(on_disk, 6, "a free slot, 16."), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(on_disk, 6, 0, nullptr, 0), ODB_OK);
  ASSERT_EQ(code_name(close_all()), "ODB_OK");
  const bytes base = odb_test::read_file(path);
  const std::vector<uint8_t> large(odb::ODB_STREAM_DIRECT_WRITE, 0x5A);

  // The pending batch, then a value too large to gather, which flushes it.
  auto run = [&](odb_fault_plan* faults, std::vector<odb::odb_record_entry>* index) {
    odb_test::write_file(path, base);
    EXPECT_EQ(odb_test::open_db(path, 0, &db), ODB_OK);
    odb_object_ctx* first = nullptr;
    odb_object_ctx* other = nullptr;
    EXPECT_EQ(ODB_obj_create_ctx(db, 1, 1, 0, &first), ODB_OK);
    EXPECT_EQ(ODB_obj_create_ctx(db, 2, 1, 0, &other), ODB_OK);
    EXPECT_EQ(set(first, 1, "EIGHT!!!"), ODB_OK);          // in place
    EXPECT_EQ(set(first, 3, "SIXTEEN BYTES!!!"), ODB_OK);  // the free slot
    EXPECT_EQ(ODB_obj_remove(other), ODB_OK);               // both passes
    EXPECT_EQ(set(first, 4, "five!"), ODB_OK);              // appended
    const uint32_t code = odb_test::run_under(*faults, [&] {
      return ODB_obj_set_attribute(first, 5, 0, large.data(), static_cast<uint32_t>(large.size()));
    });
    *index = odb_test::index_entries(db);
    ODB_obj_close_ctx(first);
    ODB_obj_close_ctx(other);
    const uint32_t closed = ODB_close(db);
    db = nullptr;
    return std::make_pair(code, closed);
  };

  odb_fault_plan counting;
  std::vector<odb::odb_record_entry> index;
  run(&counting, &index);
  // Less the large value's own write.
  const uint64_t writes = odb_test::fault_seen(counting, odb_fault_kind::flush) - 1;
  ASSERT_GE(writes, 2u) << "the batch should go out in more than one write";
  uint64_t points = 0;
  for (uint64_t w = 1; w <= writes; ++w) {
    for (uint32_t keep = 0; keep < 300; ++keep) {
      odb_fault_plan faults = odb_test::fail_nth(odb_fault_kind::flush, w);
      faults.short_write_keep = keep;
      const auto [code, closed] = run(&faults, &index);
      ++points;
      const std::string where = "write " + std::to_string(w) + ", torn after " + std::to_string(keep);
      ASSERT_EQ(code_name(code), "ODB_E_WRITE") << where;
      ASSERT_EQ(code_name(closed), "ODB_E_WRITE") << where;
      const bytes image = odb_test::read_file(path);
      // Entries of appends cut off are marked lost: they stand for nothing.
      std::vector<odb::odb_record_entry> kept;
      for (const auto& e : index) {
        if (e.lost == 0) kept.push_back(e);
      }
      const std::string d = index_against_file(kept, image);
      ASSERT_EQ(d, "") << where << ": the handle does not show what the file holds";
      const odb_test::file_walk walk = odb_test::walk_records(image);
      for (const auto& r : walk.records) {
        if ((r.flags & 1) != 0 || r.attribute_id == ODB_ATTR_OBJECT) continue;
        bool has_object = false;
        for (const auto& o : walk.records) {
          has_object = has_object || ((o.flags & 1) == 0 && o.attribute_id == ODB_ATTR_OBJECT &&
                                      o.object_type == r.object_type && o.object_id == r.object_id);
        }
        ASSERT_TRUE(has_object) << where << ": attribute " << r.attribute_id << " of ("
                                << r.object_type << ", " << r.object_id << ") without its object";
      }
      bool found = false;
      ASSERT_EQ(code_name(reopen_has(1, 1, &found)), "ODB_OK") << where;
      ASSERT_TRUE(found) << where;
    }
  }
  std::printf("[ faults   ] a flush of several runs: %llu writes torn at %llu points\n",
              static_cast<unsigned long long>(writes), static_cast<unsigned long long>(points));
}

}  // namespace
