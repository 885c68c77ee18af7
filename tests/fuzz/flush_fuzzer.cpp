// SPDX-License-Identifier: MIT
// Fuzz target: a flush of several runs that fails. The input is a sequence of
// writes made on a database and flushed (the file on disk), then a second
// sequence left pending in the stream, then the platform write of the flush
// that fails and how many of its bytes still reach the file. A value too large
// to gather makes the stream flush the pending writes; that call must fail.
//
// Then the handle must answer what the file holds (its walks and values equal
// those of the file reopened), ODB_close must report the loss, and the file
// must open, walk whole, hold no live attribute without its live object, and
// every live value must be one that was written under that key (or, rewritten
// in place, the first bytes of one and the rest of the one before).
//
// Byte coding: one byte for the number of calls of the first sequence, one
// for the second (each taken modulo 24); then the failing write (modulo 8,
// from 1) and the bytes that reach the file (two bytes, modulo 512); then each
// call: an opcode byte and two argument bytes. Bytes past the end read as 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_scratch.h"
#include "xferdb/core/fault_injection.h"
#include "xferdb/file/stream.h"
#include "xferdb/xferdb.h"

namespace {

using bytes = std::vector<uint8_t>;
using key = std::tuple<uint32_t, uint32_t, uint32_t>;  // type, id, attribute

constexpr uint32_t kSizes[] = {0, 1, 5, 8, 16, 22, 30, 64};
constexpr uint32_t kTypes[] = {1, 2, 3};
constexpr std::size_t kContexts = 6;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "flush_fuzzer: %s\n", what.c_str());
  std::abort();
}

const std::string& scratch_path() {
  static const std::string path = fuzz_scratch::path("flush", "db");
  return path;
}

class input {
 public:
  input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The bytes of the value written as the seq-th value: the seq first, so that
// a value read back names the write it came from.
bytes value_of(uint32_t seq, uint32_t size) {
  bytes v(size);
  uint32_t x = seq * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  for (uint32_t i = 0; i < 4 && i < size; ++i) v[i] = static_cast<uint8_t>(seq >> (8 * i));
  return v;
}

// What a handle answers: every object of the types used, each with its
// attributes and values.
using view = std::map<std::pair<uint32_t, uint32_t>, std::map<uint32_t, bytes>>;

view take_view(odb_database* db) {
  view v;
  for (uint32_t type : kTypes) {
    void* cursor = nullptr;
    uint32_t id = 0;
    while (ODB_obj_enum(db, &cursor, type, &id) == ODB_OK) v[{type, id}];
  }
  for (auto& [object, attributes] : v) {
    odb_object_ctx* c = nullptr;
    if (ODB_obj_create_ctx(db, object.first, object.second, 0, &c) != ODB_OK) {
      fail("a listed object cannot be opened");
    }
    uint32_t attribute = 0;
    uint32_t size = 0;
    std::vector<std::pair<uint32_t, uint32_t>> listed;
    while (ODB_obj_attribute_enum(c, &attribute, &size) == ODB_OK) listed.push_back({attribute, size});
    for (const auto& [a, s] : listed) {
      bytes value(s + 1);
      uint32_t capacity = s;
      if (ODB_obj_get_attribute(c, a, 0, value.data(), &capacity) != ODB_OK || capacity != s) {
        fail("a listed attribute cannot be read");
      }
      value.resize(s);
      attributes[a] = value;
    }
    ODB_obj_close_ctx(c);
  }
  return v;
}

uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The file walks whole, no live attribute is without its object, and every
// live value is one written under its key.
void check_file(const bytes& image, const std::map<key, std::set<uint32_t>>& written,
                const std::map<uint32_t, uint32_t>& sizes) {
  if (image.size() < 148) fail("the file lost its header");
  struct record {
    uint16_t flags;
    uint32_t type, id, attribute, size;
    size_t data;
  };
  std::vector<record> records;
  for (size_t at = 148; at < image.size();) {
    if (image.size() - at < 22) fail("the file ends in a torn header");
    const uint8_t* h = image.data() + at;
    if (u16(h) != 0x5BFB || u16(h + 2) != 22) fail("a record header is damaged");
    const record r{u16(h + 4), u32(h + 6), u32(h + 10), u32(h + 14), u32(h + 18), at + 22};
    if (r.size > image.size() - r.data) fail("the file ends in a torn record");
    records.push_back(r);
    at = r.data + r.size;
  }
  for (const record& r : records) {
    if ((r.flags & 1) != 0 || r.attribute == ODB_ATTR_OBJECT) continue;
    bool has_object = false;
    for (const record& o : records) {
      has_object = has_object || ((o.flags & 1) == 0 && o.attribute == ODB_ATTR_OBJECT &&
                                  o.type == r.type && o.id == r.id);
    }
    if (!has_object) fail("a live attribute without its object");
    // A value rewritten in place (same size) may be torn: the new value's
    // first bytes, then the old one's.
    const auto w = written.find({r.type, r.id, r.attribute});
    bool known = false;
    if (w != written.end()) {
      const uint8_t* got = image.data() + r.data;
      for (uint32_t a : w->second) {
        if (sizes.at(a) != r.size) continue;
        const bytes first = value_of(a, r.size);
        uint32_t p = 0;
        while (p < r.size && first[p] == got[p]) ++p;
        if (p == r.size) known = true;
        for (uint32_t b : w->second) {
          if (known || sizes.at(b) != r.size) continue;
          const bytes rest = value_of(b, r.size);
          known = std::memcmp(rest.data() + p, got + p, r.size - p) == 0;
        }
      }
    }
    if (!known) fail("a live value that is no value written under its key, nor a torn rewrite of one");
  }
}

bytes read_file(const std::string& path) {
  bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return out;
}

class driver {
 public:
  explicit driver(input& in) : in_(in) {}

  bool open(uint32_t flags) {
    int32_t level = 0;
    db_ = nullptr;
    if (ODB_init(flags, scratch_path().c_str(), &level, &db_, 0) != ODB_OK) return false;
    for (auto& c : contexts_) c = nullptr;
    return true;
  }
  void close_contexts() {
    for (auto& c : contexts_) {
      if (c != nullptr) ODB_obj_close_ctx(c);
      c = nullptr;
    }
  }
  odb_database* db() const { return db_; }

  // One call: creating an object, writing, deleting or resizing an attribute,
  // removing an object. Every call must succeed: nothing fails yet.
  void call() {
    const uint8_t op = in_.next();
    const uint8_t a = in_.next();
    const uint8_t b = in_.next();
    odb_object_ctx*& c = contexts_[a % kContexts];
    switch (op % 5) {
      case 0:
      case 1: {  // a new object (or one of a given id) in this context slot
        if (c != nullptr) ODB_obj_close_ctx(c);
        c = nullptr;
        const uint32_t type = kTypes[b % 3];
        uint32_t id = 0;
        uint32_t code;
        if (op % 5 == 0) {
          code = ODB_obj_new(db_, type, &id, &c);
        } else {
          id = 1 + b % 5;
          code = ODB_obj_import(db_, type, id, &c);
          if (code == ODB_E_OBJECT_EXISTS) code = ODB_obj_create_ctx(db_, type, id, 0, &c);
        }
        if (code != ODB_OK) fail("creating an object failed before any fault");
        object_of_[c] = {type, id};
        live_.insert({type, id});
        break;
      }
      case 2: {  // write an attribute (not through a context of a removed
                 // object, which would leave the attribute without it)
        if (c == nullptr || live_.count(object_of_[c]) == 0) break;
        const uint32_t attribute = 1 + b % 4;
        const uint32_t size = kSizes[(b >> 2) % 8];
        const uint32_t seq = next_seq_++;
        const bytes v = value_of(seq, size);
        if (ODB_obj_set_attribute(c, attribute, 0, v.data(), size) != ODB_OK) {
          fail("a write failed before any fault");
        }
        const auto [type, id] = object_of_[c];
        written_[{type, id, attribute}].insert(seq);
        sizes_[seq] = size;
        break;
      }
      case 3: {  // delete an attribute; a removed object refuses it
        if (c == nullptr) break;
        const uint32_t expected = live_.count(object_of_[c]) != 0 ? ODB_OK : ODB_E_OBJECT_NOT_FOUND;
        if (ODB_obj_set_attribute(c, 1 + b % 4, 0, nullptr, 0) != expected) {
          fail("a deletion failed before any fault");
        }
        break;
      }
      case 4:  // remove the object
        if (c == nullptr) break;
        if (ODB_obj_remove(c) != ODB_OK) fail("a removal failed before any fault");
        live_.erase(object_of_[c]);
        break;
    }
  }

  const std::map<key, std::set<uint32_t>>& written() const { return written_; }
  const std::map<uint32_t, uint32_t>& sizes() const { return sizes_; }
  // A context whose object was not removed: it takes writes.
  odb_object_ctx* any_context() const {
    for (auto* c : contexts_) {
      if (c != nullptr && live_.count(object_of_.at(c)) != 0) return c;
    }
    return nullptr;
  }

 private:
  input& in_;
  odb_database* db_ = nullptr;
  odb_object_ctx* contexts_[kContexts] = {};
  std::map<odb_object_ctx*, std::pair<uint32_t, uint32_t>> object_of_;
  std::set<std::pair<uint32_t, uint32_t>> live_;  // objects not removed since made
  std::map<key, std::set<uint32_t>> written_;
  std::map<uint32_t, uint32_t> sizes_;
  uint32_t next_seq_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bytes large(odb::ODB_STREAM_DIRECT_WRITE, 0x5A);
  input in(data, size);
  const int on_disk = in.next() % 24;
  const int pending = in.next() % 24;
  const uint64_t failing_write = 1 + in.next() % 8;
  const uint32_t keep = (in.next() | in.next() << 8) % 512;

  std::remove(scratch_path().c_str());
  driver d(in);
  if (!d.open(ODB_INIT_CREATE)) fail("cannot create the database");
  for (int i = 0; i < on_disk; ++i) d.call();
  d.close_contexts();
  if (ODB_close(d.db()) != ODB_OK) fail("closing before any fault failed");

  if (!d.open(0)) fail("cannot reopen the database");
  for (int i = 0; i < pending; ++i) d.call();
  odb_object_ctx* trigger = d.any_context();
  uint32_t code = ODB_OK;
  odb::odb_fault_plan plan;
  plan.countdown[static_cast<unsigned>(odb::odb_fault_kind::flush)] = failing_write;
  plan.short_write_keep = keep;
  if (trigger != nullptr) {
    odb::odb_active_fault_plan = &plan;
    code = ODB_obj_set_attribute(trigger, 0x7000, 0, large.data(), static_cast<uint32_t>(large.size()));
    odb::odb_active_fault_plan = nullptr;
  }
  const bool failed = plan.injected[static_cast<unsigned>(odb::odb_fault_kind::flush)] > 0;
  if (failed && code != ODB_E_WRITE) fail("the call whose flush failed did not report it");
  if (!failed && code != ODB_OK) fail("the large write failed without a fault");
  const view handle = take_view(d.db());
  d.close_contexts();
  const uint32_t closed = ODB_close(d.db());
  if (failed && closed != ODB_E_WRITE) fail("ODB_close did not report the lost flush");
  if (!failed && closed != ODB_OK) fail("ODB_close failed without a fault");

  int32_t level = 0;
  odb_database* again = nullptr;
  if (ODB_init(ODB_INIT_READ_ONLY, scratch_path().c_str(), &level, &again, 0) != ODB_OK) {
    fail("the file does not open after the failed flush");
  }
  const view file = take_view(again);
  ODB_close(again);
  if (failed && !(file == handle)) fail("after the failed flush the handle does not show the file");
  std::map<key, std::set<uint32_t>> written = d.written();
  std::map<uint32_t, uint32_t> sizes = d.sizes();
  if (!failed && trigger != nullptr) return 0;  // the large value is in the file too
  check_file(read_file(scratch_path()), written, sizes);
  return 0;
}
