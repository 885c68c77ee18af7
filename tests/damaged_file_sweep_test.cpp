// SPDX-License-Identifier: MIT
// Damaged files, deterministically: a small database file that holds every
// kind of record, changed one byte at a time (flipped, set to 0x00, set to
// 0xFF) and cut at every length. Each variant is opened read-only; the code
// must be one of the table and the reference model's; a variant that opens
// must list the same index, the same objects and the same attributes as the
// model, and every listed attribute must read back whole and equal. A variant
// that opens is then changed through a read-write handle (a resize, an
// overwrite in place, a new attribute, a new object, a removal) beside the
// model, closed, compared byte for byte with the model's file, and must open
// again: the library never makes an openable file unopenable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "model/reference_model.h"
#include "test_support.h"
#include "xferdb/index/record_index.h"
#include "xferdb/store/database.h"

namespace {

using odb_model::ctx_ref;
using odb_model::cursor;
using odb_model::kNoCursor;
using odb_model::kNullContext;
using odb_model::model_db;
using odb_test::bytes;

const std::set<uint32_t> kCodes = {
    ODB_OK,           ODB_E_NO_MORE,          ODB_E_OPEN_FAILED,         ODB_E_BAD_OBJECT,
    ODB_E_BAD_FORMAT, ODB_E_CREATE_FAILED,    ODB_E_BAD_HANDLE,          ODB_E_READ,
    ODB_E_WRITE,      ODB_E_BAD_RECORD,       ODB_E_OBJECT_EXISTS,       ODB_E_OBJECT_NOT_FOUND,
    ODB_E_ATTRIBUTE_NOT_FOUND, ODB_E_BAD_PARAMETER, ODB_E_NO_MEMORY};

// The codes with which an open of a damaged file may fail.
const std::set<uint32_t> kOpenFailures = {ODB_E_READ, ODB_E_BAD_FORMAT, ODB_E_BAD_RECORD};

bytes pattern(std::size_t n, uint8_t seed) {
  bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 37);
  return out;
}

// A record whose header is not 22 bytes long: the header fields in the first
// 22 bytes, then filler up to header_size (above 22), then the data. Below 22
// the data begins inside the header, and the bytes they share are the
// header's.
bytes odd_header_record(uint16_t header_size, uint32_t type, uint32_t id, uint32_t attribute,
                        uint32_t data_size, uint8_t filler) {
  bytes out = odb_test::record_header(type, id, attribute, data_size, 0, header_size);
  const std::size_t extent = std::size_t{header_size} + data_size;
  while (out.size() < extent) out.push_back(filler);
  out.resize(std::max<std::size_t>(extent, 22));
  return out;
}

struct record_layout {
  const char* what;
  std::size_t offset;
  std::size_t extent;
};

// The file the sweep damages, and where its records lie.
struct base_file {
  bytes image;
  std::vector<record_layout> records;
};

base_file build_base_file() {
  base_file f;
  f.image = odb_test::new_file_header();
  auto add = [&f](const char* what, const bytes& record) {
    f.records.push_back({what, f.image.size(), record.size()});
    f.image.insert(f.image.end(), record.begin(), record.end());
  };
  const uint32_t kObject = ODB_ATTR_OBJECT;
  add("object (1, 1)", odb_test::record(1, 1, kObject, {}));
  add("attribute 1 of (1, 1), size 0", odb_test::record(1, 1, 1, {}));
  add("attribute 2 of (1, 1), size 1", odb_test::record(1, 1, 2, {0x41}));
  add("attribute 3 of (1, 1), size 5, odd offset", odb_test::record(1, 1, 3, pattern(5, 3)));
  add("attribute 4 of (1, 1), size 100", odb_test::record(1, 1, 4, pattern(100, 4)));
  add("deleted record, size 3", odb_test::record(0, 0, 0, bytes(3, 0), 0x0001));
  add("deleted record, size 0, odd offset", odb_test::record(0, 0, 0, {}, 0x0001));
  add("object (0, 0)", odb_test::record(0, 0, kObject, {}));
  add("attribute 5 of (0, 0), size 2", odb_test::record(0, 0, 5, pattern(2, 5)));
  add("object (2, 0xFFFFFFFF)", odb_test::record(2, 0xFFFFFFFFu, kObject, {}));
  add("attribute 6 of (2, 0xFFFFFFFF), header_size 30",
      odd_header_record(30, 2, 0xFFFFFFFFu, 6, 4, 0xEE));
  // A record of 0 + 14 bytes, so that the next record begins 14 bytes after
  // it, inside its 22-byte header: its attribute id and data size are read
  // as the next record's tag, header_size (22) and flags (0x000E, live). That
  // next record is the object (0, 7); deleting it would rewrite the first
  // record's header too, so a removal must refuse it.
  {
    const bytes shared = odb_test::record_header(2, 0xFFFFFFFFu, 0x00165BFBu, 14, 0, 0);
    add("attribute 0x00165BFB of (2, 0xFFFFFFFF), header_size 0",
        bytes(shared.begin(), shared.begin() + 14));
    bytes object(shared.begin() + 14, shared.end());
    const bytes own = odb_test::record_header(0, 7, ODB_ATTR_OBJECT, 0);
    object.insert(object.end(), own.begin() + 8, own.end());
    add("object (0, 7) inside the header before it, flags 0x000E", object);
  }
  add("object (3, 0x80000000)",
      odb_test::record(3, 0x80000000u, kObject, {}));
  add("attribute 0xFFFFFFFE of (3, 0x80000000), flags 0x8000",
      odb_test::record(3, 0x80000000u, 0xFFFFFFFEu, pattern(3, 9), 0x8000));
  // The same shape with 1 + 13 bytes: the next record's flags read 0x000D,
  // a deleted record of size 0 that a write must not reuse, since its header
  // cannot be rewritten without changing the one before it.
  {
    const bytes shared = odb_test::record_header(2, 0xFFFFFFFFu, 0x00165BFBu, 13, 0, 1);
    add("attribute 0x00165BFB of (2, 0xFFFFFFFF), header_size 1",
        bytes(shared.begin(), shared.begin() + 14));
    bytes slot(shared.begin() + 14, shared.end());
    slot.resize(22, 0);
    add("deleted record of size 0 inside the header before it", slot);
  }
  return f;
}

struct sweep_figures {
  uint64_t variants = 0;
  uint64_t opened = 0;
  uint64_t changed_and_reopened = 0;
  uint64_t values_read = 0;
  uint64_t refused_changes = 0;  // calls of the change step refused with ODB_E_BAD_RECORD
  uint64_t mismatches = 0;
};

// One variant of the file: opened, walked, read, changed, reopened, all of it
// beside the model. Returns an empty string, or what went wrong.
class variant_check {
 public:
  variant_check(const std::string& path, const bytes& image, uint64_t number,
                sweep_figures& figures)
      : path_(path), image_(image), number_(number), figures_(figures) {}

  std::string run() {
    // A new file each time: emptying a file that holds data and writing it
    // again makes some file systems flush it to disk at close.
    std::remove(path_.c_str());
    odb_test::write_file(path_, image_);
    odb_database* db = nullptr;
    const uint32_t lib = odb_test::open_db(path_, ODB_INIT_READ_ONLY, &db);
    model_db model;
    const uint32_t expected = model_db::open(image_, true, model);
    if (kCodes.count(lib) == 0) return "read-only open: a code outside the table: " + hex(lib);
    if (lib != expected) {
      if (lib == ODB_OK) ODB_close(db);
      return "read-only open: library " + hex(lib) + ", model " + hex(expected);
    }
    if (lib != ODB_OK) {
      if (kOpenFailures.count(lib) == 0) return "read-only open failed with " + hex(lib);
      if (db != nullptr) return "a failed open wrote its handle output";
      if (odb_test::read_file(path_) != image_) return "a failed open changed the file";
      return {};
    }
    ++figures_.opened;
    std::string problem = compare(db, model, "read-only");
    const uint32_t closed = ODB_close(db);
    if (problem.empty() && closed != ODB_OK) problem = "ODB_close of the read-only handle: " + hex(closed);
    if (problem.empty() && odb_test::read_file(path_) != image_)
      problem = "opening and reading changed the file";
    if (!problem.empty()) return problem;
    return change_and_reopen();
  }

 private:
  static std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
  }

  // The handle's index, the objects of every type present and every
  // attribute of each, against the model.
  std::string compare(odb_database* db, model_db& model, const char* when) {
    const std::string where = std::string(" (") + when + ")";
    const std::vector<odb::odb_record_entry> index = odb_test::index_entries(db);
    const std::vector<odb_model::entry>& entries = model.entries();
    if (index.size() != entries.size())
      return "the index holds " + std::to_string(index.size()) + " entries, the model " +
             std::to_string(entries.size()) + where;
    std::set<uint32_t> types;
    for (std::size_t i = 0; i < index.size(); ++i) {
      const odb::odb_record_entry& a = index[i];
      const odb_model::entry& b = entries[entries.size() - 1 - i];
      if (b.tag != odb::ODB_BLOCK_TAG || a.header_size != b.header_size || a.flags != b.flags ||
          a.object_type != b.object_type || a.object_id != b.object_id ||
          a.attribute_id != b.attribute_id || a.data_size != b.data_size ||
          a.record_offset != b.record_offset || odb::odb_data_offset(a) != b.data_offset)
        return "index entry " + odb_test::describe(a) + " differs from the model's" + where;
      if ((a.flags & 1) == 0 && a.attribute_id == ODB_ATTR_OBJECT) types.insert(a.object_type);
    }
    for (uint32_t type : types) {
      void* lib_cursor = nullptr;
      cursor model_cursor = kNoCursor;
      for (std::size_t guard = 0;; ++guard) {
        if (guard > index.size()) return "the object walk does not end" + where;
        uint32_t lib_id = 0, model_id = 0;
        const uint32_t a = ODB_obj_enum(db, &lib_cursor, type, &lib_id);
        const uint32_t b = model.obj_enum(&model_cursor, type, &model_id);
        if (a != b) return "ODB_obj_enum of type " + hex(type) + ": " + hex(a) + ", model " + hex(b) + where;
        if (a == ODB_E_NO_MORE) break;
        if (a != ODB_OK) return "ODB_obj_enum: " + hex(a) + where;
        if (lib_id != model_id) return "ODB_obj_enum lists " + hex(lib_id) + ", model " + hex(model_id) + where;
        std::string problem = compare_object(db, model, type, lib_id);
        if (!problem.empty()) return problem + where;
      }
    }
    return {};
  }

  std::string compare_object(odb_database* db, model_db& model, uint32_t type, uint32_t id) {
    const std::string name = "object (" + hex(type) + ", " + hex(id) + ")";
    odb_object_ctx* ctx = nullptr;
    ctx_ref model_ctx = kNullContext;
    const uint32_t opened = ODB_obj_create_ctx(db, type, id, 0, &ctx);
    const uint32_t expected = model.obj_create_ctx(type, id, &model_ctx);
    if (opened != ODB_OK || expected != ODB_OK)
      return "ODB_obj_create_ctx of listed " + name + ": " + hex(opened) + ", model " + hex(expected);
    std::string problem;
    for (std::size_t guard = 0; problem.empty(); ++guard) {
      if (guard > model.entries().size()) {
        problem = "the attribute walk of " + name + " does not end";
        break;
      }
      uint32_t la = 0, ls = 0, ma = 0, ms = 0;
      const uint32_t a = ODB_obj_attribute_enum(ctx, &la, &ls);
      const uint32_t b = model.attribute_enum(model_ctx, &ma, &ms);
      if (a != b || (a == ODB_OK && (la != ma || ls != ms))) {
        problem = "ODB_obj_attribute_enum of " + name + ": " + hex(a) + " (" + hex(la) + ", " +
                  std::to_string(ls) + "), model " + hex(b) + " (" + hex(ma) + ", " +
                  std::to_string(ms) + ")";
        break;
      }
      if (a != ODB_OK) break;
      // A read of the whole value into a buffer one byte longer: the byte
      // after the value must stay as it was.
      bytes lb(ls + 1, 0xA5), mb(ls + 1, 0xA5);
      uint32_t lsize = ls, msize = ms;
      const uint32_t c = ODB_obj_get_attribute(ctx, la, 0, lb.data(), &lsize);
      const uint32_t d = model.get_attribute(model_ctx, ma, 0, mb.data(), &msize);
      if (c != ODB_OK || d != ODB_OK) {
        problem = "reading listed attribute " + hex(la) + " of " + name + ": " + hex(c) +
                  ", model " + hex(d);
      } else if (lsize != msize || lb != mb) {
        problem = "attribute " + hex(la) + " of " + name + " reads other bytes than the model's";
      }
      ++figures_.values_read;
    }
    const uint32_t a = ODB_obj_close_ctx(ctx);
    const uint32_t b = model.obj_close_ctx(model_ctx);
    if (problem.empty() && (a != ODB_OK || b != ODB_OK))
      problem = "ODB_obj_close_ctx: " + hex(a) + ", model " + hex(b);
    return problem;
  }

  // Same code from both sides for one change; a code outside the table or a
  // difference is a failure.
  bool same_code(uint32_t lib, uint32_t model, const std::string& what, std::string& problem) {
    if (kCodes.count(lib) == 0 || lib != model) {
      problem = what + ": library " + hex(lib) + ", model " + hex(model);
      return false;
    }
    if (lib == ODB_E_BAD_RECORD) ++figures_.refused_changes;
    return true;
  }

  // Changes the database through a read-write handle: a resize, an
  // overwrite in place and a new attribute of one object, a new object, and
  // the removal of an object, the objects chosen by the variant's number
  // among those present.
  std::string change(odb_database* db, model_db& model) {
    std::string problem;
    const auto live = model.live_objects();
    if (live.empty()) {
      odb_object_ctx* ctx = nullptr;
      ctx_ref model_ctx = kNullContext;
      uint32_t lib_id = 0, model_id = 0;
      const uint32_t a = ODB_obj_new(db, 4, &lib_id, &ctx);
      const uint32_t b = model.obj_new(4, &model_id, &model_ctx);
      if (!same_code(a, b, "ODB_obj_new", problem)) {
        if (a == ODB_OK) ODB_obj_close_ctx(ctx);
        return problem;
      }
      if (a == ODB_OK) {
        same_code(ODB_obj_set_attribute(ctx, 1, 0, "abc", 3),
                  model.set_attribute(model_ctx, 1, 0, reinterpret_cast<const uint8_t*>("abc"), 3),
                  "ODB_obj_set_attribute on a new object", problem);
        ODB_obj_close_ctx(ctx);
        model.obj_close_ctx(model_ctx);
      }
      return problem;
    }
    const auto removed = live[number_ % live.size()];
    const auto rewritten = live[(number_ / 3 + 1) % live.size()];

    odb_object_ctx* ctx = nullptr;
    ctx_ref model_ctx = kNullContext;
    const std::string name = "(" + hex(rewritten.first) + ", " + hex(rewritten.second) + ")";
    if (!same_code(ODB_obj_create_ctx(db, rewritten.first, rewritten.second, 0, &ctx),
                   model.obj_create_ctx(rewritten.first, rewritten.second, &model_ctx),
                   "ODB_obj_create_ctx " + name, problem))
      return problem;
    if (ctx == nullptr) return "ODB_obj_create_ctx gave no context for " + name;
    // The first attribute is resized, the second overwritten with its own
    // size; then a new attribute is written.
    for (int k = 0; k < 2 && problem.empty(); ++k) {
      uint32_t la = 0, ls = 0, ma = 0, ms = 0;
      const uint32_t a = ODB_obj_attribute_enum(ctx, &la, &ls);
      const uint32_t b = model.attribute_enum(model_ctx, &ma, &ms);
      if (!same_code(a, b, "ODB_obj_attribute_enum " + name, problem)) break;
      if (a != ODB_OK) break;
      if (la != ma || ls != ms) {
        problem = "ODB_obj_attribute_enum " + name + " lists another attribute than the model";
        break;
      }
      if (la == 0 || la == ODB_ATTR_OBJECT) continue;  // ids a write refuses
      const uint32_t size = k == 0 ? (ls == 0 ? 2 : ls - 1) : ls;
      const bytes value = pattern(size + 1, static_cast<uint8_t>(number_));
      same_code(ODB_obj_set_attribute(ctx, la, 0, value.data(), size),
                model.set_attribute(model_ctx, ma, 0, value.data(), size),
                "ODB_obj_set_attribute " + name + " attribute " + hex(la) + " size " +
                    std::to_string(size),
                problem);
    }
    if (problem.empty()) {
      const bytes value = pattern(3, 0x5A);
      same_code(ODB_obj_set_attribute(ctx, 9, 0, value.data(), 3),
                model.set_attribute(model_ctx, 9, 0, value.data(), 3),
                "ODB_obj_set_attribute " + name + " attribute 9", problem);
    }
    const uint32_t a = ODB_obj_close_ctx(ctx);
    const uint32_t b = model.obj_close_ctx(model_ctx);
    if (!problem.empty()) return problem;
    if (!same_code(a, b, "ODB_obj_close_ctx", problem)) return problem;

    // A new object: its record takes a free slot of size 0 if one may be
    // reused.
    uint32_t lib_id = 0, model_id = 0;
    const uint32_t new_type = removed.first;
    if (!same_code(ODB_obj_new(db, new_type, &lib_id, &ctx),
                   model.obj_new(new_type, &model_id, &model_ctx),
                   "ODB_obj_new", problem))
      return problem;
    if (lib_id != model_id) return "ODB_obj_new chose " + hex(lib_id) + ", model " + hex(model_id);
    ODB_obj_close_ctx(ctx);
    model.obj_close_ctx(model_ctx);

    const std::string removed_name = "(" + hex(removed.first) + ", " + hex(removed.second) + ")";
    if (!same_code(ODB_obj_create_ctx(db, removed.first, removed.second, 0, &ctx),
                   model.obj_create_ctx(removed.first, removed.second, &model_ctx),
                   "ODB_obj_create_ctx " + removed_name, problem))
      return problem;
    if (ctx == nullptr) return {};  // removed above already through a wildcard id
    same_code(ODB_obj_remove(ctx), model.obj_remove(model_ctx), "ODB_obj_remove " + removed_name,
              problem);
    ODB_obj_close_ctx(ctx);
    model.obj_close_ctx(model_ctx);
    return problem;
  }

  std::string change_and_reopen() {
    odb_database* db = nullptr;
    model_db model;
    const uint32_t lib = odb_test::open_db(path_, 0, &db);
    const uint32_t expected = model_db::open(image_, false, model);
    if (lib != ODB_OK || expected != ODB_OK) {
      if (lib == ODB_OK) ODB_close(db);
      return "read-write open of a file that opened read-only: " + hex(lib) + ", model " +
             hex(expected);
    }
    std::string problem = change(db, model);
    const uint32_t closed = ODB_close(db);
    const uint32_t model_closed = model.close();
    if (!problem.empty()) return "changing: " + problem;
    if (closed != model_closed) return "ODB_close after the changes: " + hex(closed);
    const bytes after = odb_test::read_file(path_);
    if (after != model.file()) {
      std::size_t at = 0;
      while (at < after.size() && at < model.file().size() && after[at] == model.file()[at]) ++at;
      return "after the changes the file differs from the model's: " + std::to_string(after.size()) +
             " bytes, model " + std::to_string(model.file().size()) + ", first difference at " +
             std::to_string(at);
    }
    const std::string self = model.self_check();
    if (!self.empty()) return "model self-check: " + self;

    // The changed file opens again, and holds what the model holds.
    model_db again;
    const uint32_t reopened = odb_test::open_db(path_, ODB_INIT_READ_ONLY, &db);
    const uint32_t model_reopened = model_db::open(after, true, again);
    if (reopened != ODB_OK)
      return "the changed file no longer opens: " + hex(reopened) + " (model " +
             hex(model_reopened) + ")";
    if (model_reopened != ODB_OK) {
      ODB_close(db);
      return "the model's changed file no longer opens: " + hex(model_reopened);
    }
    problem = compare(db, again, "after the changes");
    ODB_close(db);
    if (problem.empty()) ++figures_.changed_and_reopened;
    return problem;
  }

  const std::string& path_;
  const bytes& image_;
  uint64_t number_;
  sweep_figures& figures_;
};

class DamagedFileSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = build_base_file();
    path_ = dir_.file("sweep.xdb");
  }

  // Runs one variant; reports a mismatch with what the variant is.
  void check(const bytes& image, const std::string& what) {
    if (figures_.mismatches >= 20) return;  // enough to go on
    ++figures_.variants;
    variant_check run(path_, image, figures_.variants, figures_);
    const std::string problem = run.run();
    if (problem.empty()) return;
    ++figures_.mismatches;
    ADD_FAILURE() << what << ": " << problem;
  }

  // Names the byte: the record it lies in and its place there.
  std::string byte_name(std::size_t at) const {
    if (at < 148) return "file header byte " + std::to_string(at);
    for (const record_layout& r : base_.records) {
      if (at >= r.offset && at < r.offset + r.extent)
        return "byte " + std::to_string(at) + " (" + std::to_string(at - r.offset) + " of " +
               r.what + ")";
    }
    return "byte " + std::to_string(at);
  }

  void report(const char* what) const {
    std::cout << what << ": " << figures_.variants << " variants of a " << base_.image.size()
              << "-byte file, " << figures_.opened << " opened, " << figures_.changed_and_reopened
              << " changed and opened again, " << figures_.values_read << " values read, "
              << figures_.refused_changes << " changes refused with ODB_E_BAD_RECORD, "
              << figures_.mismatches << " mismatches\n";
  }

  odb_test::scratch_dir dir_;
  std::string path_;
  base_file base_;
  sweep_figures figures_;
};

TEST_F(DamagedFileSweep, TheUndamagedFileOpensWithEveryRecord) {
  ASSERT_GE(base_.image.size(), 400u);
  ASSERT_LE(base_.image.size(), 640u);
  model_db model;
  ASSERT_EQ(model_db::open(base_.image, true, model), ODB_OK);
  ASSERT_EQ(model.entries().size(), base_.records.size());
  check(base_.image, "the undamaged file");
  EXPECT_EQ(figures_.opened, 1u);
  EXPECT_EQ(figures_.changed_and_reopened, 1u);
  // The first walk alone reads 4 + 1 + 2 + 1 values.
  EXPECT_GE(figures_.values_read, 8u);
}

TEST_F(DamagedFileSweep, EveryByteFlippedZeroedAndSetToFF) {
  struct change {
    const char* name;
    uint8_t (*apply)(uint8_t);
  };
  const change changes[] = {
      {"flipped", [](uint8_t b) { return static_cast<uint8_t>(b ^ 0xFF); }},
      {"set to 0x00", [](uint8_t) { return uint8_t{0x00}; }},
      {"set to 0xFF", [](uint8_t) { return uint8_t{0xFF}; }},
  };
  uint64_t unchanged = 0;
  for (const change& c : changes) {
    for (std::size_t at = 0; at < base_.image.size(); ++at) {
      bytes image = base_.image;
      image[at] = c.apply(image[at]);
      if (image[at] == base_.image[at]) {
        ++unchanged;  // the byte already holds that value
        continue;
      }
      check(image, byte_name(at) + " " + c.name);
    }
  }
  report("byte changes");
  std::cout << "  " << unchanged << " byte changes left the file as it was and were not run\n";
  // A byte of attribute data changed leaves a file that opens.
  EXPECT_GT(figures_.opened, 3 * 100u);
}

TEST_F(DamagedFileSweep, EveryLength) {
  for (std::size_t length = 0; length <= base_.image.size(); ++length) {
    const bytes image(base_.image.begin(), base_.image.begin() + static_cast<std::ptrdiff_t>(length));
    check(image, "the file cut to " + std::to_string(length) + " bytes");
  }
  report("truncations");
  // A cut exactly between two records opens: at 148, and at the end of each
  // record whose 22-byte header lies whole before the cut (not after the two
  // 14-byte records, whose headers the next records share).
  const auto whole = std::count_if(base_.records.begin(), base_.records.end(),
                                   [](const record_layout& r) { return r.extent >= 22; });
  EXPECT_EQ(static_cast<std::size_t>(whole), base_.records.size() - 2);
  EXPECT_EQ(figures_.opened, static_cast<uint64_t>(whole) + 1);
}

}  // namespace

#include "model/reference_model.cpp"
