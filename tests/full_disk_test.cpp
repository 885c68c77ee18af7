// SPDX-License-Identifier: MIT
// A real full disk: a child process runs a fixed workload through the public
// interface with a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored), so that
// real writes fail part-way with EFBIG; the parent then checks what the calls
// returned, what ODB_close returned, and what the file holds.
//
// The parent knows what the file may hold from a layout model of the same
// workload: records appended at the end or written into the free slot of the
// same data size nearest the end, deleted records zero-filled in place. The
// file only grows, so the first record operation whose bytes would pass the
// limit is known (the "cut-off" append). Calls before the cut-off cannot have
// met a failure and must succeed; calls after it may still succeed while their
// bytes are only buffered, until a flush fails; from that call on the handle
// refuses every write, its reads answer from what the file holds, and
// ODB_close returns ODB_E_WRITE.
//
// The stream writes what it holds in file order, so the flush that meets the
// limit may carry rewrites in place of calls after the cut-off to the file
// before their appends fail, and leave the writes of its second pass (an
// object record's deletion, a reused slot's flags) out. The file must then
// hold, record by record, each record as the model has it after some call (a
// deleted record in its place and size, whatever its key), every attribute
// with its object, and whole records only; without a limit it is the model's
// final image byte for byte.
#include <gtest/gtest.h>

#ifdef _WIN32

TEST(FullDisk, NeedsPosixFileSizeLimits) {
  GTEST_SKIP() << "file-size limits (RLIMIT_FSIZE) exist on POSIX systems only";
}

#else

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "xferdb/xferdb.h"

namespace {

using odb_test::bytes;

// ---------------------------------------------------------------------------
// The workload: a fixed list of calls on objects numbered in creation order.

enum class op : uint8_t { create_object, set, erase, get, remove, close_context };

struct step {
  op kind;
  uint32_t type;  // create_object
  uint32_t obj;   // index of the object, in creation order
  uint32_t attr;
  uint32_t size;  // set
};

const uint32_t kTypes[] = {1, 2, 3, 5};

// The value written by step k: size bytes from a generator seeded by k, so
// that every write, a same-size rewrite included, brings new bytes.
void fill_value(uint32_t seed, uint32_t size, uint8_t* out) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1) ^ (uint64_t{size} << 32) ^ 0xD1B54A32D192ED03ull;
  for (uint32_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    uint8_t word[8];
    for (int b = 0; b < 8; ++b) word[b] = static_cast<uint8_t>(x >> (8 * b));
    std::memcpy(out + i, word, std::min<uint32_t>(8, size - i));
  }
}

bytes value_of(uint32_t seed, uint32_t size) {
  bytes v(size);
  fill_value(seed, size, v.data());
  return v;
}

uint32_t fnv1a(const uint8_t* p, std::size_t n) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Builds the workload from a fixed pseudo-random sequence. It keeps its own
// account of which attributes exist, only to choose sensible calls; what the
// calls must do is the layout model's business.
class workload_builder {
 public:
  std::vector<step> build() {
    // Small records first, so that the low limits fall at every byte of the
    // first records and meet in-place changes and slot reuse early.
    const uint32_t first_types[] = {1, 2, 3, 2, 5, 1, 3, 2};
    for (uint32_t type : first_types) {
      const uint32_t o = new_object(type);
      const uint32_t n = 2 + next(4);
      for (uint32_t j = 0; j < n; ++j) set_new(o, next(5) == 0 ? 0 : next(48));
    }
    set_same(0);
    resize(1, 9);
    erase_existing(2);
    set_new(3, last_deleted_size());  // into the slot just freed
    get_existing(0);
    get_absent(1);
    new_object(2);  // may take a deleted size-0 slot

    random_phase(150, /*large=*/false);

    // Values around the stream buffer's size and beyond it.
    const uint32_t large_sizes[] = {40000, 65513, 65514, 65515, 65535, 65536,
                                    65537, 100000, 102400, 80000};
    for (uint32_t size : large_sizes) set_new(live_object(), size);
    uint32_t o = live_object();
    uint32_t a = set_new(o, 65536);
    set_same_attr(o, a);
    resize_attr(o, a, 70000);          // deletes a large record
    set_new(live_object(), 65536);      // reuses its slot
    o = live_object();
    a = set_new(o, 30000);
    erase_attr(o, a);
    set_new(live_object(), 30000);

    random_phase(120, /*large=*/true);

    // Removals, new objects after them, then a run of small appends that no
    // later call flushes: their loss can only show at ODB_close.
    for (int i = 0; i < 3; ++i) remove_object(live_object());
    for (uint32_t type : kTypes) new_object(type);
    for (int i = 0; i < 4; ++i) get_existing(live_object());
    for (int i = 0; i < 14; ++i) set_new(live_object(), unused_size());
    for (uint32_t i = 0; i < objects_.size(); ++i) steps_.push_back({op::close_context, 0, i, 0, 0});
    return steps_;
  }

 private:
  struct object {
    uint32_t type;
    bool removed = false;
    std::map<uint32_t, uint32_t> attrs;  // id -> size
    uint32_t next_attr = 1;
  };

  uint32_t next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33) % bound;
  }
  uint32_t small_or_medium_size() {
    const uint32_t r = next(100);
    if (r < 12) return 0;
    if (r < 70) return next(200);
    if (r < 92) return 200 + next(4000);
    return 4000 + next(26000);
  }
  uint32_t any_size(bool large) {
    if (large && next(12) == 0) return 30000 + next(72000);
    return small_or_medium_size();
  }

  uint32_t new_object(uint32_t type) {
    object made;
    made.type = type;
    objects_.push_back(made);
    steps_.push_back({op::create_object, type, static_cast<uint32_t>(objects_.size() - 1), 0, 0});
    return static_cast<uint32_t>(objects_.size() - 1);
  }
  uint32_t live_object() {
    std::vector<uint32_t> live;
    for (uint32_t i = 0; i < objects_.size(); ++i) {
      if (!objects_[i].removed) live.push_back(i);
    }
    return live[next(static_cast<uint32_t>(live.size()))];
  }
  bool pick_attr(uint32_t o, uint32_t& attr) {
    const auto& attrs = objects_[o].attrs;
    if (attrs.empty()) return false;
    auto it = attrs.begin();
    std::advance(it, next(static_cast<uint32_t>(attrs.size())));
    attr = it->first;
    return true;
  }
  // A small size no value has had, so that no free slot can take it: the
  // record is appended.
  uint32_t unused_size() {
    uint32_t size = 1 + next(300);
    while (used_sizes_.count(size) != 0) ++size;
    return size;
  }
  uint32_t set_new(uint32_t o, uint32_t size) {
    used_sizes_.insert(size);
    const uint32_t attr = objects_[o].next_attr++;
    steps_.push_back({op::set, 0, o, attr, size});
    objects_[o].attrs[attr] = size;
    return attr;
  }
  void set_same_attr(uint32_t o, uint32_t attr) {
    steps_.push_back({op::set, 0, o, attr, objects_[o].attrs.at(attr)});
  }
  void set_same(uint32_t o) {
    uint32_t attr;
    if (pick_attr(o, attr)) set_same_attr(o, attr);
  }
  void resize_attr(uint32_t o, uint32_t attr, uint32_t size) {
    used_sizes_.insert(size);
    steps_.push_back({op::set, 0, o, attr, size});
    deleted_sizes_.push_back(objects_[o].attrs.at(attr));
    objects_[o].attrs[attr] = size;
  }
  void resize(uint32_t o, uint32_t size) {
    uint32_t attr;
    if (pick_attr(o, attr) && objects_[o].attrs[attr] != size) resize_attr(o, attr, size);
  }
  void erase_attr(uint32_t o, uint32_t attr) {
    steps_.push_back({op::erase, 0, o, attr, 0});
    deleted_sizes_.push_back(objects_[o].attrs.at(attr));
    objects_[o].attrs.erase(attr);
  }
  void erase_existing(uint32_t o) {
    uint32_t attr;
    if (pick_attr(o, attr)) erase_attr(o, attr);
  }
  uint32_t last_deleted_size() const { return deleted_sizes_.empty() ? 0 : deleted_sizes_.back(); }
  void get_existing(uint32_t o) {
    uint32_t attr;
    if (pick_attr(o, attr)) steps_.push_back({op::get, 0, o, attr, 0});
  }
  void get_absent(uint32_t o) { steps_.push_back({op::get, 0, o, objects_[o].next_attr + 100, 0}); }
  void remove_object(uint32_t o) {
    steps_.push_back({op::remove, 0, o, 0, 0});
    for (const auto& [attr, size] : objects_[o].attrs) deleted_sizes_.push_back(size);
    objects_[o].attrs.clear();
    objects_[o].removed = true;
  }
  uint32_t live_count() const {
    uint32_t n = 0;
    for (const auto& ob : objects_) n += ob.removed ? 0 : 1;
    return n;
  }

  void random_phase(int count, bool large) {
    for (int i = 0; i < count; ++i) {
      const uint32_t o = live_object();
      const uint32_t r = next(100);
      if (r < 26) {
        set_new(o, any_size(large));
      } else if (r < 40) {
        set_same(o);
      } else if (r < 54) {
        resize(o, any_size(large));
      } else if (r < 63) {
        erase_existing(o);
      } else if (r < 66) {
        steps_.push_back({op::erase, 0, o, objects_[o].next_attr + 7, 0});  // absent
      } else if (r < 74 && !deleted_sizes_.empty()) {
        // A value of exactly a freed size: written into that slot.
        set_new(o, deleted_sizes_[next(static_cast<uint32_t>(deleted_sizes_.size()))]);
      } else if (r < 84) {
        get_existing(o);
      } else if (r < 87) {
        get_absent(o);
      } else if (r < 94) {
        new_object(kTypes[next(4)]);
      } else if (live_count() > 5) {
        remove_object(o);
      }
    }
  }

  uint64_t state_ = 0x243F6A8885A308D3ull;
  std::vector<step> steps_;
  std::vector<object> objects_;
  std::vector<uint32_t> deleted_sizes_;
  std::set<uint32_t> used_sizes_;
};

const std::vector<step>& big_workload() {
  static const std::vector<step> steps = workload_builder().build();
  return steps;
}

// ---------------------------------------------------------------------------
// The child: runs the workload under the limit and reports every result
// through a pipe (the limit holds for every regular file the child writes).

constexpr uint32_t kInitStep = 0xFFFFFFFFu;
constexpr uint32_t kCloseStep = 0xFFFFFFFEu;
constexpr uint32_t kSkipped = 0xFFFFFFF0u;  // no context: the object's creation failed
constexpr int64_t kNoLimit = INT64_MAX;

struct report {
  uint32_t step;
  uint32_t code;
  uint32_t a;  // create_object: the id; get: the size; init: 1 if a handle came back
  uint32_t b;  // get: the hash of the bytes read
};

void send(int fd, const report& r) {
  const char* p = reinterpret_cast<const char*>(&r);
  std::size_t left = sizeof r;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void run_child(const std::vector<step>& steps, int fd, const std::string& path,
                            int64_t limit) {
  alarm(20);  // a hang ends the child with SIGALRM, which the parent reports
  signal(SIGXFSZ, SIG_IGN);
  const rlim_t cap = limit == kNoLimit ? RLIM_INFINITY : static_cast<rlim_t>(limit);
  const rlimit rl{cap, cap};
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);

  int32_t level = 0;
  odb_database* db = nullptr;
  const uint32_t init = ODB_init(ODB_INIT_CREATE, path.c_str(), &level, &db, 0);
  send(fd, {kInitStep, init, db != nullptr ? 1u : 0u, 0});
  if (init != ODB_OK || db == nullptr) _exit(0);

  std::vector<odb_object_ctx*> contexts;
  std::vector<uint8_t> buffer;
  for (uint32_t k = 0; k < steps.size(); ++k) {
    const step& s = steps[k];
    if (s.kind == op::create_object) {
      uint32_t id = 0;
      odb_object_ctx* context = nullptr;
      const uint32_t code = ODB_obj_new(db, s.type, &id, &context);
      contexts.push_back(code == ODB_OK ? context : nullptr);
      send(fd, {k, code, id, 0});
      continue;
    }
    odb_object_ctx* context = contexts.at(s.obj);
    if (context == nullptr) {
      send(fd, {k, kSkipped, 0, 0});
      continue;
    }
    report r{k, ODB_OK, 0, 0};
    switch (s.kind) {
      case op::set:
        buffer.resize(std::max<std::size_t>(s.size, 1));
        fill_value(k, s.size, buffer.data());
        r.code = ODB_obj_set_attribute(context, s.attr, 0, buffer.data(), s.size);
        break;
      case op::erase:
        r.code = ODB_obj_set_attribute(context, s.attr, 0, nullptr, 0);
        break;
      case op::get: {
        uint32_t size = 0;
        r.code = ODB_obj_get_attribute(context, s.attr, 0, nullptr, &size);
        if (r.code == ODB_OK) {
          buffer.assign(std::max<uint32_t>(size, 1), 0);
          uint32_t capacity = size;
          r.code = ODB_obj_get_attribute(context, s.attr, 0, buffer.data(), &capacity);
          r.a = capacity;
          r.b = fnv1a(buffer.data(), size);
        }
        break;
      }
      case op::remove:
        r.code = ODB_obj_remove(context);
        break;
      case op::close_context:
        r.code = ODB_obj_close_ctx(context);
        contexts[s.obj] = nullptr;
        break;
      case op::create_object:
        break;
    }
    send(fd, r);
  }
  send(fd, {kCloseStep, ODB_close(db), 0, 0});
  _exit(0);
}

// ---------------------------------------------------------------------------
// The layout model.

struct model_record {
  int64_t offset;
  uint16_t flags;
  uint32_t type, id, attr, size;
  uint32_t seed;  // the step whose value the record holds
  bool live() const { return (flags & 1) == 0; }
  int64_t end() const { return offset + 22 + size; }
};

class file_model {
 public:
  std::vector<model_record> records;  // file order
  int64_t length = 148;
  bool fresh = true;
  std::vector<uint32_t> ids;  // object index -> id
  int slots_reused = 0;

  // Newest first, as the index lists records.
  model_record* find(uint32_t type, uint32_t id, uint32_t attr) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->live() && it->type == type && it->id == id && it->attr == attr) return &*it;
    }
    return nullptr;
  }
  bool has_records_of(uint32_t type, uint32_t id) const {
    for (const auto& r : records) {
      if (r.live() && r.type == type && r.id == id) return true;
    }
    return false;
  }
  uint32_t next_id(uint32_t type) {
    if (type == 1 && fresh) {
      fresh = false;
      return 0xFFFFFFFFu;
    }
    uint32_t id = 0;
    for (const auto& r : records) {
      if (r.live() && r.type == type && r.attr == ODB_ATTR_OBJECT && r.id != 0xFFFFFFFFu &&
          r.id >= id) {
        id = r.id + 1;
      }
    }
    return id == 0 ? 1 : id;
  }
  // Writes a record into the free slot of its size nearest the end, else
  // appends it. An append that would end beyond `limit` is not made: false.
  bool write(uint32_t type, uint32_t id, uint32_t attr, uint32_t size, uint32_t seed,
             int64_t limit, int64_t* append_end) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (!it->live() && it->size == size) {
        *it = {it->offset, 0, type, id, attr, size, seed};
        ++slots_reused;
        return true;
      }
    }
    const int64_t end = length + 22 + size;
    if (append_end != nullptr) *append_end = end;
    if (end > limit) return false;
    records.push_back({length, 0, type, id, attr, size, seed});
    length = end;
    return true;
  }
  static void erase(model_record& r) { r = {r.offset, static_cast<uint16_t>(r.flags | 1), 0, 0, 0, r.size, 0}; }

  // Applies step k. Returns false when an append of it would pass limit: the
  // model then holds what the step did before that append.
  bool apply(const std::vector<step>& steps, uint32_t k, int64_t limit,
             int64_t* append_end = nullptr) {
    const step& s = steps[k];
    if (s.kind == op::create_object) {
      const uint32_t id = next_id(s.type);
      if (ids.size() <= s.obj) ids.resize(s.obj + 1);
      ids[s.obj] = id;
      return write(s.type, id, ODB_ATTR_OBJECT, 0, 0, limit, append_end);
    }
    const uint32_t type = type_of(steps, s.obj);
    const uint32_t id = ids.at(s.obj);
    switch (s.kind) {
      case op::set:
        if (model_record* r = find(type, id, s.attr)) {
          if (r->size == s.size) {
            if (s.size > 0) r->seed = k;
            return true;
          }
          erase(*r);
        }
        return write(type, id, s.attr, s.size, k, limit, append_end);
      case op::erase:
        if (model_record* r = find(type, id, s.attr)) erase(*r);
        return true;
      case op::remove:
        for (auto& r : records) {
          if (r.live() && r.type == type && r.id == id) erase(r);
        }
        return true;
      default:
        return true;
    }
  }

  static uint32_t type_of(const std::vector<step>& steps, uint32_t obj) {
    for (const step& s : steps) {
      if (s.kind == op::create_object && s.obj == obj) return s.type;
    }
    return 0;
  }

  bytes image() const {
    bytes out = odb_test::new_file_header();
    out.resize(static_cast<std::size_t>(length));
    for (const auto& r : records) {
      uint8_t* p = out.data() + r.offset;
      auto put16 = [](uint8_t* q, uint16_t v) { q[0] = uint8_t(v); q[1] = uint8_t(v >> 8); };
      auto put32 = [](uint8_t* q, uint32_t v) {
        for (int i = 0; i < 4; ++i) q[i] = uint8_t(v >> (8 * i));
      };
      put16(p, 0x5BFB);
      put16(p + 2, 22);
      put16(p + 4, r.flags);
      put32(p + 6, r.type);
      put32(p + 10, r.id);
      put32(p + 14, r.attr);
      put32(p + 18, r.size);
      if (r.live()) {
        fill_value(r.seed, r.size, p + 22);
      } else {
        std::memset(p + 22, 0, r.size);
      }
    }
    return out;
  }

  // What a reader finds: for each live object, its attributes and their values.
  using view = std::map<std::pair<uint32_t, uint32_t>, std::map<uint32_t, std::pair<uint32_t, uint32_t>>>;
  view objects() const {
    view v;
    for (const auto& r : records) {
      if (r.live() && r.attr == ODB_ATTR_OBJECT) v[{r.type, r.id}];
    }
    for (const auto& r : records) {
      if (r.live() && r.attr != ODB_ATTR_OBJECT && v.count({r.type, r.id}) != 0) {
        v[{r.type, r.id}][r.attr] = {r.size, r.seed};
      }
    }
    return v;
  }
};

// What a get of (type, id, attr) must report from this state.
report expected_get(file_model& m, uint32_t k, uint32_t type, uint32_t id, uint32_t attr) {
  model_record* r = m.find(type, id, attr);
  if (r == nullptr) return {k, ODB_E_ATTRIBUTE_NOT_FOUND, 0, 0};
  const bytes v = value_of(r->seed, r->size);
  return {k, ODB_OK, r->size, fnv1a(v.data(), v.size())};
}

// The results of the whole workload when nothing fails, and where each
// step's append ends.
struct plan {
  std::vector<report> results;
  std::vector<int64_t> append_end;  // -1: the step appends nothing
  std::vector<std::string> label;   // what the step does, for the figures
  file_model final_state;
  // The records before each step (and after the last), in file order.
  std::vector<std::vector<model_record>> states;
};

plan make_plan(const std::vector<step>& steps) {
  plan p;
  file_model& m = p.final_state;
  for (uint32_t k = 0; k < steps.size(); ++k) {
    const step& s = steps[k];
    std::string label;
    switch (s.kind) {
      case op::create_object: label = "ODB_obj_new"; break;
      case op::set: {
        const model_record* r = s.obj < m.ids.size()
            ? m.find(file_model::type_of(steps, s.obj), m.ids[s.obj], s.attr) : nullptr;
        label = r == nullptr ? "set (new)" : r->size == s.size ? "set (same size)" : "set (resize)";
        break;
      }
      case op::erase: label = "set (delete)"; break;
      case op::get: label = "get"; break;
      case op::remove: label = "ODB_obj_remove"; break;
      case op::close_context: label = "ODB_obj_close_ctx"; break;
    }
    report r{k, ODB_OK, 0, 0};
    if (s.kind == op::get) {
      r = expected_get(m, k, file_model::type_of(steps, s.obj), m.ids.at(s.obj), s.attr);
    }
    int64_t end = -1;
    p.states.push_back(m.records);
    m.apply(steps, k, INT64_MAX, &end);
    if (s.kind == op::create_object) r.a = m.ids[s.obj];
    p.results.push_back(r);
    p.append_end.push_back(end);
    p.label.push_back(label);
  }
  p.states.push_back(m.records);
  return p;
}

const model_record* record_at(const std::vector<model_record>& records, int64_t offset) {
  const auto it = std::lower_bound(records.begin(), records.end(), offset,
                                   [](const model_record& r, int64_t at) { return r.offset < at; });
  return it != records.end() && it->offset == offset ? &*it : nullptr;
}

// The file as the model's records, each live one identified by the step
// whose value it holds: every record must be as the model has it at the
// cut-off or after some step (a deleted one only in its place and size).
// Empty `problem` when the file is explained so.
file_model explain_file(const bytes& image, const plan& p, const file_model& at_cutoff,
                        uint32_t cutoff, std::string& problem) {
  file_model m;
  m.length = static_cast<int64_t>(image.size());
  const odb_test::file_walk walk = odb_test::walk_records(image);
  for (const auto& r : walk.records) {
    model_record got{r.record_offset, r.flags, r.object_type, r.object_id, r.attribute_id, r.data_size, 0};
    bool explained = false;
    auto consider = [&](const model_record* c) {
      if (explained || c == nullptr || c->size != got.size) return;
      if (!got.live()) {
        explained = true;
        return;
      }
      if (!c->live() || c->type != got.type || c->id != got.id || c->attr != got.attr) return;
      const bytes v = value_of(c->seed, c->size);
      if (std::equal(v.begin(), v.end(), image.begin() + odb::odb_data_offset(r))) {
        got.seed = c->seed;
        explained = true;
      }
    };
    consider(record_at(at_cutoff.records, got.offset));
    // From the cut-off on first; a change of an earlier call may have been
    // pending in the failed flush too (the deletion of an object record goes
    // out after every other write, for one).
    for (std::size_t k = cutoff; k < p.states.size() && !explained; ++k) {
      consider(record_at(p.states[k], got.offset));
    }
    for (std::size_t k = std::min<std::size_t>(cutoff, p.states.size()); k-- > 0 && !explained;) {
      consider(record_at(p.states[k], got.offset));
    }
    if (!explained && problem.empty()) {
      std::ostringstream out;
      out << "the record at " << got.offset << " (" << (got.live() ? "live" : "deleted") << ", "
          << got.type << ", " << got.id << ", " << got.attr << ", " << got.size
          << " bytes) is in no state of the workload";
      problem = out.str();
    }
    if (!got.live()) got = {got.offset, got.flags, 0, 0, 0, got.size, 0};
    m.records.push_back(got);
  }
  for (const auto& r : m.records) {
    if (problem.empty() && r.live() && r.attr != ODB_ATTR_OBJECT) {
      bool has_object = false;
      for (const auto& o : m.records) {
        has_object = has_object || (o.live() && o.attr == ODB_ATTR_OBJECT && o.type == r.type && o.id == r.id);
      }
      if (!has_object) {
        problem = "the attribute at " + std::to_string(r.offset) + " is live without its object";
      }
    }
  }
  return m;
}

// ---------------------------------------------------------------------------
// The parent's checks.

struct findings {
  struct broken {
    int count = 0;  // limits that show it
    int64_t min_limit = INT64_MAX;
    int64_t last_limit = -1;
    std::string example;  // at the smallest limit
  };
  std::map<std::string, broken> promises;
  void add(const std::string& what, int64_t limit, const std::string& detail) {
    broken& b = promises[what];
    if (b.last_limit != limit) ++b.count;
    b.last_limit = limit;
    if (limit < b.min_limit) {
      b.min_limit = limit;
      b.example = detail;
    }
  }
};

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string describe_step(const std::vector<step>& steps, uint32_t k, const std::string& label) {
  std::ostringstream out;
  const step& s = steps[k];
  out << "step " << k << " (" << label << ", object #" << s.obj;
  if (s.kind == op::set || s.kind == op::erase || s.kind == op::get) out << ", attribute " << s.attr;
  if (s.kind == op::set) out << ", " << s.size << " bytes";
  out << ")";
  return out.str();
}

struct figures {
  int limits = 0;
  int create_failed = 0;
  int no_failure = 0;
  int failed_at_close = 0;
  std::map<std::string, int> first_failure_at;  // by the call that reported it
  int refused_writes = 0;  // writes refused after the first failure, as they must be
  int reads_after_failure = 0;  // reads after the first failure, checked against the file
  int ok_writes_lost = 0;  // limits where calls returned ODB_OK for writes the file lost
  int limits_with_lost_ok_writes = 0;
};

// Reads the file back through the interface and compares it with the model.
void check_reopened_file(const std::string& path, file_model& expected, int64_t limit,
                         const std::string& stage, findings& f) {
  odb_database* db = nullptr;
  int32_t level = 0;
  const uint32_t open = ODB_init(0, path.c_str(), &level, &db, 0);
  if (open != ODB_OK) {
    f.add("promise 2: the file does not open again with ODB_OK", limit,
          "ODB_init returned " + hex(open) + ", file of " +
              std::to_string(odb_test::file_size(path)) + " bytes, expected " +
              std::to_string(expected.length) + "; " + stage);
    return;
  }
  const file_model::view want = expected.objects();
  file_model::view got;
  bool read_failed = false;
  for (uint32_t type : kTypes) {
    void* cursor = nullptr;
    uint32_t id = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      const uint32_t code = ODB_obj_enum(db, &cursor, type, &id);
      if (code == ODB_E_NO_MORE) break;
      if (code != ODB_OK) {
        f.add("promise 2: the object walk fails", limit, "ODB_obj_enum returned " + hex(code));
        read_failed = true;
        break;
      }
      got[{type, id}];
    }
  }
  for (auto& [key, attrs] : got) {
    odb_object_ctx* context = nullptr;
    const uint32_t code = ODB_obj_create_ctx(db, key.first, key.second, 0, &context);
    if (code != ODB_OK) {
      f.add("promise 2: a listed object cannot be opened", limit, "ODB_obj_create_ctx returned " + hex(code));
      read_failed = true;
      continue;
    }
    uint32_t attr = 0, size = 0;
    std::vector<std::pair<uint32_t, uint32_t>> listed;
    for (int guard = 0; guard < 100000; ++guard) {
      const uint32_t c = ODB_obj_attribute_enum(context, &attr, &size);
      if (c == ODB_E_NO_MORE) break;
      if (c != ODB_OK) {
        f.add("promise 2: the attribute walk fails", limit, "ODB_obj_attribute_enum returned " + hex(c));
        read_failed = true;
        break;
      }
      listed.push_back({attr, size});
    }
    for (const auto& [a, s] : listed) {
      bytes value(std::max<uint32_t>(s, 1));
      uint32_t capacity = s;
      const uint32_t c = ODB_obj_get_attribute(context, a, 0, value.data(), &capacity);
      if (c != ODB_OK || capacity != s) {
        f.add("promise 2: a listed attribute cannot be read in full", limit,
              "ODB_obj_get_attribute returned " + hex(c) + " size " + std::to_string(capacity) +
                  " of " + std::to_string(s));
        read_failed = true;
        continue;
      }
      // Identify the value by the step that wrote it, when it matches one.
      const auto it = want.find(key);
      uint32_t seed = 0xFFFFFFFFu;
      if (it != want.end()) {
        const auto w = it->second.find(a);
        if (w != it->second.end() && w->second.first == s) {
          const bytes v = value_of(w->second.second, s);
          if (std::equal(v.begin(), v.end(), value.begin())) seed = w->second.second;
        }
      }
      attrs[a] = {s, seed};
    }
    ODB_obj_close_ctx(context);
  }
  const uint32_t close = ODB_close(db);
  if (close != ODB_OK) f.add("promise 2: closing the reopened file fails", limit, hex(close));
  if (read_failed) return;

  if (got != want) {
    // Name the first difference.
    std::ostringstream out;
    for (const auto& [key, attrs] : want) {
      const auto g = got.find(key);
      if (g == got.end()) {
        out << "object (" << key.first << ", " << hex(key.second) << ") missing";
        break;
      }
      if (g->second != attrs) {
        out << "object (" << key.first << ", " << hex(key.second) << "): ";
        for (const auto& [a, sv] : attrs) {
          const auto ga = g->second.find(a);
          if (ga == g->second.end()) { out << "attribute " << a << " missing"; break; }
          if (ga->second != sv) { out << "attribute " << a << " holds another value"; break; }
        }
        for (const auto& [a, sv] : g->second) {
          if (attrs.count(a) == 0) { out << " attribute " << a << " never written"; break; }
        }
        break;
      }
    }
    if (out.str().empty()) {
      for (const auto& [key, attrs] : got) {
        if (want.count(key) == 0) {
          out << "object (" << key.first << ", " << hex(key.second) << ") never written";
          break;
        }
      }
    }
    f.add("promise 3: the objects and values read back differ from the writes that reached the file",
          limit, out.str() + "; " + stage);
  }
}

bytes read_whole_file(const std::string& path) {
  bytes out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return out;
  uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(file);
  return out;
}

// A child running the workload under a limit, on a file of its own.
struct running_child {
  pid_t pid = -1;
  int fd = -1;
  int64_t limit = 0;
  std::string path;
};

running_child start_child(const std::vector<step>& steps, const std::string& path, int64_t limit) {
  running_child c;
  c.limit = limit;
  c.path = path;
  ::unlink(path.c_str());
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return c;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return c;
  }
  if (pid == 0) {
    ::close(fds[0]);
    run_child(steps, fds[1], path, limit);
  }
  ::close(fds[1]);
  c.pid = pid;
  c.fd = fds[0];
  return c;
}

// Collects the child's reports, waits for it and checks the promises.
void finish_child(const running_child& c, const std::vector<step>& steps, const plan& p,
                  findings& f, figures& fig) {
  if (c.pid < 0) return;
  const int64_t limit = c.limit;
  const std::string& path = c.path;
  ++fig.limits;
  std::vector<report> log;
  {
    std::vector<char> raw;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      raw.insert(raw.end(), chunk, chunk + n);
    }
    ::close(c.fd);
    log.resize(raw.size() / sizeof(report));
    if (!log.empty()) std::memcpy(log.data(), raw.data(), log.size() * sizeof(report));
  }
  const pid_t child = c.pid;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    f.add(WTERMSIG(status) == SIGALRM ? "the child hung (killed by its alarm)"
                                      : "the child was killed by a signal",
          limit, "signal " + std::to_string(WTERMSIG(status)) + " after " +
                     std::to_string(log.size()) + " reports");
    return;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    f.add("the child did not exit cleanly", limit, "status " + std::to_string(status));
    return;
  }

  // Creation.
  if (log.empty() || log[0].step != kInitStep) {
    f.add("the child reported nothing", limit, "");
    return;
  }
  if (limit < 148) {
    ++fig.create_failed;
    if (log[0].code != ODB_E_CREATE_FAILED || log[0].a != 0 || log.size() != 1) {
      f.add("promise 1: creation on a disk that cannot take the header does not fail cleanly", limit,
            "ODB_init returned " + hex(log[0].code) + (log[0].a ? " with a handle" : " without a handle"));
    }
    return;
  }
  if (log[0].code != ODB_OK) {
    f.add("creation fails although the header fits", limit, "ODB_init returned " + hex(log[0].code));
    return;
  }
  if (log.size() != steps.size() + 2 || log.back().step != kCloseStep) {
    f.add("the child's report is incomplete", limit, std::to_string(log.size()) + " reports");
    return;
  }

  // The cut-off: the first append whose bytes would pass the limit.
  uint32_t cutoff = static_cast<uint32_t>(steps.size());
  for (uint32_t k = 0; k < steps.size(); ++k) {
    if (p.append_end[k] > limit) {
      cutoff = k;
      break;
    }
  }
  // The file's state at the cut-off.
  file_model at_cutoff;
  for (uint32_t k = 0; k < steps.size(); ++k) {
    if (!at_cutoff.apply(steps, k, limit)) break;
  }

  // The first call that reported a write failure.
  uint32_t first_failure = static_cast<uint32_t>(steps.size());
  for (uint32_t k = 0; k < steps.size(); ++k) {
    if (log[k + 1].code == ODB_E_WRITE) {
      first_failure = k;
      break;
    }
  }
  const uint32_t close = log.back().code;
  const bool lost = cutoff < steps.size();

  if (first_failure < cutoff) {
    f.add("promise 1: a call fails although every byte so far fits", limit,
          describe_step(steps, first_failure, p.label[first_failure]) + " returned ODB_E_WRITE, " +
              "the first append past the limit is " +
              (lost ? describe_step(steps, cutoff, p.label[cutoff]) : std::string("none")));
  }
  // Before the failure: the results of an undisturbed run.
  for (uint32_t k = 0; k < std::min(first_failure, static_cast<uint32_t>(steps.size())); ++k) {
    const report& got = log[k + 1];
    const report& want = p.results[k];
    if (got.code != want.code || got.a != want.a || got.b != want.b) {
      f.add(k < cutoff ? "a call before the disk filled does not give its normal result"
                       : "a buffered call after the cut-off does not give its normal result",
            limit,
            describe_step(steps, k, p.label[k]) + " returned " + hex(got.code) + " (" +
                std::to_string(got.a) + ", " + hex(got.b) + "), expected " + hex(want.code) + " (" +
                std::to_string(want.a) + ", " + hex(want.b) + ")");
      break;
    }
  }
  // What the file holds.
  const bytes image = read_whole_file(path);
  std::string unexplained;
  file_model in_file = explain_file(image, p, at_cutoff, cutoff, unexplained);

  // After it: writes refused, reads answering from what the file holds.
  std::vector<bool> created(steps.size(), false);
  for (uint32_t k = 0; k < steps.size(); ++k) {
    if (steps[k].kind == op::create_object) created[steps[k].obj] = log[k + 1].code == ODB_OK;
  }
  for (uint32_t k = first_failure + 1; k < steps.size(); ++k) {
    const step& s = steps[k];
    const report& got = log[k + 1];
    if (s.kind != op::create_object && got.code == kSkipped) {
      if (created[s.obj]) f.add("the child skipped a step", limit, describe_step(steps, k, p.label[k]));
      continue;
    }
    const uint32_t type = file_model::type_of(steps, s.obj);
    const bool known = s.kind != op::create_object && s.obj < p.final_state.ids.size();
    const uint32_t id = known ? p.final_state.ids[s.obj] : 0;
    report want{k, ODB_OK, 0, 0};
    switch (s.kind) {
      case op::create_object:
      case op::set:
        want.code = ODB_E_WRITE;
        break;
      case op::erase:
        // A delete through an object that is no longer live (its record was
        // lost) is refused as a write too.
        want.code = known && (in_file.find(type, id, s.attr) != nullptr ||
                              in_file.find(type, id, ODB_ATTR_OBJECT) == nullptr)
                        ? ODB_E_WRITE
                        : ODB_OK;
        break;
      case op::remove:
        want.code = known && in_file.has_records_of(type, id) ? ODB_E_WRITE : ODB_OK;
        break;
      case op::get:
        want = known ? expected_get(in_file, k, type, id, s.attr)
                     : report{k, ODB_E_ATTRIBUTE_NOT_FOUND, 0, 0};
        break;
      case op::close_context:
        break;
    }
    if (s.kind == op::create_object) {
      if (got.code == ODB_E_WRITE) ++fig.refused_writes;
      if (got.code != ODB_E_WRITE) {
        f.add("promise 1: a write after the failed flush is not refused", limit,
              describe_step(steps, k, p.label[k]) + " returned " + hex(got.code));
      }
      continue;
    }
    if (got.code == want.code && want.code == ODB_E_WRITE) ++fig.refused_writes;
    if (s.kind == op::get) ++fig.reads_after_failure;
    if (got.code != want.code) {
      f.add(want.code == ODB_E_WRITE ? "promise 1: a write after the failed flush is not refused"
                                     : "a call after the failed flush gives a wrong result",
            limit,
            describe_step(steps, k, p.label[k]) + " returned " + hex(got.code) + ", expected " +
                hex(want.code) + " (first failure at " +
                describe_step(steps, first_failure, p.label[first_failure]) + ")");
    } else if (s.kind == op::get && (got.a != want.a || got.b != want.b)) {
      f.add("promise 3: a read after the failure does not answer what the file holds", limit,
            describe_step(steps, k, p.label[k]) + " read " + std::to_string(got.a) + " bytes " +
                hex(got.b) + ", the file holds " + std::to_string(want.a) + " bytes " + hex(want.b));
    }
  }

  // ODB_close.
  if (lost && close != ODB_E_WRITE) {
    f.add("promise 1: ODB_close does not report lost writes", limit,
          "ODB_close returned " + hex(close) + ", the append of " +
              describe_step(steps, cutoff, p.label[cutoff]) + " cannot fit");
  }
  if (!lost && close != ODB_OK) {
    f.add("ODB_close fails although everything fits", limit, "ODB_close returned " + hex(close));
  }
  if (first_failure < steps.size() && close != ODB_E_WRITE) {
    f.add("promise 1: ODB_close returns ODB_OK after a failed write", limit, hex(close));
  }

  // Figures.
  std::string stage;
  if (!lost && first_failure == steps.size()) {
    ++fig.no_failure;
    stage = "no failure";
  } else if (first_failure < steps.size()) {
    ++fig.first_failure_at[p.label[first_failure]];
    stage = "first failure reported by " + describe_step(steps, first_failure, p.label[first_failure]);
  } else {
    ++fig.failed_at_close;
    stage = "first failure reported by ODB_close";
  }
  if (lost) {
    // Appends that returned ODB_OK while their bytes were still buffered.
    int lost_ok = 0;
    for (uint32_t k = cutoff; k < std::min(first_failure, static_cast<uint32_t>(steps.size())); ++k) {
      if (p.append_end[k] >= 0 && log[k + 1].code == ODB_OK) ++lost_ok;
    }
    fig.ok_writes_lost += lost_ok;
    if (lost_ok > 0) ++fig.limits_with_lost_ok_writes;
  }

  // The file: whole records, each explained by the model; without a failure
  // exactly the model's image.
  const odb_test::file_walk walk = odb_test::walk_records(image);
  if (!walk.complete) {
    f.add("promise 2: the file ends in a torn or unwalkable record", limit,
          "file of " + std::to_string(image.size()) + " bytes, " + std::to_string(walk.records.size()) +
              " whole records, the last whole record should end at " +
              std::to_string(at_cutoff.length) + "; " + stage);
  }
  if (!unexplained.empty()) {
    f.add("promise 2: a record of the file is neither as before nor as after a call", limit,
          unexplained + "; " + stage);
  }
  const bytes want_image = at_cutoff.image();
  if (!lost && first_failure == steps.size() && image != want_image) {
    std::size_t at = 0;
    while (at < image.size() && at < want_image.size() && image[at] == want_image[at]) ++at;
    f.add("the file bytes differ from the model's image", limit,
          "file of " + std::to_string(image.size()) + " bytes, expected " +
              std::to_string(want_image.size()) + ", first difference at byte " + std::to_string(at) +
              "; " + stage);
  }
  check_reopened_file(path, in_file, limit, stage, f);
}

// Runs the workload under every limit, a few children at a time, each on a
// file of its own; the reports are checked in the order of the limits.
void run_limits(const std::vector<step>& steps, const plan& p, const odb_test::scratch_dir& dir,
                const std::vector<int64_t>& limits, findings& f, figures& fig) {
  constexpr std::size_t kParallel = 4;
  std::vector<running_child> running;
  std::size_t next = 0;
  for (std::size_t done = 0; done < limits.size(); ++done) {
    while (next < limits.size() && running.size() < kParallel) {
      running.push_back(start_child(steps, dir.file("fulldisk-" + std::to_string(next % (2 * kParallel)) + ".xdb"),
                                    limits[next]));
      ++next;
    }
    const running_child c = running.front();
    running.erase(running.begin());
    finish_child(c, steps, p, f, fig);
    ::unlink(c.path.c_str());
  }
}

std::vector<int64_t> limits_for(const file_model& final_state) {
  std::set<int64_t> limits = {0, 1, 21, 22, 100, 146, 147};
  // Every byte of the first records.
  for (int64_t l = 148; l < 148 + 300; ++l) limits.insert(l);
  for (int64_t l = 148 + 300; l < 4096; l += 41) limits.insert(l);
  // For each record: one byte of it, its header whole, all but its last
  // byte, all of it.
  for (const auto& r : final_state.records) {
    for (int64_t l : {r.offset + 1, r.offset + 22, r.end() - 1, r.end()}) limits.insert(l);
  }
  // A spread over the whole file, and past its end.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 100; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    limits.insert(148 + static_cast<int64_t>((x >> 20) % static_cast<uint64_t>(final_state.length)));
  }
  limits.insert(final_state.length + 1);
  limits.insert(final_state.length * 2);
  return {limits.begin(), limits.end()};
}

TEST(FullDisk, EveryLimitKeepsTheFileWholeAndReportsTheLoss) {
  const std::vector<step>& steps = big_workload();
  const plan p = make_plan(steps);
  ASSERT_GT(p.final_state.length, 1000000) << "the workload should fill more than 1 MB";

  odb_test::scratch_dir dir;
  findings f;
  figures fig;
  run_limits(steps, p, dir, limits_for(p.final_state), f, fig);

  std::printf("[ figures  ] workload of %zu calls, %zu records (%d writes into free slots), "
              "%lld bytes when nothing fails\n",
              steps.size(), p.final_state.records.size(), p.final_state.slots_reused,
              static_cast<long long>(p.final_state.length));
  std::printf("[ figures  ] %d limits run: %d creation failed, %d without failure, "
              "%d failure shown first by ODB_close\n",
              fig.limits, fig.create_failed, fig.no_failure, fig.failed_at_close);
  for (const auto& [label, count] : fig.first_failure_at) {
    std::printf("[ figures  ]   first failure reported by %-18s at %d limits\n", label.c_str(), count);
  }
  std::printf("[ figures  ] after the first failure: %d writes refused, %d reads checked\n",
              fig.refused_writes, fig.reads_after_failure);
  std::printf("[ figures  ] %d appends returned ODB_OK while buffered and were lost, at %d limits\n",
              fig.ok_writes_lost, fig.limits_with_lost_ok_writes);
  // The workload and the limits reach every stage.
  EXPECT_GT(fig.create_failed, 0);
  EXPECT_GT(fig.no_failure, 0);
  EXPECT_GT(fig.failed_at_close, 0);
  // The stream flushes when its buffer is full and before an object record
  // that must not overtake earlier writes, so the failure meets a few kinds
  // of calls.
  EXPECT_GE(fig.first_failure_at.size(), 2u);
  for (const auto& [what, b] : f.promises) {
    ADD_FAILURE() << what << ": at " << b.count << " of " << fig.limits
                  << " limits, smallest limit " << b.min_limit << ": " << b.example;
  }
}

// The checks above rest on the layout model; with no limit at all the file
// must be the model's final image, and every call must give its result.
TEST(FullDisk, WithoutLimitTheFileIsTheModelsImage) {
  const std::vector<step>& steps = big_workload();
  const plan p = make_plan(steps);
  odb_test::scratch_dir dir;
  findings f;
  figures fig;
  run_limits(steps, p, dir, {kNoLimit}, f, fig);
  EXPECT_EQ(fig.no_failure, 1);
  for (const auto& [what, b] : f.promises) ADD_FAILURE() << what << ": " << b.example;
}

// A short workload whose last appends are still buffered when ODB_close is
// called, at every byte of its file: a loss that only the close meets.
TEST(FullDisk, LossShownOnlyByCloseAtEveryByte) {
  const std::vector<step> steps = {
      {op::create_object, 2, 0, 0, 0},  {op::set, 0, 0, 1, 10}, {op::set, 0, 0, 2, 30},
      {op::create_object, 3, 1, 0, 0},  {op::set, 0, 1, 1, 0},  {op::set, 0, 1, 2, 5},
      {op::close_context, 0, 0, 0, 0},  {op::close_context, 0, 1, 0, 0},
  };
  const plan p = make_plan(steps);
  std::vector<int64_t> limits;
  for (int64_t l = 140; l <= p.final_state.length + 1; ++l) limits.push_back(l);
  odb_test::scratch_dir dir;
  findings f;
  figures fig;
  run_limits(steps, p, dir, limits, f, fig);
  EXPECT_GT(fig.failed_at_close, 0);
  for (const auto& [what, b] : f.promises) {
    ADD_FAILURE() << what << ": at " << b.count << " of " << fig.limits
                  << " limits, smallest limit " << b.min_limit << ": " << b.example;
  }
}

}  // namespace

#endif  // _WIN32
