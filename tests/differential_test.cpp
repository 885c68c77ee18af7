// SPDX-License-Identifier: MIT
// The library against the reference model: long seeded random sequences of
// calls run on both side by side, with the same result code and the same
// outputs required after every call and the same file bytes whenever the
// database is closed.
//
// XFERDB_DIFF_OPS sets the total number of operations of the random runs
// (default 200000, shared among the seeds).
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/library_pairs.h"
#include "model/reference_model.h"
#include "test_support.h"
#include "xferdb/file/file_cache.h"

namespace {

using odb_model::ctx_pair;
using odb_model::ctx_ref;
using odb_model::cursor;
using odb_model::kForeignCursor;
using odb_model::kJunkContext;
using odb_model::kNoCursor;
using odb_model::kNullContext;
using odb_model::model_db;
using odb_model::walk_pair;
using odb_test::bytes;

// op_enum indexes this table with a literal % 5, so its length and that number have to change
// together.
constexpr uint32_t kTypes[] = {0, 1, 2, 3, 0xFFFFFFFFu};
// Ids that an attribute can normally be written under. 0 and ODB_ATTR_OBJECT are left out because
// they cannot be written; op_set, op_get and op_bad mix those two in at odds of their own.
constexpr uint32_t kAttrs[] = {1, 2, 3, 10, 20, 0x7FFFFFFFu, 0xFFFFFFFEu};
// Few and small sizes, so that many records end up with equal lengths. pick_size adds other sizes
// on top of these.
constexpr uint32_t kSizes[] = {0, 1, 3, 7, 16};
// Ids at the ends of the 32-bit range and on both sides of 0x7FFFFFFF and 0x80000000, next to a
// few small ones that collide with ids already in use.
constexpr uint32_t kImportIds[] = {0,           1,           2,           3,
                                   4,           5,           0x7FFFFFFEu, 0x7FFFFFFFu,
                                   0x80000000u, 0x80000001u, 0xFFFFFFFDu, 0xFFFFFFFEu,
                                   0xFFFFFFFFu};
// The list may reach 13 for a moment: add_context appends first and then closes a randomly chosen
// context.
constexpr std::size_t kMaxContexts = 12;
constexpr std::size_t kWalks = 4;
// Starting value of output variables. If it is still there after a call, the call did not write
// that output; the same goes for kUnwrittenId.
constexpr ctx_ref kUnwrittenRef = -77;
constexpr uint32_t kUnwrittenId = 0x5EED5EEDu;

// Unset, empty, zero and non-numeric text all give the default, since strtoull returns 0 when it
// finds no digits. Text such as 500x is read as 500.
uint64_t total_operations() {
  const char* text = std::getenv("XFERDB_DIFF_OPS");
  if (text == nullptr || *text == '\0') return 200000;
  const unsigned long long value = std::strtoull(text, nullptr, 10);
  return value == 0 ? 200000 : value;
}

template <std::size_t N>
uint32_t pick(std::mt19937& rng, const uint32_t (&values)[N]) {
  // N comes from the array's type, so a table can grow without a change here. One call takes one
  // draw from the generator.
  return values[rng() % N];
}

// A valid record image of any header size: for a header shorter than 22 bytes
// the data begins inside the header, so the overlapping bytes are the header's.
bytes record_image(uint16_t header_size, uint16_t flags, uint32_t type, uint32_t id,
                   uint32_t attribute, uint32_t data_size, std::mt19937& rng, bool zero_data) {
  odb_model::entry e;
  e.tag = odb_model::kBlockTag;
  e.header_size = header_size;
  e.flags = flags;
  e.object_type = type;
  e.object_id = id;
  e.attribute_id = attribute;
  e.data_size = data_size;
  // The length the record takes up in the file. It has to be at least 22, or the final resize
  // would cut off part of the encoded header.
  const std::size_t extent = std::size_t{header_size} + data_size;
  // The buffer has room for a whole 22-byte header whatever header_size says. With header_size 10
  // and data_size 14 the extent is 24: bytes 0 to 21 come from the encoder and only bytes 22 and
  // 23 from the generator.
  bytes out(std::max<std::size_t>(extent, 22), 0);
  // Zeroing starts at header_size, not at 22. With header_size 30, bytes 22 to 29 stay random even
  // for zeroed data, so a long header carries content of its own.
  for (std::size_t i = 22; i < out.size(); ++i)
    out[i] = zero_data && i >= header_size ? 0 : static_cast<uint8_t>(rng());
  odb_model::encode_record_header(e, out.data());
  out.resize(extent);
  return out;
}

// A database image with records of every kind: header sizes above and below
// 22, deleted slots (some with a key and data left in them), flag bits beyond
// bit 0, duplicate keys, attributes without an object record, odd offsets.
// With `across_chunk`, a deleted slot of nearly a file cache chunk comes
// first, so that the records and every later append lie across the end of
// the cache's first chunk.
bytes crafted_image(std::mt19937& rng, bool across_chunk = false) {
  bytes image = odb_test::new_file_header();
  // One image in three has a file header longer than 148 bytes. The field at offset 16 must count
  // the 1 to 60 added bytes, because the first record starts where the header ends; an odd gap
  // also gives odd record offsets.
  if (rng() % 3 == 0) {
    const uint32_t gap = 1 + rng() % 60;
    odb_test::put_u16(image, 16, static_cast<uint16_t>(148 + gap));
    for (uint32_t i = 0; i < gap; ++i) image.push_back(static_cast<uint8_t>(rng()));
  }
  if (across_chunk) {
    // Chosen so that this slot, with its 22-byte header, ends 0 to 399 bytes before the end of the
    // chunk. At least 20 records of 22 bytes or more follow, 440 bytes in all, so the records are
    // sure to pass the boundary.
    const uint32_t size =
        odb::ODB_FILE_CACHE_CHUNK_SIZE - static_cast<uint32_t>(image.size()) - 22 - rng() % 400;
    image = odb_test::concat({image, record_image(22, 1, 0, 0, 0, size, rng, true)});
  }
  const int count = 20 + static_cast<int>(rng() % 60);
  for (int r = 0; r < count; ++r) {
    uint16_t header_size = 22;
    // Shape 0 gives a long header of 23 to 42 bytes, shape 1 a short one of 0 to 21, and the other
    // eight values leave the usual 22.
    const uint32_t shape = rng() % 10;
    if (shape == 0) header_size = static_cast<uint16_t>(23 + rng() % 20);
    if (shape == 1) header_size = static_cast<uint16_t>(rng() % 22);
    const bool deleted = rng() % 5 == 0;
    uint16_t flags = deleted ? 1 : 0;
    // The extra bits leave bit 0 alone, so whether the record counts as deleted stays as decided
    // above.
    if (rng() % 12 == 0) flags = static_cast<uint16_t>(flags | (rng() % 2 ? 0x8000 : 0x0006));
    uint32_t type = pick(rng, kTypes);
    // Six ids and five types make few enough keys that 20 to 79 records produce duplicates.
    uint32_t id = 1 + rng() % 6;
    if (rng() % 8 == 0) id = pick(rng, kImportIds);
    uint32_t attribute = rng() % 3 == 0 ? ODB_ATTR_OBJECT : pick(rng, kAttrs);
    uint32_t size = rng() % 6 == 0 ? rng() % 40 : pick(rng, kSizes);
    // Object records mostly carry no data, but about one in four keeps the size drawn, so that
    // this case occurs too.
    if (attribute == ODB_ATTR_OBJECT && rng() % 4 != 0) size = 0;
    // Two deleted slots in three have their key cleared; the rest keep the old key, which a search
    // must not mistake for a live record.
    if (deleted && rng() % 3 != 0) type = id = attribute = 0;
    // Keeps the extent at 22 or more, as record_image needs. With header_size 10 and size 3 the
    // sum is 13, so size becomes 12 to 21 and the extent 22 to 31.
    if (header_size < 22 && header_size + size < 22) size = 22 - header_size + rng() % 10;
    image = odb_test::concat({image, record_image(header_size, flags, type, id, attribute, size,
                                                  rng, deleted && rng() % 2 == 0)});
  }
  return image;
}

// A change to a file image, with the words that name it in a failure report.
struct mutation {
  bytes image;
  std::string what;
};

// Makes one change to a copy of the image and describes it. The model is consulted only for where
// records lie and what their fields hold; it is not changed, so it describes the original image
// and not the result.
mutation mutate(const bytes& original, const model_db& model, std::mt19937& rng) {
  mutation m{original, {}};
  bytes& b = m.image;
  char text[200];
  const auto& entries = model.entries();
  switch (rng() % 6) {
    case 0: {
      // The + 1 lets the length be anything from 0 to the full size, so the cut can empty the
      // image or leave it as it was.
      const std::size_t length = rng() % (b.size() + 1);
      b.resize(length);
      std::snprintf(text, sizeof text, "cut to %zu bytes", length);
      break;
    }
    case 1: {
      const std::size_t at = rng() % b.size();
      // Zero, 0xFF and a random value come up about a third of the time each, so the extreme
      // values are far more frequent than they would be by chance.
      const uint8_t value = rng() % 3 == 0 ? 0 : rng() % 2 ? 0xFF : static_cast<uint8_t>(rng());
      // The text is made before the byte is stored, because it reports the old value as well.
      std::snprintf(text, sizeof text, "byte %zu: %02X -> %02X", at, b[at], value);
      b[at] = value;
      break;
    }
    case 2: {
      // One time in three there are at least 22 stray bytes, enough for a whole record header;
      // otherwise 1 to 30, which is mostly a tail too short to hold one.
      const std::size_t n = rng() % 3 == 0 ? 22 + rng() % 20 : 1 + rng() % 30;
      for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(rng()));
      // Half of the tails that are long enough start with two fixed bytes, while the fields after
      // them stay random.
      if (n >= 22 && rng() % 2) {
        b[b.size() - n] = 0xFB;
        b[b.size() - n + 1] = 0x5B;
      }
      std::snprintf(text, sizeof text, "%zu stray bytes appended", n);
      break;
    }
    case 3:
    // Two of the six draws lead here, so changed record fields are twice as frequent as any other
    // kind of change.
    case 4: {
      if (entries.empty()) {
        std::snprintf(text, sizeof text, "nothing changed");
        break;
      }
      const odb_model::entry& e = entries[rng() % entries.size()];
      const std::size_t at = static_cast<std::size_t>(e.record_offset);
      // The image may be shorter than the one the model was opened from, as when a second change
      // follows a cut. A record whose 22 header bytes no longer fit is left alone, which keeps the
      // writes below inside the buffer.
      if (at + 22 > b.size()) {
        std::snprintf(text, sizeof text, "nothing changed");
        break;
      }
      const uint32_t extent = e.header_size + e.data_size;
      uint16_t header_size = e.header_size;
      uint32_t data_size = e.data_size;
      uint16_t flags = e.flags;
      uint16_t tag = odb_model::kBlockTag;
      switch (rng() % 6) {
        // For a record of 22 + 7 = 29 bytes, a choice of 10 gives 10 + 19, and a choice of 40 is
        // lowered to 29 with no data. The records after it stay where they were, because the sum
        // does not change.
        case 0: {  // the same extent, another split between header and data
          const uint16_t choices[] = {0, 1, 10, 18, 21, 23, 30, 40};
          header_size = choices[rng() % 8];
          if (header_size > extent) header_size = static_cast<uint16_t>(extent);
          data_size = extent - header_size;
          break;
        }
        case 1: {
          // data_size is kept here, so unless the draw equals the old header_size the extent
          // changes and the next record is looked for at another place.
          const uint16_t choices[] = {0, 1, 10, 21, 22, 23, 30, 255, 65535};
          header_size = choices[rng() % 9];
          break;
        }
        case 2: {
          // Off by one either way, both ends of the signed and unsigned ranges, and a size that
          // takes data_offset exactly to 0x7FFFFFFF. For data_size 0, the value minus one wraps to
          // 0xFFFFFFFF.
          const uint32_t choices[] = {0, data_size + 1, data_size - 1, 0x7FFFFFFFu, 0xFFFFFFFFu,
                                      0x7FFFFFFFu - e.data_offset};
          data_size = choices[rng() % 6];
          break;
        }
        case 3:
          flags = static_cast<uint16_t>(rng());
          break;
        case 4:
          // Turns a live record into a deleted one or the reverse, and leaves the other flag bits
          // alone.
          flags = static_cast<uint16_t>(flags ^ 1);
          break;
        default:
          tag = 0x5BFA;
          break;
      }
      // All four fields are written back whatever was drawn; the ones not chosen still hold the
      // record's own values, so they do not change.
      odb_test::put_u16(b, at, tag);
      odb_test::put_u16(b, at + 2, header_size);
      odb_test::put_u16(b, at + 4, flags);
      odb_test::put_u32(b, at + 18, data_size);
      std::snprintf(text, sizeof text,
                    "record at %zu: tag %04X header_size %u -> %u data_size %u -> %u flags %04X",
                    at, tag, e.header_size, header_size, e.data_size, data_size, flags);
      break;
    }
    default: {
      const std::size_t length = b.size();
      // Places a header could plausibly end: just around 148, at the end of the file and one byte
      // past it, and at the first or second record. The last of these makes the scan start one
      // record late.
      uint32_t choices[] = {0,
                            147,
                            148,
                            149,
                            static_cast<uint32_t>(length),
                            static_cast<uint32_t>(length + 1),
                            65535,
                            entries.empty() ? 148u : static_cast<uint32_t>(entries[0].record_offset),
                            entries.size() < 2 ? 148u
                                               : static_cast<uint32_t>(entries[1].record_offset)};
      uint32_t value = choices[rng() % 9];
      // The field has 16 bits. A file length of 70000 would otherwise be stored as 4464; the limit
      // keeps it a value at the top of the range.
      if (value > 65535) value = 65535;
      std::snprintf(text, sizeof text, "file header_size %u -> %u", odb_test::get_u16(b, 16),
                    value);
      odb_test::put_u16(b, 16, static_cast<uint16_t>(value));
      if (rng() % 4 == 0) {
        b[18] = static_cast<uint8_t>(rng());
        // Half the time the high byte is set to 1, so that low bytes get tested under a fixed high
        // byte as well as under random ones.
        b[19] = rng() % 2 ? 1 : static_cast<uint8_t>(rng());
        std::snprintf(text + std::strlen(text), sizeof text - std::strlen(text),
                      ", version %02X%02X", b[19], b[18]);
      }
      break;
    }
  }
  m.what = text;
  return m;
}

// Records given another split of the same extent between header and data
// (header_size above or below 22): the file still opens, with records that
// must be deleted keeping their header_size, or refused.
mutation reshape(const bytes& original, const model_db& model, std::mt19937& rng) {
  mutation m{original, "reshaped records:"};
  const auto& entries = model.entries();
  if (entries.empty()) return m;
  // The same record may be drawn more than once. The extent is computed from the model and not
  // from the changed image, so a later split replaces the earlier one without moving any record.
  const int count = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < count; ++k) {
    const odb_model::entry& e = entries[rng() % entries.size()];
    const uint32_t extent = e.header_size + e.data_size;
    const uint16_t choices[] = {0, 6, 10, 18, 21, 23, 26, 30, 40};
    const uint16_t header_size = choices[rng() % 9];
    // The data size would wrap below zero. For an extent of 29 the choices 30 and 40 are skipped,
    // so a round may change nothing and leave the description without entries.
    if (header_size > extent) continue;
    const std::size_t at = static_cast<std::size_t>(e.record_offset);
    odb_test::put_u16(m.image, at + 2, header_size);
    odb_test::put_u32(m.image, at + 18, extent - header_size);
    m.what += " " + std::to_string(at) + " (" + std::to_string(header_size) + "+" +
              std::to_string(extent - header_size) + ")";
  }
  return m;
}

// One random run: a database file in a scratch folder, the library's handle on
// it and the model's.
class differential_run {
 public:
  // Brings library and model to the same starting state, from a new file or from a crafted one. A
  // mismatch here sets failed_, and run() then does no operations. The seed fixes every later
  // choice, so a failure can be repeated from the seed in its report.
  differential_run(uint32_t seed, bool crafted) : seed_(seed), rng_(seed) {
    path_ = dir_.file("db.xdb");
    if (crafted) {
      const bytes image = crafted_image(rng_, chance(2));
      odb_test::write_file(path_, image);
      const bool read_only = chance(3);
      const uint32_t model_code = model_db::open(image, read_only, model_);
      EXPECT_EQ(model_code, ODB_OK) << "the crafted image does not open in the model";
      const uint32_t lib_code =
          odb_test::open_db(path_, read_only ? ODB_INIT_READ_ONLY : 0, &db_);
      same(lib_code, model_code, "open of the crafted image");
      make_other_database();
    } else {
      model_ = model_db::create();
      // model_db::create returns a model and no code, so the library's code is held against ODB_OK
      // directly.
      same(odb_test::open_db(path_, ODB_INIT_CREATE, &db_), ODB_OK, "create");
      make_other_database();
      if (!failed_) after_create();
    }
  }

  ~differential_run() {
    // The second database stays open for the whole run and is closed here. The destructor body
    // runs before the members are destroyed, so this comes before dir_ goes away.
    if (other_ != nullptr) ODB_close(other_);
  }

  // Runs until the count is reached or the first failure. After a mismatch the two sides are no
  // longer in step, and further comparisons would say nothing.
  void run(uint64_t operations) {
    schedule_reopen();
    for (op_ = 0; op_ < operations && !failed_; ++op_) {
      step();
      // After operations 999, 1999 and so on. The check covers whole databases, so it is not
      // repeated at every step.
      if (!failed_ && op_ % 1000 == 999) self_check();
    }
    if (!failed_) close_and_compare();
  }

  bool failed() const { return failed_; }
  // A reopen replaces model_, and its counters with it. open_both adds the old ones to counters_,
  // and the current model's are added here.
  odb_model::model_counters counters() const {
    odb_model::model_counters all = counters_;
    all += model_.counters();
    return all;
  }
  const std::map<std::string, uint64_t>& tally() const { return tally_; }

 private:
  // ---- reporting

  void note(const char* format, ...) {
    // Called after an operation and before its results are compared, so that the failing operation
    // is in the trace when fail() prints it.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The tally key is the first word, some qualifiers and the eight characters after the first
    // arrow. "enum w2 type 00000002 reset -> 00000000" is counted under "enum reset 00000000". A
    // new message therefore has to put its %08X code right after its first arrow; messages without
    // an arrow are not counted.
    if (const char* arrow = std::strstr(text, "-> ")) {
      std::string key(text, std::strcspn(text, " "));
      if (std::strstr(text, "reset")) key += " reset";
      if (std::strstr(text, "damaged")) key += " damaged";
      if (std::strstr(text, "foreign")) key += " foreign";
      if (std::strstr(text, "null")) key += " null";
      key.append(" ").append(arrow + 3, 8);
      ++tally_[key];
    }
    char line[300];
    std::snprintf(line, sizeof line, "#%" PRIu64 " %s", op_, text);
    trace_.emplace_back(line);
    // Only the latest 40 operations are kept for the report.
    if (trace_.size() > 40) trace_.pop_front();
  }

  void fail(const std::string& what) {
    // The first mismatch is the one worth reading, so later ones are dropped. ADD_FAILURE does not
    // leave the function, so callers return by themselves or check failed_.
    if (failed_) return;
    failed_ = true;
    std::string recent;
    for (const std::string& line : trace_) recent += "  " + line + "\n";
    ADD_FAILURE() << "seed " << seed_ << ", operation " << op_ << ": " << what
                  << "\nrecent operations (model contexts c<n>, walks w<n>):\n"
                  << recent;
  }

  // Returns false after a mismatch so that the caller can stop before it uses outputs the two
  // sides disagree on.
  bool same(uint64_t lib, uint64_t model, const char* what) {
    if (lib == model) return true;
    char text[200];
    std::snprintf(text, sizeof text, "%s: library 0x%" PRIX64 ", model 0x%" PRIX64, what, lib,
                  model);
    fail(text);
    return false;
  }

  bool expect(bool condition, const char* what) {
    if (!condition) fail(what);
    return condition;
  }

  // Checks the model against its own rules and the library against its own bookkeeping, so an
  // inner fault can show before it reaches a result code.
  void self_check() {
    const std::string problem = model_.self_check();
    if (!problem.empty()) fail("model self-check: " + problem);
    // The library's object slots, runs and groups alike, name exactly each
    // object's live records.
    for (odb_database* db : {db_, other_}) {
      // db_ is null when this is called from close_and_compare, after the handle was closed.
      if (db == nullptr) continue;
      const std::string slots = odb_test::object_slots_problem(db);
      if (!slots.empty()) fail("object slots: " + slots);
    }
  }

  // ---- random choices

  uint32_t rnd(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  // True once in one_in draws on average; chance(1) is true every time.
  bool chance(uint32_t one_in) { return rnd(one_in) == 0; }

  uint32_t pick_size() {
    // 85 in 100 come from kSizes, 12 are anything from 0 to 39, and 3 are large.
    const uint32_t r = rnd(100);
    if (r < 85) return pick(rng_, kSizes);
    if (r < 97) return rnd(40);
    const uint32_t large[] = {100, 1000, 4096};
    return pick(rng_, large);
  }

  bytes random_bytes(uint32_t n) {
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng_());
    return out;
  }

  // A context to work through; makes one when there is none.
  int pick_context() {
    // Returns an index into ctxs_, or -1 when no context could be made, as can happen when the
    // database refuses new objects and holds no live ones. Callers must check for -1 before they
    // index.
    if (ctxs_.empty()) {
      if (!chance(3)) op_create_ctx_existing();
      if (ctxs_.empty() && !failed_) op_new(pick(rng_, kTypes));
      if (ctxs_.empty()) return -1;
    }
    return static_cast<int>(rnd(static_cast<uint32_t>(ctxs_.size())));
  }

  // ---- the driver loop

  void schedule_reopen() { until_reopen_ = 200 + rnd(1500); }

  void step() {
    // The value is tested before it is lowered: with 200 left, 200 ordinary steps pass and the
    // next one reopens. reopen() sets a new count.
    if (until_reopen_-- == 0) {
      reopen();
      return;
    }
    // Once the model has more than 2500 entries, removal of whole types gets extra weight, about
    // one step in 50.
    if (model_.entries().size() > 2500 && chance(50)) {
      op_remove_type(pick(rng_, kTypes));
      return;
    }
    // Rare on a live database. After a destroy it comes up once in 15 steps, so that a second
    // destroy on the same handle is tried before the reopen.
    if (chance(model_.destroyed() ? 15 : 20000)) {
      op_destroy();
      return;
    }
    // The bounds are cumulative, in thousandths: 0 to 69 is 7 % new objects, 229 to 489 is 26.1 %
    // writes, 550 to 749 is 20 % reads. Changing one bound also changes the share of the operation
    // after it.
    const uint32_t r = rnd(1000);
    if (r < 70) return op_new(pick(rng_, kTypes));
    if (r < 110) return op_import();
    if (r < 140) return op_create_ctx_existing();
    if (r < 170) return op_create_ctx_random();
    if (r < 215) return op_close_random();
    if (r < 227) return op_remove();
    if (r < 229) return op_remove_type(pick(rng_, kTypes));
    if (r < 490) return op_set(false);
    if (r < 550) return op_set(true);
    if (r < 750) return op_get();
    if (r < 860) return op_enum();
    if (r < 950) return op_attribute_enum();
    if (r < 997) return op_bad();
    return op_change_mode();
  }

  void add_context(odb_object_ctx* lib, ctx_ref model) {
    ctxs_.push_back({lib, model});
    // The context closed may be the one just added, so a caller cannot count on the last element
    // of ctxs_ being its own.
    if (ctxs_.size() > kMaxContexts) op_close(static_cast<int>(rnd(ctxs_.size())));
  }

  void op_new(uint32_t type) {
    // Both id variables start with the same value, so comparing them afterwards also shows an id
    // written by only one side.
    uint32_t lib_id = kUnwrittenId, model_id = kUnwrittenId;
    odb_object_ctx* lib_ctx = sentinel_ctx();
    ctx_ref model_ctx = kUnwrittenRef;
    const uint32_t lib = ODB_obj_new(db_, type, &lib_id, &lib_ctx);
    const uint32_t model = model_.obj_new(type, &model_id, &model_ctx);
    note("new type %08X -> %08X id %08X c%d", type, model, model_id, model_ctx);
    if (!same(lib, model, "ODB_obj_new code") || !same(lib_id, model_id, "ODB_obj_new id"))
      return;
    take_context(lib, lib_ctx, model_ctx, "ODB_obj_new");
  }

  void op_import() {
    const uint32_t type = pick(rng_, kTypes);
    uint32_t id;
    const uint32_t r = rnd(10);
    // Three in ten are edge ids, five in ten are 1 to 50, and two in ten are the id of a live
    // object. That object may be of another type than the one drawn, so this id is not necessarily
    // a duplicate.
    if (r < 3) {
      id = pick(rng_, kImportIds);
    } else if (r < 8) {
      id = 1 + rnd(50);
    } else {
      const auto live = model_.live_objects();
      id = live.empty() ? 7 : live[rnd(static_cast<uint32_t>(live.size()))].second;
    }
    odb_object_ctx* lib_ctx = sentinel_ctx();
    ctx_ref model_ctx = kUnwrittenRef;
    const uint32_t lib = ODB_obj_import(db_, type, id, &lib_ctx);
    const uint32_t model = model_.obj_import(type, id, &model_ctx);
    note("import (%08X, %08X) -> %08X c%d", type, id, model, model_ctx);
    if (!same(lib, model, "ODB_obj_import code")) return;
    take_context(lib, lib_ctx, model_ctx, "ODB_obj_import");
  }

  // After new or import: a context on success, the caller's variable untouched
  // otherwise.
  void take_context(uint32_t code, odb_object_ctx* lib_ctx, ctx_ref model_ctx, const char* call) {
    // The library's code was already found equal to the model's, so one test decides for both
    // sides.
    if (code == ODB_OK) {
      if (!expect(lib_ctx != sentinel_ctx() && lib_ctx != nullptr,
                  (std::string(call) + " returned ODB_OK without a context").c_str()))
        return;
      add_context(lib_ctx, model_ctx);
    } else {
      expect(lib_ctx == sentinel_ctx(),
             (std::string(call) + " wrote its context output on failure").c_str());
    }
  }

  void create_ctx(uint32_t type, uint32_t id) {
    odb_object_ctx* lib_ctx = sentinel_ctx();
    ctx_ref model_ctx = kUnwrittenRef;
    // The model's call takes no mode: whatever bits are passed, the library has to behave the
    // same.
    const uint32_t mode = static_cast<uint32_t>(rng_());
    const uint32_t lib = ODB_obj_create_ctx(db_, type, id, mode, &lib_ctx);
    const uint32_t model = model_.obj_create_ctx(type, id, &model_ctx);
    note("create_ctx (%08X, %08X) -> %08X c%d", type, id, model, model_ctx);
    if (!same(lib, model, "ODB_obj_create_ctx code")) return;
    if (lib == ODB_OK) {
      if (!expect(lib_ctx != nullptr && lib_ctx != sentinel_ctx(),
                  "ODB_obj_create_ctx returned ODB_OK without a context"))
        return;
      add_context(lib_ctx, model_ctx);
    } else {
      // Unlike new and import, this call must clear its output when it fails, so the sentinel must
      // not survive.
      expect(lib_ctx == nullptr, "ODB_obj_create_ctx left its output non-null on failure");
    }
  }

  void op_create_ctx_existing() {
    const auto live = model_.live_objects();
    // Without a live object, or one time in ten, the context is asked for with object id 0, which
    // stands for a whole type.
    if (live.empty() || chance(10)) return create_ctx(pick(rng_, kTypes), 0);
    const auto& object = live[rnd(static_cast<uint32_t>(live.size()))];
    create_ctx(object.first, object.second);
  }

  void op_create_ctx_random() {
    const uint32_t id = chance(3) ? pick(rng_, kImportIds) : rnd(20);
    create_ctx(pick(rng_, kTypes), id);
  }

  void op_close(int k) {
    // A copy, because the element may be erased from ctxs_ below.
    const ctx_pair pair = ctxs_[k];
    const uint32_t lib = ODB_obj_close_ctx(pair.lib);
    const uint32_t model = model_.obj_close_ctx(pair.model);
    note("close_ctx c%d -> %08X", pair.model, model);
    if (!same(lib, model, "ODB_obj_close_ctx code")) return;
    if (lib == ODB_OK) ctxs_.erase(ctxs_.begin() + k);
  }

  void op_close_random() {
    if (ctxs_.empty()) return;
    op_close(static_cast<int>(rnd(static_cast<uint32_t>(ctxs_.size()))));
  }

  void remove_through(const ctx_pair& pair) {
    // The context stays in ctxs_ after the removal, so later operations also run through contexts
    // whose object is gone.
    const uint32_t lib = ODB_obj_remove(pair.lib);
    const uint32_t model = model_.obj_remove(pair.model);
    note("remove c%d -> %08X", pair.model, model);
    same(lib, model, "ODB_obj_remove code");
  }

  void op_remove() {
    const int k = pick_context();
    if (k < 0) return;
    remove_through(ctxs_[k]);
  }

  // Removal of a whole type through a context of object id 0.
  void op_remove_type(uint32_t type) {
    create_ctx(type, 0);
    if (failed_ || ctxs_.empty()) return;
    // The last element is the new context only if create_ctx succeeded and add_context did not
    // close it again. The test below therefore asks the model for its id and type, so that no
    // unrelated object is removed in its place.
    const ctx_pair pair = ctxs_.back();
    if (!model_.context_open(pair.model) || model_.context_id(pair.model) != 0 ||
        model_.context_type(pair.model) != type)
      return;  // nothing of the type
    remove_through(pair);
    if (!failed_ && chance(2)) op_close(static_cast<int>(ctxs_.size()) - 1);
  }

  void op_set(bool erase) {
    const int k = pick_context();
    if (k < 0) return;
    const ctx_pair pair = ctxs_[k];
    uint32_t attribute = pick(rng_, kAttrs);
    // One write in 100 uses an id that cannot be written, to compare the refusals.
    if (chance(100)) attribute = chance(2) ? 0 : ODB_ATTR_OBJECT;
    const uint32_t reserved = chance(200) ? 1 + rnd(5) : 0;
    uint32_t size = pick_size();
    if (!erase && chance(4)) {  // the size it has: an overwrite in place
      // A negative result means there is no such attribute. The limit of 8192 keeps a large size
      // claimed by a damaged record from becoming an allocation of that length.
      const int64_t existing = model_.find_size(model_.context_type(pair.model),
                                                model_.context_id(pair.model), attribute);
      if (existing >= 0 && existing <= 8192) size = static_cast<uint32_t>(existing);
    }
    const bytes data = random_bytes(size);
    // A null data pointer is what asks for deletion. data() of an empty vector may be null too,
    // which would turn a write of 0 bytes into a deletion; hence the static byte below.
    const uint8_t* lib_data = erase ? nullptr : data.data();
    // A non-null pointer even for a size of 0.
    static const uint8_t empty = 0;
    if (!erase && size == 0) lib_data = &empty;
    // Half of the deletions pass a size unrelated to any data. Both sides get the same one, so an
    // effect it has on only one of them would show.
    const uint32_t passed_size = erase && chance(2) ? rnd(20) : size;
    const uint32_t lib = ODB_obj_set_attribute(pair.lib, attribute, reserved, lib_data, passed_size);
    const uint32_t model = model_.set_attribute(pair.model, attribute, reserved, lib_data, passed_size);
    note("set c%d attr %08X reserved %u %s size %u -> %08X", pair.model, attribute, reserved,
         erase ? "delete" : "data", passed_size, model);
    same(lib, model, "ODB_obj_set_attribute code");
  }

  void op_get() {
    const int k = pick_context();
    if (k < 0) return;
    const ctx_pair pair = ctxs_[k];
    uint32_t attribute = pick(rng_, kAttrs);
    if (chance(10)) attribute = chance(2) ? 0 : ODB_ATTR_OBJECT;
    const uint32_t reserved = chance(200) ? 1 + rnd(5) : 0;
    const int64_t existing = model_.find_size(model_.context_type(pair.model),
                                              model_.context_id(pair.model), attribute);
    // 8 when the attribute does not exist, and at most 8192, so that the buffers stay small even
    // when a record claims a huge size.
    const uint32_t known = existing < 0 ? 8 : static_cast<uint32_t>(std::min<int64_t>(existing, 8192));
    const uint32_t mode = rnd(6);
    uint32_t capacity = 0;
    // Capacities around the true size: for an attribute of 16 bytes, cases 2, 3 and 4 offer 15, 16
    // and 21. Case 0 passes no buffer and puts a random number in the size variable.
    switch (mode) {
      case 0: capacity = static_cast<uint32_t>(rng_()); break;  // no buffer: not read
      case 1: capacity = 0; break;
      case 2: capacity = known == 0 ? 0 : known - 1; break;
      case 3: capacity = known; break;
      case 4: capacity = known + 5; break;
      default: capacity = rnd(40); break;
    }
    const bool with_buffer = mode != 0;
    // Eight bytes more than the call is told about. They hold the fill value 0xCD on both sides,
    // so a write past the capacity shows up when the whole buffers are compared.
    const std::size_t room = with_buffer ? capacity + 8 : 8;
    bytes lib_buffer(room, 0xCD), model_buffer(room, 0xCD);
    uint32_t lib_size = capacity, model_size = capacity;
    const uint32_t lib = ODB_obj_get_attribute(pair.lib, attribute, reserved,
                                               with_buffer ? lib_buffer.data() : nullptr, &lib_size);
    const uint32_t model = model_.get_attribute(pair.model, attribute, reserved,
                                                with_buffer ? model_buffer.data() : nullptr,
                                                &model_size);
    note("get c%d attr %08X reserved %u %s capacity %u -> %08X size %u", pair.model, attribute,
         reserved, with_buffer ? "buffer" : "no buffer", capacity, model, model_size);
    if (!same(lib, model, "ODB_obj_get_attribute code")) return;
    if (!same(lib_size, model_size, "ODB_obj_get_attribute size")) return;
    // After ODB_E_READ the contents are not compared; the code and the size still have to agree.
    if (lib != ODB_E_READ) expect(lib_buffer == model_buffer, "ODB_obj_get_attribute buffer bytes");
  }

  void check_cursor(const walk_pair& w, const char* what) {
    // The library's cursor is an opaque pointer and the model's a number, so they cannot be
    // compared directly. cursors_ checks the pair, and its state carries over between calls until
    // the database is closed.
    const std::string problem = cursors_.check(w);
    if (!problem.empty()) fail(std::string(what) + ": " + problem);
  }

  void op_enum() {
    walk_pair& w = walks_[rnd(kWalks)];
    // Mostly one type per walk; sometimes another type mid-walk.
    uint32_t type = kTypes[(&w - walks_) % 5];
    if (chance(6)) type = pick(rng_, kTypes);
    const bool reset = chance(25);
    uint32_t lib_id = kUnwrittenId, model_id = kUnwrittenId;
    // A null id output is what asks for a reset; the cursor is passed in both cases.
    const uint32_t lib = ODB_obj_enum(db_, &w.lib, type, reset ? nullptr : &lib_id);
    const uint32_t model = model_.obj_enum(&w.model, type, reset ? nullptr : &model_id);
    note("enum w%d type %08X%s -> %08X id %08X at %" PRId64, static_cast<int>(&w - walks_), type,
         reset ? " reset" : "", model, model_id, w.model);
    if (!same(lib, model, "ODB_obj_enum code") || !same(lib_id, model_id, "ODB_obj_enum id"))
      return;
    check_cursor(w, "ODB_obj_enum");
  }

  void op_attribute_enum() {
    const int k = pick_context();
    if (k < 0) return;
    const ctx_pair pair = ctxs_[k];
    // No cursor is passed: the position belongs to the context. As contexts live on across steps,
    // writes and removals fall into the middle of these walks.
    uint32_t lib_attr = kUnwrittenId, model_attr = kUnwrittenId;
    uint32_t lib_size = kUnwrittenId, model_size = kUnwrittenId;
    const uint32_t lib = ODB_obj_attribute_enum(pair.lib, &lib_attr, &lib_size);
    const uint32_t model = model_.attribute_enum(pair.model, &model_attr, &model_size);
    note("attribute_enum c%d -> %08X attr %08X size %u", pair.model, model, model_attr,
         model_size);
    if (!same(lib, model, "ODB_obj_attribute_enum code")) return;
    same(lib_attr, model_attr, "ODB_obj_attribute_enum attribute id");
    same(lib_size, model_size, "ODB_obj_attribute_enum size");
  }

  void op_change_mode() {
    odb_object_ctx* target = ctxs_.empty() || chance(3) ? nullptr : ctxs_[0].lib;
    note("change_mode");
    // The model has no counterpart. ODB_OK is expected for any mode, with a null context as well
    // as with an open one.
    same(ODB_obj_change_mode(target, static_cast<uint32_t>(rng_())), ODB_OK,
         "ODB_obj_change_mode code");
  }

  // Handles and contexts that are not ones, null outputs, reserved values,
  // cursors that are no position of this handle, attribute ids that cannot be
  // written.
  void op_bad() {
    const uint32_t r = rnd(14);
    alignas(16) static uint8_t junk_block[64];
    // The block is static, so what an earlier call left in it is cleared first. Half the time its
    // first two bytes are then set, so that bad handles and contexts come both with and without
    // them.
    std::memset(junk_block, 0, sizeof junk_block);
    if (chance(2)) junk_block[0] = 0xFA, junk_block[1] = 0x5B;
    odb_database* bad_db = chance(2) ? nullptr : reinterpret_cast<odb_database*>(junk_block);
    odb_object_ctx* bad_ctx = chance(2) ? nullptr : reinterpret_cast<odb_object_ctx*>(junk_block);
    // The model works with numbers instead of pointers, so it gets the number that matches the
    // kind of bad pointer passed to the library.
    const ctx_ref bad_ref = bad_ctx == nullptr ? kNullContext : kJunkContext;
    uint32_t id = kUnwrittenId;
    uint32_t value = kUnwrittenId;
    odb_object_ctx* ctx = sentinel_ctx();
    ctx_ref model_ctx = kUnwrittenRef;
    // An arbitrary non-null value, used to see that a refused enumeration leaves the caller's
    // cursor alone.
    void* position = &walks_[0];
    switch (r) {
      case 0: {  // calls on a handle that is none
        note("bad handle %p", static_cast<void*>(bad_db));
        same(ODB_obj_new(bad_db, 2, &id, &ctx), ODB_E_BAD_HANDLE, "ODB_obj_new, bad handle");
        same(ODB_obj_import(bad_db, 2, 5, &ctx), ODB_E_BAD_HANDLE, "ODB_obj_import, bad handle");
        // This has to come before ODB_obj_create_ctx, which sets ctx to null even on a bad handle.
        expect(id == kUnwrittenId && ctx == sentinel_ctx(), "outputs written on a bad handle");
        same(ODB_obj_create_ctx(bad_db, 2, 5, 0, &ctx), ODB_E_BAD_HANDLE,
             "ODB_obj_create_ctx, bad handle");
        expect(ctx == nullptr, "ODB_obj_create_ctx output not null on a bad handle");
        same(ODB_obj_enum(bad_db, &position, 2, &id), ODB_E_BAD_HANDLE,
             "ODB_obj_enum, bad handle");
        same(ODB_obj_enum(bad_db, &position, 2, nullptr), ODB_E_BAD_HANDLE,
             "ODB_obj_enum reset, bad handle");
        expect(position == &walks_[0] && id == kUnwrittenId, "ODB_obj_enum changed its cursor");
        same(ODB_close(bad_db), ODB_E_BAD_HANDLE, "ODB_close, bad handle");
        same(ODB_destroy(bad_db), ODB_E_BAD_HANDLE, "ODB_destroy, bad handle");
        return;
      }
      case 1: {  // calls on a context that is none
        note("bad context %p", static_cast<void*>(bad_ctx));
        // One buffer and one size serve both the library and the model. That works because a
        // refused call must not write to them, which the check at the end confirms for the size
        // and the two other outputs.
        uint8_t buffer[4] = {1, 2, 3, 4};
        uint32_t size = 4;
        same(ODB_obj_get_attribute(bad_ctx, 1, 0, buffer, &size),
             model_.get_attribute(bad_ref, 1, 0, buffer, &size), "get on a bad context");
        // The reserved value is wrong here as well as the context, so the comparison also covers
        // which of the two errors is reported.
        same(ODB_obj_set_attribute(bad_ctx, 1, 1, buffer, 4),
             model_.set_attribute(bad_ref, 1, 1, buffer, 4), "set on a bad context");
        same(ODB_obj_remove(bad_ctx), model_.obj_remove(bad_ref), "remove on a bad context");
        same(ODB_obj_attribute_enum(bad_ctx, &id, &value),
             model_.attribute_enum(bad_ref, &id, &value), "attribute walk on a bad context");
        same(ODB_obj_close_ctx(bad_ctx), model_.obj_close_ctx(bad_ref), "close of a bad context");
        expect(size == 4 && id == kUnwrittenId && value == kUnwrittenId,
               "outputs written on a bad context");
        return;
      }
      case 2: {
        const bool null_id = chance(2);
        uint32_t model_id = kUnwrittenId;
        // Exactly one of the two outputs is null. The one that was given must stay unwritten all
        // the same, so no object's id or context gets out of a refused call.
        const uint32_t lib = ODB_obj_new(db_, 2, null_id ? nullptr : &id, null_id ? &ctx : nullptr);
        const uint32_t model = model_.obj_new(2, null_id ? nullptr : &model_id,
                                              null_id ? &model_ctx : nullptr);
        note("new with a null %s -> %08X", null_id ? "id" : "context", model);
        same(lib, model, "ODB_obj_new with a null output");
        expect(id == kUnwrittenId && ctx == sentinel_ctx(), "ODB_obj_new wrote an output");
        return;
      }
      case 3: {
        const uint32_t lib = ODB_obj_import(db_, 3, 99, nullptr);
        const uint32_t model = model_.obj_import(3, 99, nullptr);
        note("import with a null context -> %08X", model);
        same(lib, model, "ODB_obj_import with a null output");
        return;
      }
      case 4: {
        const uint32_t lib = ODB_obj_create_ctx(db_, 2, 1, 0, nullptr);
        const uint32_t model = model_.obj_create_ctx(2, 1, nullptr);
        note("create_ctx with a null context -> %08X", model);
        same(lib, model, "ODB_obj_create_ctx with a null output");
        return;
      }
      case 5: {
        const int k = pick_context();
        if (k < 0) return;
        uint8_t lib_buffer[8] = {}, model_buffer[8] = {};
        const uint32_t lib = ODB_obj_get_attribute(ctxs_[k].lib, 1, 0, lib_buffer, nullptr);
        const uint32_t model = model_.get_attribute(ctxs_[k].model, 1, 0, model_buffer, nullptr);
        note("get c%d with a null size -> %08X", ctxs_[k].model, model);
        same(lib, model, "ODB_obj_get_attribute with a null size");
        return;
      }
      case 6: {
        const bool reset = chance(2);
        const uint32_t lib = ODB_obj_enum(db_, nullptr, 2, reset ? nullptr : &id);
        // value serves as the model's id output here; only the library's id is checked afterwards.
        const uint32_t model = model_.obj_enum(nullptr, 2, reset ? nullptr : &value);
        note("enum with a null cursor%s -> %08X", reset ? " (reset)" : "", model);
        same(lib, model, "ODB_obj_enum with a null cursor");
        expect(id == kUnwrittenId, "ODB_obj_enum wrote its id output");
        return;
      }
      case 7: {
        const int k = pick_context();
        if (k < 0) return;
        const int which = static_cast<int>(rnd(3));  // 0: size, 1: id, 2: both null
        uint32_t model_attr = kUnwrittenId, model_size = kUnwrittenId;
        const uint32_t lib = ODB_obj_attribute_enum(ctxs_[k].lib, which != 0 ? nullptr : &id,
                                                    which != 1 ? nullptr : &value);
        const uint32_t model = model_.attribute_enum(ctxs_[k].model,
                                                     which != 0 ? nullptr : &model_attr,
                                                     which != 1 ? nullptr : &model_size);
        note("attribute_enum c%d with null outputs (%d) -> %08X", ctxs_[k].model, which, model);
        same(lib, model, "ODB_obj_attribute_enum with a null output");
        expect(id == kUnwrittenId && value == kUnwrittenId,
               "ODB_obj_attribute_enum wrote an output");
        return;
      }
      case 8:
      case 9: {  // a cursor value that is no position of this handle
        // The cursor is opaque, so only values that cannot be one of this
        // handle's positions are used: another open handle's position, and
        // addresses of blocks that are not positions at all.
        void* candidates[4] = {foreign_cursor_, reinterpret_cast<void*>(uintptr_t{0x10}),
                               ctxs_.empty() ? static_cast<void*>(this)
                                             : static_cast<void*>(ctxs_[0].lib),
                               static_cast<void*>(&walks_[1])};
        void* bad = candidates[rnd(4)];
        // Null is how a new walk begins, so it would not be a bad cursor at all.
        if (bad == nullptr) bad = reinterpret_cast<void*>(uintptr_t{0x10});
        walk_pair w{bad, kForeignCursor};
        const bool reset = chance(4);
        uint32_t model_id = kUnwrittenId;
        const uint32_t lib = ODB_obj_enum(db_, &w.lib, 2, reset ? nullptr : &id);
        const uint32_t model = model_.obj_enum(&w.model, 2, reset ? nullptr : &model_id);
        note("enum with a foreign cursor %p%s -> %08X", bad, reset ? " (reset)" : "", model);
        if (!same(lib, model, "ODB_obj_enum with a foreign cursor")) return;
        same(id, model_id, "ODB_obj_enum id with a foreign cursor");
        // A refusal must leave the cursor as it was, while a reset that is accepted must set it to
        // null.
        if (model == ODB_E_BAD_PARAMETER) expect(w.lib == bad, "a refused cursor was changed");
        if (model == ODB_OK && reset) expect(w.lib == nullptr, "a reset left the cursor set");
        return;
      }
      case 10:
      case 11: {  // attribute ids that cannot be written, reserved values
        const int k = pick_context();
        if (k < 0) return;
        // Case 10 pairs an attribute id that cannot be written with a reserved value of 0; case 11
        // pairs a normal id with a nonzero one. So the two refusals are tried apart.
        const uint32_t attribute = r == 10 ? (chance(2) ? 0 : ODB_ATTR_OBJECT) : pick(rng_, kAttrs);
        const uint32_t reserved = r == 11 ? 1 + rnd(0xFFFF) : 0;
        const uint8_t data[3] = {9, 8, 7};
        const uint8_t* pointer = chance(3) ? nullptr : data;
        const uint32_t lib = ODB_obj_set_attribute(ctxs_[k].lib, attribute, reserved, pointer, 3);
        const uint32_t model = model_.set_attribute(ctxs_[k].model, attribute, reserved, pointer, 3);
        note("set c%d attr %08X reserved %u %s -> %08X", ctxs_[k].model, attribute, reserved,
             pointer ? "data" : "delete", model);
        same(lib, model, "ODB_obj_set_attribute with a bad argument");
        return;
      }
      case 12: {  // a reserved value on a read
        const int k = pick_context();
        if (k < 0) return;
        uint8_t lib_buffer[8] = {}, model_buffer[8] = {};
        uint32_t lib_size = 8, model_size = 8;
        // A single bit anywhere in the 32, so a check that looked at only part of the value would
        // be noticed.
        const uint32_t reserved = 1u << rnd(32);
        const uint32_t lib = ODB_obj_get_attribute(ctxs_[k].lib, 1, reserved, lib_buffer, &lib_size);
        const uint32_t model =
            model_.get_attribute(ctxs_[k].model, 1, reserved, model_buffer, &model_size);
        note("get c%d reserved %08X -> %08X", ctxs_[k].model, reserved, model);
        same(lib, model, "ODB_obj_get_attribute with reserved set");
        same(lib_size, model_size, "ODB_obj_get_attribute size with reserved set");
        return;
      }
      default: {  // the other handle's contexts on this handle's walk: none here
        // Besides checking the second handle, this moves foreign_cursor_ on, so that cases 8 and 9
        // pass different positions over time.
        const uint32_t lib = ODB_obj_enum(other_, &foreign_cursor_, 2, &id);
        note("enum on the other handle -> %08X", lib);
        // The other handle holds three objects of type 2; walk it in a ring.
        if (lib == ODB_E_NO_MORE) {
          // From the first object, two more calls succeed and the next gives ODB_E_NO_MORE with a
          // null cursor. The call after that starts again at once, so foreign_cursor_ is a real
          // position for the next use.
          expect(foreign_cursor_ == nullptr, "the other walk ended with a cursor");
          same(ODB_obj_enum(other_, &foreign_cursor_, 2, &id), ODB_OK, "the other walk restarts");
        } else {
          same(lib, ODB_OK, "the other walk");
        }
        return;
      }
    }
  }

  // ---- closing, reopening, destroying

  void close_contexts() {
    while (!ctxs_.empty() && !failed_) op_close(static_cast<int>(ctxs_.size()) - 1);
  }

  // Contexts are closed before the handle they belong to. Only after both sides have closed are
  // the file on disk and the model's bytes compared, byte for byte.
  void close_and_compare() {
    close_contexts();
    if (failed_) return;
    const uint32_t lib = ODB_close(db_);
    const uint32_t model = model_.close();
    db_ = nullptr;
    note("close -> %08X", model);
    if (!same(lib, model, "ODB_close code")) return;
    // Walk positions belong to the closed handle, so both the cursors and their recorded pairing
    // are dropped.
    for (auto& w : walks_) w = walk_pair{};
    cursors_.clear();
    // After a destroy there are no bytes to compare; the file must simply be gone.
    if (!model_.file_exists()) {
      expect(!odb_test::file_exists(path_), "the destroyed file is still there");
      return;
    }
    self_check();
    const std::string difference =
        odb_model::compare_files(odb_test::read_file(path_), model_.file());
    if (!difference.empty()) fail("file bytes differ: " + difference);
  }

  // image may be null only together with ODB_INIT_CREATE, since every other open reads the model's
  // bytes from it. In that case the read-only flag makes no difference to the model.
  void open_both(uint32_t flags, const bytes* image, const std::string& what) {
    const bool read_only = (flags & ODB_INIT_READ_ONLY) && !(flags & ODB_INIT_CREATE);
    uint32_t model;
    // Kept apart from model_, which is replaced only when the open succeeds. After a refusal
    // model_ still describes the file as it was before.
    model_db next;
    if (flags & ODB_INIT_CREATE) {
      next = model_db::create();
      model = ODB_OK;
    } else {
      model = model_db::open(*image, read_only, next);
    }
    odb_database* db = nullptr;
    const uint32_t lib = odb_test::open_db(path_, flags, &db);
    note("open flags %u -> %08X %s", flags, model, what.c_str());
    if (!same(lib, model, ("open " + what).c_str())) {
      // db_ is not set on this path, so a handle that the library alone opened has to be closed
      // here.
      if (lib == ODB_OK) ODB_close(db);
      return;
    }
    if (lib == ODB_OK) {
      db_ = db;
      // The old model's counts must be saved before the move below replaces them.
      counters_ += model_.counters();
      model_ = std::move(next);
      if (flags & ODB_INIT_CREATE) after_create();
    }
  }

  void reopen() {
    schedule_reopen();
    close_and_compare();
    if (failed_) return;
    const bool gone = !model_.file_exists();
    // Out of 100: 4 create a new file, 10 reshape records, 12 make one change with mutate, 18 open
    // read-only and 56 open normally. A destroyed file can only be created again.
    const uint32_t r = rnd(100);
    if (gone || r < 4) {
      open_both(ODB_INIT_CREATE | (chance(3) ? ODB_INIT_READ_ONLY : 0), nullptr, "create");
      return;
    }
    const bytes image = model_.file();
    if (r < 26) {
      const mutation m = r < 14 ? reshape(image, model_, rng_) : mutate(image, model_, rng_);
      odb_test::write_file(path_, m.image);
      const uint32_t flags = chance(3) ? ODB_INIT_READ_ONLY : 0;
      open_both(flags, &m.image, "damaged file: " + m.what);
      if (failed_ || db_ != nullptr) {
        // With the database read-only, writes are refused, so such a stretch is limited to 999
        // steps at most.
        if (db_ != nullptr && flags) until_reopen_ = std::min(until_reopen_, 200 + rnd(800));
        return;
      }
      odb_test::write_file(path_, image);  // neither opened it: back to the file as it was
    }
    // After a damaged file that neither side opened, r is still below 26, so the restored file is
    // opened read-only.
    if (r < 44) {
      open_both(ODB_INIT_READ_ONLY, &image, "read-only");
      until_reopen_ = std::min(until_reopen_, 200 + rnd(800));
    } else {
      open_both(0, &image, "");
    }
    // open_both accepts a failure on which both sides agree. For an undamaged file that is still
    // an error, and it is caught here.
    if (!failed_ && db_ == nullptr) fail("the database did not open again");
  }

  // On a new file the first type-1 object takes 0xFFFFFFFF unless that id
  // was imported before it.
  void after_create() {
    // Half the time nothing is imported, so the first type-1 object finds its usual id free.
    if (chance(2)) return;
    const uint32_t ids[] = {0xFFFFFFFFu, 0xFFFFFFFEu, 5};
    odb_object_ctx* lib_ctx = sentinel_ctx();
    ctx_ref model_ctx = kUnwrittenRef;
    const uint32_t id = pick(rng_, ids);
    const uint32_t lib = ODB_obj_import(db_, 1, id, &lib_ctx);
    const uint32_t model = model_.obj_import(1, id, &model_ctx);
    note("import (00000001, %08X) -> %08X c%d", id, model, model_ctx);
    if (!same(lib, model, "ODB_obj_import code")) return;
    take_context(lib, lib_ctx, model_ctx, "ODB_obj_import");
  }

  void op_destroy() {
    const uint32_t lib = ODB_destroy(db_);
    const uint32_t model = model_.destroy();
    note("destroy -> %08X", model);
    if (!same(lib, model, "ODB_destroy code")) return;
    if (model == ODB_OK) {
      expect(!odb_test::file_exists(path_), "ODB_destroy left the file");
      // The handle stays open after the destroy, and for up to 69 more steps calls on it are
      // compared. The reopen that follows makes a new file.
      until_reopen_ = std::min(until_reopen_, 10 + rnd(60));
    }
  }

  // A second database, open for the whole run, whose walk positions serve as
  // cursors from another handle.
  void make_other_database() {
    // Made anew for this run and not followed by the model; its results are compared with fixed
    // codes.
    if (odb_test::open_db(dir_.file("other.xdb"), ODB_INIT_CREATE, &other_) != ODB_OK) {
      fail("cannot create the second database");
      return;
    }
    for (int i = 0; i < 3; ++i) {
      uint32_t id = 0;
      odb_object_ctx* ctx = nullptr;
      if (ODB_obj_new(other_, 2, &id, &ctx) == ODB_OK) ODB_obj_close_ctx(ctx);
    }
    uint32_t id = 0;
    // foreign_cursor_ starts as null, so this call begins the walk and leaves a real position of
    // the second handle in it.
    same(ODB_obj_enum(other_, &foreign_cursor_, 2, &id), ODB_OK, "walk of the second database");
  }

  // The address of a member of this object, which cannot be the address of a context the library
  // made. It is compared but not followed.
  odb_object_ctx* sentinel_ctx() { return reinterpret_cast<odb_object_ctx*>(&sentinel_); }

  uint32_t seed_;
  std::mt19937 rng_;
  odb_test::scratch_dir dir_;
  std::string path_;
  odb_database* db_ = nullptr;
  odb_database* other_ = nullptr;
  void* foreign_cursor_ = nullptr;
  model_db model_;
  // Contexts open on both sides, in the order they were made. An element is erased only after both
  // sides report the close as ODB_OK.
  std::vector<ctx_pair> ctxs_;
  walk_pair walks_[kWalks];
  odb_model::cursor_pairing cursors_;
  std::deque<std::string> trace_;
  std::map<std::string, uint64_t> tally_;  // operation and result code -> count
  odb_model::model_counters counters_;      // of the models closed so far
  uint64_t op_ = 0;
  uint32_t until_reopen_ = 0;
  // Once set it stays set, and it ends the run.
  bool failed_ = false;
  uint64_t sentinel_ = 0;
};

constexpr uint32_t kSeeds[] = {1, 2, 3, 5, 8, 13, 21, 34};

class DifferentialRun : public ::testing::TestWithParam<uint32_t> {};

void run_seed(uint32_t seed, bool crafted) {
  // Eight seeds run in two tests, hence 16: the default of 200000 gives 12500 operations a run. A
  // small XFERDB_DIFF_OPS still gives 1000 each. More seeds need another divisor for the total to
  // hold.
  const uint64_t per_seed = std::max<uint64_t>(1000, total_operations() / 16);
  differential_run run(seed, crafted);
  const auto start = std::chrono::steady_clock::now();
  run.run(per_seed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower limit on the seconds keeps the rate from dividing by zero when a run is too short
  // for the clock.
  std::cout << "seed " << seed << (crafted ? " (crafted file)" : "") << ": " << per_seed
            << " operations in " << seconds << " s, "
            << static_cast<uint64_t>(per_seed / std::max(seconds, 1e-9)) << " operations/s\n";
  // The variable only has to be set; its value is not looked at.
  if (std::getenv("XFERDB_DIFF_STATS") != nullptr) {
    for (const auto& [key, count] : run.tally()) std::cout << "  " << key << ": " << count << "\n";
    const odb_model::model_counters c = run.counters();
    std::cout << "  model: appends " << c.appends << ", slot reuses " << c.slot_reuses
              << ", deletions " << c.deletions << " (header above 22: " << c.deletions_long_header
              << "), overwrites " << c.overwrites << ", short-header refusals "
              << c.refused_short_header << ", read-only refusals " << c.refused_read_only
              << ", duplicate new ids " << c.duplicate_new << ", fresh ids " << c.fresh_ids
              << "\n";
  }
}

TEST_P(DifferentialRun, FromNewFile) { run_seed(GetParam(), false); }

// The offset gives these runs seeds from 1001 to 1034, so they do not repeat the random sequence
// of FromNewFile.
TEST_P(DifferentialRun, FromCraftedFile) { run_seed(GetParam() + 1000, true); }

INSTANTIATE_TEST_SUITE_P(Seeds, DifferentialRun, ::testing::ValuesIn(kSeeds));

// Damaged images opened by both: the same code, and when they open, a walk of
// every object and attribute with the same results and the file untouched.
TEST(DifferentialOpen, DamagedImages) {
  std::mt19937 rng(4242);
  odb_test::scratch_dir dir;
  const std::string path = dir.file("damaged.xdb");
  int opened = 0;
  for (int round = 0; round < 600; ++round) {
    const bytes base = crafted_image(rng);
    model_db base_model;
    // The unchanged image has to open, because mutate takes the places of the records from this
    // model.
    ASSERT_EQ(model_db::open(base, false, base_model), ODB_OK);
    mutation m = mutate(base, base_model, rng);
    // One round in four gets a second change on top of the first, with record places still taken
    // from the unchanged image.
    if (rng() % 4 == 0) m = mutate(m.image, base_model, rng), m.what += " (twice)";
    odb_test::write_file(path, m.image);
    const bool read_only = rng() % 2;
    model_db model;
    const uint32_t model_code = model_db::open(m.image, read_only, model);
    odb_database* db = nullptr;
    const uint32_t lib_code = odb_test::open_db(path, read_only ? ODB_INIT_READ_ONLY : 0, &db);
    ASSERT_EQ(lib_code, model_code) << "round " << round << ": " << m.what;
    // Both refused it with the same code, so there is nothing to walk.
    if (lib_code != ODB_OK) continue;
    ++opened;
    for (uint32_t type : kTypes) {
      void* lib_cursor = nullptr;
      cursor model_cursor = kNoCursor;
      for (;;) {
        // Set again on every turn, so an id left over from the previous object cannot pass for a
        // result.
        uint32_t lib_id = 0, model_id = 0;
        const uint32_t a = ODB_obj_enum(db, &lib_cursor, type, &lib_id);
        const uint32_t b = model.obj_enum(&model_cursor, type, &model_id);
        ASSERT_EQ(a, b) << "round " << round << ": " << m.what;
        if (a != ODB_OK) break;
        ASSERT_EQ(lib_id, model_id) << "round " << round << ": " << m.what;
        odb_object_ctx* lib_ctx = nullptr;
        ctx_ref model_ctx = kNullContext;
        ASSERT_EQ(ODB_obj_create_ctx(db, type, lib_id, 0, &lib_ctx),
                  model.obj_create_ctx(type, model_id, &model_ctx));
        for (;;) {
          uint32_t la = 0, ls = 0, ma = 0, ms = 0;
          const uint32_t c = ODB_obj_attribute_enum(lib_ctx, &la, &ls);
          ASSERT_EQ(c, model.attribute_enum(model_ctx, &ma, &ms)) << m.what;
          if (c != ODB_OK) break;
          ASSERT_EQ(la, ma) << m.what;
          ASSERT_EQ(ls, ms) << m.what;
          // A damaged record may claim close to 4 GB, so the buffer is limited to 65536 + 4 bytes.
          // For smaller attributes the four extra bytes keep the fill value, and the comparison
          // shows a write past the end.
          bytes lb(std::min<uint32_t>(ls, 1 << 16) + 4, 0xAB), mb = lb;
          uint32_t lsize = static_cast<uint32_t>(lb.size()), msize = lsize;
          const uint32_t d = ODB_obj_get_attribute(lib_ctx, la, 0, lb.data(), &lsize);
          ASSERT_EQ(d, model.get_attribute(model_ctx, ma, 0, mb.data(), &msize)) << m.what;
          ASSERT_EQ(lsize, msize) << m.what;
          // The contents have to agree only after a successful read; code and size were compared
          // in either case.
          if (d == ODB_OK) {
            ASSERT_EQ(lb, mb) << m.what;
          }
        }
        ASSERT_EQ(ODB_obj_close_ctx(lib_ctx), model.obj_close_ctx(model_ctx));
      }
    }
    ASSERT_EQ(ODB_close(db), ODB_OK);
    // This holds for databases opened for writing too: open, walk and close must not store
    // anything, not even to tidy up a damaged file.
    ASSERT_EQ(odb_test::read_file(path), m.image) << "opening and reading changed the file";
  }
  // More than 50 of the 600 images must open. Otherwise the test would compare little besides
  // refusals and still pass.
  EXPECT_GT(opened, 50);
}

}  // namespace

#include "model/reference_model.cpp"
