// SPDX-License-Identifier: MIT
// Fuzz target: the input bytes are a sequence of calls, each an opcode byte
// followed by its argument bytes, run on the library and on the reference
// model in step. Every call must give the same result code and the same
// outputs on both sides, and whenever the database is closed (and at the end
// of the input) the file must hold the bytes the model holds.
//
// Bad arguments are part of the sequence: null and junk handles, null and junk
// contexts (blocks this driver allocates, zero-filled or wrongly tagged), null
// output pointers, nonzero reserved values, and walk cursors that are not a
// position of the handle (another handle's positions, positions kept from a
// closed handle, garbage values). A mismatch aborts with a description of the
// call and the calls before it.
//
// Byte coding: a call is one opcode byte (taken modulo the number of calls)
// followed by a fixed number of argument bytes for that call; bytes past the
// end of the input read as 0. At most kMaxCalls calls run per input.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "model/library_pairs.h"
#include "model/reference_model.h"
#include "xferdb/xferdb.h"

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
using bytes = std::vector<uint8_t>;

constexpr std::size_t kMaxCalls = 400;
constexpr std::size_t kMaxContexts = 8;
constexpr std::size_t kWalks = 4;
constexpr uint32_t kUnwritten = 0x5EED5EEDu;
constexpr ctx_ref kUnwrittenRef = -77;

constexpr uint32_t kTypes[] = {0, 1, 2, 3, 0xFFFFFFFFu, 1, 2, 0x80000000u};
constexpr uint32_t kIds[] = {0, 1, 2, 3, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 7};
constexpr uint32_t kAttrs[] = {0, 1, 2, 3, 0x7FFFFFFFu, 0xFFFFFFFEu, ODB_ATTR_OBJECT, 10};
// The last entry stands for "the size the attribute has now" (an overwrite in
// place when it exists).
constexpr uint32_t kSizes[] = {0, 1, 2, 3, 4, 7, 8, 16, 21, 22, 23, 64, 100, 255, 300, 0};
constexpr std::size_t kSameSize = 15;
constexpr uint32_t kReserved[] = {0, 0, 0, 0, 0, 1, 0x80000000u, 0xFFFFFFFFu};

template <typename T, std::size_t N>
T pick(const T (&table)[N], uint8_t byte) {
  return table[byte % N];
}

// ---------------------------------------------------------------------------
// Scratch files: one database file and one file for the second handle per
// process, in memory where the system offers it.

std::string scratch_name(const char* what) { return fuzz_scratch::path("seq", what); }

const std::string& db_path() {
  static const std::string path = scratch_name("db");
  return path;
}

bool read_whole_file(const std::string& path, bytes& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  uint8_t chunk[4096];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    out.insert(out.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  std::fclose(f);
  return true;
}

void write_whole_file(const std::string& path, const bytes& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!content.empty() && std::fwrite(content.data(), content.size(), 1, f) != 1) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

bool file_present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::basic_string<odb_wchar> widen(const std::string& text) {
  std::basic_string<odb_wchar> out;
  for (char c : text) out.push_back(static_cast<odb_wchar>(static_cast<unsigned char>(c)));
  return out;
}

// A second database, open for the life of the process, whose walk positions
// are cursors of another handle.
struct other_database {
  odb_database* db = nullptr;
  std::vector<void*> cursors;
};

void close_other_database();

other_database& other() {
  static other_database o = [] {
    other_database d;
    int32_t level = 0;
    const std::string path = scratch_name("other");
    if (ODB_init(ODB_INIT_CREATE, path.c_str(), &level, &d.db, 0) != ODB_OK) {
      std::fprintf(stderr, "sequence_fuzzer: cannot create %s\n", path.c_str());
      std::abort();
    }
    for (int i = 0; i < 3; ++i) {
      uint32_t id = 0;
      odb_object_ctx* ctx = nullptr;
      if (ODB_obj_new(d.db, 2, &id, &ctx) != ODB_OK) std::abort();
      ODB_obj_close_ctx(ctx);
    }
    void* c = nullptr;
    uint32_t id = 0;
    while (ODB_obj_enum(d.db, &c, 2, &id) == ODB_OK) d.cursors.push_back(c);
    if (d.cursors.size() != 3) std::abort();
    // The handle needs no name from here on. Where an open file can be
    // unlinked it goes at once, so that no exit path leaves it behind;
    // elsewhere the exit handler removes it.
    std::remove(path.c_str());
    std::atexit(close_other_database);
    return d;
  }();
  return o;
}

void close_other_database() {
  other_database& o = other();
  if (o.db != nullptr) ODB_close(o.db);
  o.db = nullptr;
  std::remove(scratch_name("other").c_str());
  std::remove(db_path().c_str());
}

// ---------------------------------------------------------------------------
// The input

class reader {
 public:
  reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {
    const uint16_t lo = byte();
    return static_cast<uint16_t>(lo | (byte() << 8));
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
  }
  std::size_t position() const { return at_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

enum op : uint8_t {
  kCreate,
  kOpen,
  kClose,
  kDestroy,
  kNew,
  kImport,
  kCreateCtx,
  kCloseCtx,
  kRemove,
  kChangeMode,
  kGet,
  kSet,
  kSet2,  // a second opcode for writes, so that random inputs write often
  kEnum,
  kEnum2,
  kForeignCursor_,
  kCopyCursor,
  kAttributeEnum,
  kInitArguments,
  kDamage,
  kBulkSet,
  kOpCount
};


// ---------------------------------------------------------------------------
// One input: the library's handle and the model side by side.

class sequence_run {
 public:
  explicit sequence_run(reader& in) : in_(in) {
    junk_zero_.assign(2, 0);
    junk_tag_.assign(2, 0);
    junk_swapped_.assign(2, 0);
    // The tag is a 16-bit word in the CPU's own byte order: the junk words
    // are stored the same way, so that neither holds the tag on any CPU.
    const uint16_t one_bit_off = 0x5BFA;
    const uint16_t bytes_swapped = 0xFB5B;
    std::memcpy(junk_tag_.data(), &one_bit_off, 2);
    std::memcpy(junk_swapped_.data(), &bytes_swapped, 2);
    std::remove(db_path().c_str());
  }

  void run() {
    // Every input starts on a new database, so that random bytes reach the
    // object calls at once.
    create(0, false);
    for (calls_ = 0; calls_ < kMaxCalls && !in_.done(); ++calls_) step();
    finish();
  }

 private:
  // ---- reporting

  void note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[240];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[300];
    std::snprintf(line, sizeof line, "#%zu @%zu %s", calls_, in_.position(), text);
    trace_[trace_next_++ % kTraceLines] = line;
    // SEQUENCE_FUZZER_TRACE set: every call is printed, for reading a reproducer.
    static const bool print_all = std::getenv("SEQUENCE_FUZZER_TRACE") != nullptr;
    if (print_all) std::fprintf(stderr, "%s\n", line);
  }

  [[noreturn]] void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "\nsequence_fuzzer: MISMATCH at call %zu: %s\nrecent calls:\n", calls_,
                 text);
    const std::size_t first = trace_next_ > kTraceLines ? trace_next_ - kTraceLines : 0;
    for (std::size_t i = first; i < trace_next_; ++i)
      std::fprintf(stderr, "  %s\n", trace_[i % kTraceLines].c_str());
    std::abort();
  }

  void same(uint64_t lib, uint64_t model, const char* what) {
    if (lib != model)
      fail("%s: library 0x%08" PRIX64 ", model 0x%08" PRIX64, what, lib, model);
  }

  void expect(bool condition, const char* what) {
    if (!condition) fail("%s", what);
  }

  // ---- choosing arguments

  bool open() const { return db_ != nullptr; }

  odb_database* junk_handle(uint8_t which) {
    switch (which % 4) {
      case 0:
        return nullptr;
      case 1:
        return reinterpret_cast<odb_database*>(junk_zero_.data());
      case 2:
        return reinterpret_cast<odb_database*>(junk_tag_.data());
      default:
        return reinterpret_cast<odb_database*>(junk_swapped_.data());
    }
  }

  // The handle for a call: mostly the real one (open or destroyed), else a
  // null or junk pointer. Without a handle every call gets a bad one.
  struct handle_choice {
    odb_database* lib;
    bool real;
  };
  handle_choice pick_handle(uint8_t byte) {
    if (open() && byte < 0xF0) return {db_, true};
    return {junk_handle(byte), false};
  }

  // The context for a call: mostly one of the open contexts, else a null or
  // junk pointer.
  ctx_pair pick_context(uint8_t byte) {
    if (!ctxs_.empty() && byte < 0xE8) return ctxs_[byte % ctxs_.size()];
    switch (byte % 4) {
      case 0:
        return {nullptr, kNullContext};
      case 1:
        return {reinterpret_cast<odb_object_ctx*>(junk_zero_.data()), kJunkContext};
      case 2:
        return {reinterpret_cast<odb_object_ctx*>(junk_tag_.data()), kJunkContext};
      default:
        return {reinterpret_cast<odb_object_ctx*>(junk_swapped_.data()), kJunkContext};
    }
  }

  // An object id: from the table, or the id of a live object.
  uint32_t pick_id(uint8_t byte) {
    if (byte < 0xC0 || !open()) return pick(kIds, byte);
    const auto live = model_.live_objects();
    if (live.empty()) return pick(kIds, byte);
    return live[byte % live.size()].second;
  }

  // An attribute id: mostly from the table, else one of 96 plain ids, so that
  // objects can grow past the sizes at which lookups change their method.
  static uint32_t pick_attribute(uint8_t byte) {
    return byte < 0xA0 ? pick(kAttrs, byte) : 100u + (byte - 0xA0u);
  }

  odb_object_ctx* sentinel_ctx() { return reinterpret_cast<odb_object_ctx*>(&sentinel_); }

  // ---- the calls

  void step() {
    const uint8_t code = in_.byte() % kOpCount;
    switch (code) {
      case kCreate: {
        const uint8_t flags = in_.byte();
        close_and_compare();
        create(flags, true);
        return;
      }
      case kOpen:
        return op_open();
      case kClose:
        return op_close();
      case kDestroy:
        return op_destroy();
      case kNew:
        return op_new();
      case kImport:
        return op_import();
      case kCreateCtx:
        return op_create_ctx();
      case kCloseCtx:
        return op_close_ctx();
      case kRemove:
        return op_remove();
      case kChangeMode:
        return op_change_mode();
      case kGet:
        return op_get();
      case kSet:
      case kSet2:
        return op_set();
      case kEnum:
      case kEnum2:
        return op_enum();
      case kForeignCursor_:
        return op_foreign_cursor();
      case kCopyCursor:
        return op_copy_cursor();
      case kAttributeEnum:
        return op_attribute_enum();
      case kInitArguments:
        return op_init_arguments();
      case kDamage:
        return op_damage();
      default:
        return op_bulk_set();
    }
  }

  uint32_t lib_init(uint32_t flags, bool wide, odb_database** out) {
    int32_t level = -1;
    uint32_t code;
    if (wide) {
      const std::basic_string<odb_wchar> path = widen(db_path());
      code = ODB_init_w(flags, path.c_str(), &level, out, 0);
    } else {
      code = ODB_init(flags, db_path().c_str(), &level, out, 0);
    }
    same(static_cast<uint32_t>(level), ODB_API_LEVEL, "ODB_init level");
    return code;
  }

  // ODB_INIT_CREATE, with ODB_INIT_READ_ONLY (which it makes ineffective) as
  // the input says. There is no open handle here.
  void create(uint8_t flags, bool from_input) {
    const uint32_t init_flags = ODB_INIT_CREATE | ((flags & 1) ? ODB_INIT_READ_ONLY : 0);
    odb_database* db = nullptr;
    const uint32_t lib = lib_init(init_flags, (flags & 2) != 0, &db);
    note("create%s%s -> %08X", (flags & 1) ? " read-only" : "", (flags & 2) ? " (wide)" : "", lib);
    same(lib, ODB_OK, from_input ? "ODB_init create" : "ODB_init create at the start");
    db_ = db;
    model_ = model_db::create();
    disk_.reset();
  }

  void op_open() {
    const uint8_t flags = in_.byte();
    close_and_compare();
    const bool read_only = (flags & 1) != 0;
    odb_database* db = nullptr;
    uint32_t model = ODB_E_OPEN_FAILED;  // no file
    model_db next;
    if (disk_) model = model_db::open(*disk_, read_only, next);
    const uint32_t lib = lib_init(read_only ? ODB_INIT_READ_ONLY : 0, (flags & 2) != 0, &db);
    note("open%s%s -> %08X (model %08X, file %zu bytes)", read_only ? " read-only" : "",
         (flags & 2) ? " (wide)" : "", lib, model, disk_ ? disk_->size() : 0);
    if (lib != model) {
      if (lib == ODB_OK) ODB_close(db);
      same(lib, model, "ODB_init open");
    }
    if (lib == ODB_OK) {
      expect(db != nullptr, "ODB_init returned ODB_OK without a handle");
      db_ = db;
      model_ = std::move(next);
      return;
    }
    expect(db == nullptr, "a failed ODB_init wrote its handle output");
    // A failed open leaves the file as it was.
    bytes now;
    const bool present = read_whole_file(db_path(), now);
    expect(present == disk_.has_value(), "a failed open created or removed the file");
    if (present) expect(now == *disk_, "a failed open changed the file");
  }

  void close_contexts() {
    while (!ctxs_.empty()) {
      const ctx_pair pair = ctxs_.back();
      const uint32_t lib = ODB_obj_close_ctx(pair.lib);
      const uint32_t model = model_.obj_close_ctx(pair.model);
      note("close_ctx c%d -> %08X (before the database)", pair.model, lib);
      same(lib, model, "ODB_obj_close_ctx before closing the database");
      expect(lib == ODB_OK, "an open context did not close");
      ctxs_.pop_back();
    }
  }

  // Closes the open handle, if any, and compares the file with the model's.
  void close_and_compare() {
    if (!open()) return;
    close_contexts();
    const uint32_t lib = ODB_close(db_);
    const uint32_t model = model_.close();
    db_ = nullptr;
    note("close -> %08X", lib);
    same(lib, model, "ODB_close");
    for (walk_pair& w : walks_) {
      if (w.lib != nullptr && w.model != kForeignCursor) stale_ = w.lib;
      w = walk_pair{};
    }
    cursors_.clear();
    if (!model_.file_exists()) {
      expect(!file_present(db_path()), "the destroyed file is there after ODB_close");
      disk_.reset();
      return;
    }
    const std::string problem = model_.self_check();
    if (!problem.empty()) fail("model self-check: %s", problem.c_str());
    bytes on_disk;
    if (!read_whole_file(db_path(), on_disk)) fail("the database file is gone after ODB_close");
    const std::string difference = odb_model::compare_files(on_disk, model_.file());
    if (!difference.empty()) fail("file bytes differ after ODB_close: %s", difference.c_str());
    disk_ = model_.file();
  }

  void op_close() {
    const uint8_t sel = in_.byte();
    if (open() && sel < 0xF0) return close_and_compare();
    odb_database* bad = junk_handle(sel);
    const uint32_t lib = ODB_close(bad);
    note("close of a bad handle %u -> %08X", sel % 4, lib);
    same(lib, ODB_E_BAD_HANDLE, "ODB_close of a bad handle");
  }

  void op_destroy() {
    const handle_choice h = pick_handle(in_.byte());
    const uint32_t lib = ODB_destroy(h.lib);
    const uint32_t model = h.real ? model_.destroy() : ODB_E_BAD_HANDLE;
    note("destroy%s -> %08X", h.real ? "" : " of a bad handle", lib);
    same(lib, model, "ODB_destroy");
    if (h.real && lib == ODB_OK) expect(!file_present(db_path()), "ODB_destroy left the file");
  }

  void add_context(odb_object_ctx* lib, ctx_ref model) {
    if (ctxs_.size() >= kMaxContexts) {
      const ctx_pair old = ctxs_.front();
      const uint32_t a = ODB_obj_close_ctx(old.lib);
      same(a, model_.obj_close_ctx(old.model), "ODB_obj_close_ctx of the oldest context");
      expect(a == ODB_OK, "an open context did not close");
      ctxs_.erase(ctxs_.begin());
    }
    ctxs_.push_back({lib, model});
  }

  // After ODB_obj_new or ODB_obj_import: a new context on success, the
  // caller's variable untouched otherwise.
  void take_context(uint32_t code, bool null_out, odb_object_ctx* lib_ctx, ctx_ref model_ctx,
                    const char* call) {
    if (null_out) return;
    if (code == ODB_OK) {
      if (lib_ctx == nullptr || lib_ctx == sentinel_ctx())
        fail("%s returned ODB_OK without a context", call);
      add_context(lib_ctx, model_ctx);
    } else if (lib_ctx != sentinel_ctx()) {
      fail("%s wrote its context output on failure (0x%08X)", call, code);
    }
  }

  void op_new() {
    const handle_choice h = pick_handle(in_.byte());
    const uint32_t type = pick(kTypes, in_.byte());
    const uint8_t flags = in_.byte();
    // Bits 0-1 and 2-3: null id output, null context output (each one time in
    // four, so that both together come too).
    const bool null_id = (flags & 3) == 1, null_ctx = (flags & 0x0C) == 0x04;
    uint32_t lib_id = kUnwritten, model_id = kUnwritten;
    odb_object_ctx* lib_ctx = sentinel_ctx();
    ctx_ref model_ctx = kUnwrittenRef;
    const uint32_t lib = ODB_obj_new(h.lib, type, null_id ? nullptr : &lib_id,
                                     null_ctx ? nullptr : &lib_ctx);
    const uint32_t model = h.real ? model_.obj_new(type, null_id ? nullptr : &model_id,
                                                   null_ctx ? nullptr : &model_ctx)
                                  : ODB_E_BAD_HANDLE;
    note("new%s type %08X%s%s -> %08X id %08X", h.real ? "" : " (bad handle)", type,
         null_id ? " null id" : "", null_ctx ? " null context" : "", lib, lib_id);
    same(lib, model, "ODB_obj_new");
    same(lib_id, model_id, "ODB_obj_new id output");
    take_context(lib, null_ctx, lib_ctx, model_ctx, "ODB_obj_new");
  }

  void op_import() {
    const handle_choice h = pick_handle(in_.byte());
    const uint32_t type = pick(kTypes, in_.byte());
    const uint32_t id = pick_id(in_.byte());
    const bool null_ctx = (in_.byte() & 0x0F) == 1;
    odb_object_ctx* lib_ctx = sentinel_ctx();
    ctx_ref model_ctx = kUnwrittenRef;
    const uint32_t lib = ODB_obj_import(h.lib, type, id, null_ctx ? nullptr : &lib_ctx);
    const uint32_t model =
        h.real ? model_.obj_import(type, id, null_ctx ? nullptr : &model_ctx) : ODB_E_BAD_HANDLE;
    note("import%s (%08X, %08X)%s -> %08X", h.real ? "" : " (bad handle)", type, id,
         null_ctx ? " null context" : "", lib);
    same(lib, model, "ODB_obj_import");
    take_context(lib, null_ctx, lib_ctx, model_ctx, "ODB_obj_import");
  }

  void op_create_ctx() {
    const handle_choice h = pick_handle(in_.byte());
    const uint32_t type = pick(kTypes, in_.byte());
    const uint32_t id = pick_id(in_.byte());
    const uint8_t flags = in_.byte();
    const bool null_ctx = (flags & 0x0F) == 1;
    const uint32_t mode = flags * 0x01010101u;  // never read
    odb_object_ctx* lib_ctx = sentinel_ctx();
    ctx_ref model_ctx = kUnwrittenRef;
    const uint32_t lib = ODB_obj_create_ctx(h.lib, type, id, mode, null_ctx ? nullptr : &lib_ctx);
    uint32_t model = ODB_E_BAD_HANDLE;
    if (h.real) {
      model = model_.obj_create_ctx(type, id, null_ctx ? nullptr : &model_ctx);
    } else {
      model_ctx = kNullContext;
    }
    note("create_ctx%s (%08X, %08X)%s -> %08X", h.real ? "" : " (bad handle)", type, id,
         null_ctx ? " null context" : "", lib);
    same(lib, model, "ODB_obj_create_ctx");
    if (null_ctx) return;
    if (lib == ODB_OK) {
      if (lib_ctx == nullptr || lib_ctx == sentinel_ctx())
        fail("ODB_obj_create_ctx returned ODB_OK without a context");
      add_context(lib_ctx, model_ctx);
    } else {
      expect(lib_ctx == nullptr, "a failed ODB_obj_create_ctx left its output non-null");
      expect(model_ctx == kNullContext, "the model's failed create_ctx left its output set");
    }
  }

  void op_close_ctx() {
    const uint8_t sel = in_.byte();
    const ctx_pair pair = pick_context(sel);
    const uint32_t lib = ODB_obj_close_ctx(pair.lib);
    const uint32_t model = model_.obj_close_ctx(pair.model);
    note("close_ctx c%d -> %08X", pair.model, lib);
    same(lib, model, "ODB_obj_close_ctx");
    if (lib == ODB_OK) {
      for (std::size_t i = 0; i < ctxs_.size(); ++i) {
        if (ctxs_[i].lib == pair.lib) {
          ctxs_.erase(ctxs_.begin() + static_cast<std::ptrdiff_t>(i));
          return;
        }
      }
      fail("ODB_obj_close_ctx returned ODB_OK for a context that is none");
    }
  }

  void op_remove() {
    const ctx_pair pair = pick_context(in_.byte());
    const uint32_t lib = ODB_obj_remove(pair.lib);
    const uint32_t model = model_.obj_remove(pair.model);
    note("remove c%d -> %08X", pair.model, lib);
    same(lib, model, "ODB_obj_remove");
  }

  void op_change_mode() {
    const ctx_pair pair = pick_context(in_.byte());
    const uint32_t mode = in_.u32();
    const uint32_t lib = ODB_obj_change_mode(pair.lib, mode);
    note("change_mode c%d %08X -> %08X", pair.model, mode, lib);
    same(lib, ODB_OK, "ODB_obj_change_mode");
  }

  // The size the model's lookup finds for the context and attribute, or -1.
  int64_t known_size(const ctx_pair& pair, uint32_t attribute) const {
    if (!open() || !model_.context_open(pair.model)) return -1;
    return model_.find_size(model_.context_type(pair.model), model_.context_id(pair.model),
                            attribute);
  }

  void op_get() {
    const ctx_pair pair = pick_context(in_.byte());
    const uint32_t attribute = pick_attribute(in_.byte());
    const uint32_t reserved = pick(kReserved, in_.byte());
    const uint8_t mode = in_.byte();
    const uint8_t extra = in_.byte();
    const int64_t existing = known_size(pair, attribute);
    const uint32_t known = existing < 0 ? 8 : static_cast<uint32_t>(std::min<int64_t>(existing, 1 << 16));
    bool with_buffer = true, null_size = false;
    uint32_t capacity = 0;
    switch (mode % 8) {
      case 0: with_buffer = false; capacity = extra * 0x01030507u; break;  // not read
      case 1: capacity = 0; break;
      case 2: capacity = known == 0 ? 0 : known - 1; break;
      case 3: capacity = known; break;
      case 4: capacity = known + 5; break;
      case 5: capacity = extra; break;
      case 6: null_size = true; with_buffer = (extra & 1) != 0; capacity = 8; break;
      default: capacity = extra % 4; break;
    }
    const std::size_t room = (with_buffer ? std::max(capacity, known) : 0) + 8;
    bytes lib_buffer(room, 0xCD), model_buffer(room, 0xCD);
    uint32_t lib_size = capacity, model_size = capacity;
    const uint32_t lib =
        ODB_obj_get_attribute(pair.lib, attribute, reserved, with_buffer ? lib_buffer.data() : nullptr,
                              null_size ? nullptr : &lib_size);
    const uint32_t model = model_.get_attribute(pair.model, attribute, reserved,
                                                with_buffer ? model_buffer.data() : nullptr,
                                                null_size ? nullptr : &model_size);
    note("get c%d attr %08X reserved %08X %s capacity %u%s -> %08X size %u", pair.model,
         attribute, reserved, with_buffer ? "buffer" : "no buffer", capacity,
         null_size ? " null size" : "", lib, lib_size);
    same(lib, model, "ODB_obj_get_attribute");
    same(lib_size, model_size, "ODB_obj_get_attribute size output");
    if (lib != ODB_E_READ && lib_buffer != model_buffer) {
      std::size_t at = 0;
      while (lib_buffer[at] == model_buffer[at]) ++at;
      fail("ODB_obj_get_attribute buffer differs at byte %zu: library %02X, model %02X", at,
           lib_buffer[at], model_buffer[at]);
    }
  }

  void op_set() {
    const ctx_pair pair = pick_context(in_.byte());
    const uint32_t attribute = pick_attribute(in_.byte());
    const uint32_t reserved = pick(kReserved, in_.byte());
    const uint8_t size_byte = in_.byte();
    const uint8_t seed = in_.byte();
    uint32_t size = pick(kSizes, size_byte);
    if (size_byte % 16 == kSameSize) {
      const int64_t existing = known_size(pair, attribute);
      size = existing < 0 ? 5 : static_cast<uint32_t>(std::min<int64_t>(existing, 1 << 16));
    }
    // Data mode: the top two bits of the seed. 3: delete (null data) with the
    // size as given, which must be ignored.
    const bool erase = (seed >> 6) == 3;
    bytes data(size + 1);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    const uint8_t* pointer = erase ? nullptr : data.data();
    const uint32_t lib = ODB_obj_set_attribute(pair.lib, attribute, reserved, pointer, size);
    const uint32_t model = model_.set_attribute(pair.model, attribute, reserved, pointer, size);
    note("set c%d attr %08X reserved %08X %s size %u -> %08X", pair.model, attribute, reserved,
         erase ? "delete" : "data", size, lib);
    same(lib, model, "ODB_obj_set_attribute");
  }

  // Many attributes written through one context in a row (ids 100 and up),
  // each compared: objects with many records, and many records in a file.
  void op_bulk_set() {
    const ctx_pair pair = pick_context(in_.byte());
    const uint8_t count = in_.byte() % 48;
    const uint8_t first = in_.byte();
    const uint8_t size_byte = in_.byte();
    // Each write counts against the bound on calls per input.
    for (uint8_t k = 0; k < count && calls_ < kMaxCalls; ++k, ++calls_) {
      const uint32_t attribute = 100u + static_cast<uint8_t>(first + k) % 96;
      const uint32_t size = kSizes[(size_byte + k * (size_byte >> 4)) % kSameSize];
      bytes data(size + 1, static_cast<uint8_t>(k));
      const uint32_t lib = ODB_obj_set_attribute(pair.lib, attribute, 0, data.data(), size);
      const uint32_t model = model_.set_attribute(pair.model, attribute, 0, data.data(), size);
      note("bulk set c%d attr %08X size %u -> %08X", pair.model, attribute, size, lib);
      same(lib, model, "ODB_obj_set_attribute in a bulk write");
      if (lib != ODB_OK) return;
    }
  }

  void check_cursor(const walk_pair& w, const char* what) {
    const std::string problem = cursors_.check(w);
    if (!problem.empty()) fail("%s: %s", what, problem.c_str());
  }

  void op_enum() {
    const handle_choice h = pick_handle(in_.byte());
    walk_pair& w = walks_[in_.byte() % kWalks];
    const uint32_t type = pick(kTypes, in_.byte());
    const uint8_t flags = in_.byte();
    const bool reset = (flags & 3) == 1, null_cursor = (flags & 0x0C) == 0x04;
    uint32_t lib_id = kUnwritten, model_id = kUnwritten;
    const walk_pair before = w;
    const uint32_t lib = ODB_obj_enum(h.lib, null_cursor ? nullptr : &w.lib, type,
                                      reset ? nullptr : &lib_id);
    const uint32_t model = h.real ? model_.obj_enum(null_cursor ? nullptr : &w.model, type,
                                                    reset ? nullptr : &model_id)
                                  : ODB_E_BAD_HANDLE;
    note("enum%s w%d type %08X%s%s -> %08X id %08X at %" PRId64, h.real ? "" : " (bad handle)",
         static_cast<int>(&w - walks_), type, reset ? " reset" : "",
         null_cursor ? " null cursor" : "", lib, lib_id, w.model);
    same(lib, model, "ODB_obj_enum");
    same(lib_id, model_id, "ODB_obj_enum id output");
    if (!h.real || lib == ODB_E_BAD_PARAMETER)
      expect(w.lib == before.lib, "a refused ODB_obj_enum changed its cursor");
    check_cursor(w, "ODB_obj_enum");
  }

  // Puts a value into a walk's cursor that is no position of this handle:
  // another open handle's position, a position kept from a closed handle,
  // or a garbage value; the next call on that walk must refuse it.
  void op_foreign_cursor() {
    walk_pair& w = walks_[in_.byte() % kWalks];
    const uint8_t which = in_.byte();
    const uint32_t garbage = in_.u32();
    void* value = nullptr;
    switch (which % 6) {
      case 0:
      case 1: {
        const other_database& o = other();
        value = o.cursors[which % o.cursors.size()];
        break;
      }
      case 2:
        value = stale_;
        break;
      case 3:  // an address that is not a cursor at all
        value = static_cast<void*>(&walks_[(which >> 3) % kWalks]);
        break;
      case 4:
        value = ctxs_.empty() ? static_cast<void*>(this) : static_cast<void*>(ctxs_[0].lib);
        break;
      default:  // small numbers, and numbers below 2^31
        value = reinterpret_cast<void*>(static_cast<uintptr_t>(garbage & 0x7FFFFFFFu));
        break;
    }
    if (value == nullptr) value = reinterpret_cast<void*>(uintptr_t{1});
    w.lib = value;
    w.model = kForeignCursor;
    note("foreign cursor %p (%u) into w%d", value, which % 6, static_cast<int>(&w - walks_));
  }

  void op_copy_cursor() {
    const uint8_t from = in_.byte() % kWalks, to = in_.byte() % kWalks;
    walks_[to] = walks_[from];
    note("copy cursor w%u into w%u", from, to);
  }

  void op_attribute_enum() {
    const ctx_pair pair = pick_context(in_.byte());
    const uint8_t flags = in_.byte();
    const bool null_id = (flags & 3) == 1, null_size = (flags & 0x0C) == 0x04;
    uint32_t lib_attr = kUnwritten, model_attr = kUnwritten;
    uint32_t lib_size = kUnwritten, model_size = kUnwritten;
    const uint32_t lib = ODB_obj_attribute_enum(pair.lib, null_id ? nullptr : &lib_attr,
                                                null_size ? nullptr : &lib_size);
    const uint32_t model = model_.attribute_enum(pair.model, null_id ? nullptr : &model_attr,
                                                 null_size ? nullptr : &model_size);
    note("attribute_enum c%d%s%s -> %08X attr %08X size %u", pair.model, null_id ? " null id" : "",
         null_size ? " null size" : "", lib, lib_attr, lib_size);
    same(lib, model, "ODB_obj_attribute_enum");
    same(lib_attr, model_attr, "ODB_obj_attribute_enum attribute output");
    same(lib_size, model_size, "ODB_obj_attribute_enum size output");
  }

  // ODB_init with a null level, path or handle output, or ODB_INIT_QUERY:
  // nothing may be created, emptied or opened, also while a handle is open on
  // the file.
  void op_init_arguments() {
    const uint8_t choice = in_.byte();
    const uint32_t flags = in_.byte() & 7;
    const bool wide = (choice & 8) != 0;
    const std::basic_string<odb_wchar> wide_path = widen(db_path());
    int32_t level = -1;
    odb_database* out = reinterpret_cast<odb_database*>(&sentinel_);
    int32_t* level_arg = &level;
    bool path_given = true;
    odb_database** out_arg = &out;
    uint32_t expected = ODB_E_BAD_PARAMETER;
    switch (choice % 4) {
      case 0: level_arg = nullptr; break;
      case 1: path_given = false; break;
      case 2: out_arg = nullptr; break;
      default: break;  // only ODB_INIT_QUERY below
    }
    uint32_t passed = flags;
    if (choice % 4 == 3) passed |= ODB_INIT_QUERY;
    if (passed & ODB_INIT_QUERY) expected = level_arg == nullptr ? ODB_E_BAD_PARAMETER : ODB_OK;
    bytes before;
    const bool present_before = !open() && read_whole_file(db_path(), before);
    uint32_t lib;
    if (wide) {
      lib = ODB_init_w(passed, path_given ? wide_path.c_str() : nullptr, level_arg, out_arg, 0);
    } else {
      lib = ODB_init(passed, path_given ? db_path().c_str() : nullptr, level_arg, out_arg, 0);
    }
    note("init flags %u%s%s%s%s -> %08X", passed, level_arg ? "" : " null level",
         path_given ? "" : " null path", out_arg ? "" : " null output", wide ? " (wide)" : "", lib);
    same(lib, expected, "ODB_init with a missing argument");
    if (level_arg != nullptr) same(static_cast<uint32_t>(level), ODB_API_LEVEL, "ODB_init level");
    expect(out == reinterpret_cast<odb_database*>(&sentinel_),
           "ODB_init wrote its handle output without opening anything");
    if (!open()) {
      bytes after;
      const bool present_after = read_whole_file(db_path(), after);
      expect(present_before == present_after, "ODB_init with a missing argument made or removed the file");
      if (present_after) expect(before == after, "ODB_init with a missing argument changed the file");
    }
  }

  // Changes the closed file's bytes; the next open must judge them alike.
  void op_damage() {
    const uint8_t kind = in_.byte();
    const uint16_t where = in_.u16();
    const uint8_t value = in_.byte();
    if (open() || !disk_) return;
    bytes& b = *disk_;
    const std::size_t at = b.empty() ? 0 : where % b.size();
    switch (kind % 10) {
      case 0:
        if (b.empty()) return;
        b[at] ^= value == 0 ? 0xFF : value;
        note("damage: byte %zu xor %02X", at, value == 0 ? 0xFF : value);
        break;
      case 1:
        if (b.empty()) return;
        b[at] = value;
        note("damage: byte %zu = %02X", at, value);
        break;
      case 2: {
        const std::size_t length = where % (b.size() + 1);
        b.resize(length);
        note("damage: cut to %zu bytes", length);
        break;
      }
      case 3: {
        const std::size_t n = value % 48 + 1;
        const std::size_t start = b.size();
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(where + i * 13));
        if (n >= 2 && (kind & 0x10)) b[start] = 0xFB, b[start + 1] = 0x5B;
        note("damage: %zu bytes appended", n);
        break;
      }
      case 4:
      case 5: {  // a 16- or 32-bit field anywhere
        if (b.size() < 4) return;
        const std::size_t field = where % (b.size() - 3);
        const uint32_t values[] = {0, 1, 21, 22, 23, 30, 0x7FFFFFFFu, 0xFFFFFFFFu, value, 148};
        const uint32_t v = values[(kind >> 3) % 10];
        const int width = (kind % 10) == 4 ? 2 : 4;
        for (int i = 0; i < width; ++i) b[field + i] = static_cast<uint8_t>(v >> (8 * i));
        note("damage: %d-byte field at %zu = %08X", width, field, v);
        break;
      }
      case 6: {  // the file header's header_size near the file's length
        if (b.size() < 18) return;
        const uint32_t v = static_cast<uint32_t>(b.size() + static_cast<int8_t>(value) % 3);
        b[16] = static_cast<uint8_t>(v);
        b[17] = static_cast<uint8_t>(v >> 8);
        note("damage: header_size = %u (file %zu bytes)", v & 0xFFFF, b.size());
        break;
      }
      case 7: {  // a record given another split of its extent between header and data
        model_db scan;
        if (model_db::open(b, true, scan) != ODB_OK || scan.entries().empty()) return;
        const odb_model::entry& e = scan.entries()[where % scan.entries().size()];
        const uint32_t extent = uint32_t{e.header_size} + e.data_size;
        const uint16_t sizes[] = {0, 6, 10, 18, 21, 22, 23, 26, 30, 40};
        const uint16_t header_size = sizes[value % 10];
        if (header_size > extent) return;
        const std::size_t r = static_cast<std::size_t>(e.record_offset);
        const uint32_t data_size = extent - header_size;
        b[r + 2] = static_cast<uint8_t>(header_size);
        b[r + 3] = static_cast<uint8_t>(header_size >> 8);
        for (int i = 0; i < 4; ++i) b[r + 18 + i] = static_cast<uint8_t>(data_size >> (8 * i));
        note("damage: record at %zu split %u + %u", r, header_size, data_size);
        break;
      }
      case 8: {  // copies of a few records appended: live records with equal keys
        model_db scan;
        if (model_db::open(b, true, scan) != ODB_OK || scan.entries().empty()) return;
        const std::size_t n = scan.entries().size();
        const std::size_t copies = 1 + value % 24;
        for (std::size_t k = 0; k < copies; ++k) {
          const odb_model::entry& e = scan.entries()[(where + k * (value | 1)) % n];
          const std::size_t from = static_cast<std::size_t>(e.record_offset);
          const std::size_t to = static_cast<std::size_t>(e.data_offset) + e.data_size;
          const std::size_t extent = std::max<std::size_t>(to - from, 22);
          if (extent > 4096 || from + extent > b.size()) continue;
          const bytes record(b.begin() + static_cast<std::ptrdiff_t>(from),
                             b.begin() + static_cast<std::ptrdiff_t>(from + extent));
          if (extent == to - from) b.insert(b.end(), record.begin(), record.end());
        }
        note("damage: copies of %zu records appended (file %zu bytes)", copies, b.size());
        break;
      }
      default: {  // a 32-bit field read as a data_size that ends near the file's end
        if (b.size() < 4) return;
        const std::size_t field = where % (b.size() - 3);
        const uint32_t v = static_cast<uint32_t>(b.size() - field - 4 + static_cast<int8_t>(value) % 3);
        for (int i = 0; i < 4; ++i) b[field + i] = static_cast<uint8_t>(v >> (8 * i));
        note("damage: data_size field at %zu = %u (file %zu bytes)", field, v, b.size());
        break;
      }
    }
    write_whole_file(db_path(), b);
  }

  void finish() {
    calls_ = kMaxCalls;
    note("end of input");
    close_and_compare();
    std::remove(db_path().c_str());
  }

  static constexpr std::size_t kTraceLines = 48;

  reader& in_;
  std::size_t calls_ = 0;
  odb_database* db_ = nullptr;  // open or destroyed, or null when closed
  model_db model_;
  std::optional<bytes> disk_;   // the file's bytes while no handle is open
  std::vector<ctx_pair> ctxs_;
  walk_pair walks_[kWalks];
  odb_model::cursor_pairing cursors_;
  void* stale_ = nullptr;       // a position of a handle closed since
  std::vector<uint64_t> junk_zero_, junk_tag_, junk_swapped_;
  uint64_t sentinel_ = 0;
  std::string trace_[kTraceLines];
  std::size_t trace_next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  other();
  reader in(data, size);
  sequence_run run(in);
  run.run();
  return 0;
}
