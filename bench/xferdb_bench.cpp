// SPDX-License-Identifier: MIT
// Benchmarks of xferdb against SQLite, LMDB and the raw-I/O limit.
//
// Every engine runs the same seven workloads on N objects of K attributes of
// S bytes: build, open + walk all ids, random get, scan of every attribute,
// same-size update, resize churn (S <-> 2S) and removal of every other object.
// The data set is the same for every engine: object i (0-based) has the id
// i + 1 and the attributes 1..K, and every value carries its own code and size
// in its first eight bytes, so that every read can be checked.
//
// Each measurement runs in a child process of its own, on a fresh copy of the
// database file that the engine's last build left (the "pristine" file), with
// a time limit: a child that runs past it is killed and the measurement is
// reported as "> limit". After the timed part the child reopens the database
// and checks what the workload left (the walk's ids and the values of a sample
// of records, or of every record at small N) against the harness's own model.
//
// Only xferdb's public C interface (xferdb/xferdb.h) is used.
//
//   xferdb_bench [--quick] [--sizes N,N,...] [--attributes K] [--value-size S]
//                [--timeout SECONDS] [--min-reps R] [--max-reps R]
//                [--min-total SECONDS] [--engines raw,xferdb,sqlite,lmdb]
//                [--workloads build,open_walk,get,scan,update,resize,remove]
//                [--scratch DIR] [--out DIR] [--commit TEXT] [--date TEXT]
//
// Writes to --out (default: the current folder): results.tsv (every repetition
// of every measurement), performance.dat (median time per operation against N,
// one column per engine and workload, for gnuplot) and report.md (the tables
// and the goal figures, in Markdown).
#include <fcntl.h>
#include <lmdb.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "xferdb/result_names.h"
#include "xferdb/xferdb.h"

namespace {

namespace fs = std::filesystem;

// Times one workload at a time on one engine in a forked child and turns the collected times into
// tables and verdicts. Control runs from main through parse_arguments to Bench::run, which takes
// the sizes in turn; run_size lets the engines alternate in rounds, and run_one forks run_workload
// through run_child. The child answers over a pipe with short tagged lines (C, T, V, E or M),
// which the parent parses into Measurement and MemoryFigures. Plan, Values, RandomOps and Model
// are derived from the same numbers in parent and child, so no expected data has to cross the
// pipe. Workloads other than build need a pristine database file, which the last good build or
// ensure_pristine supplies.
constexpr uint32_t kType = 7;
// Stands in the attribute field of the record that represents the object itself. The data set's
// attribute ids start at 1, so the marker is what tells an object's own record from its values; as
// the largest 32-bit number it also sorts after them in the ordered engines.
constexpr uint32_t kObjectRecord = 0xFFFFFFFFu;
// Caps the random workloads. With K = 4, N = 10,000 has 40,000 values and gets 40,000 operations,
// while N = 1,000,000 has 4,000,000 values and stops at 100,000.
constexpr uint32_t kMaxRandomOps = 100000;
// Up to this many values the check after a workload reads every value.
constexpr uint64_t kFullCheckValues = 40000;
// Measurements this long in all need no more than three repetitions.
constexpr double kLongTotalSeconds = 10.0;
// RawEngine writes these two sizes into its image and computes offsets from them, and
// Plan::file_bytes uses them as well. They have to agree with the layout in write_record_header,
// whose last field ends at byte 22.
constexpr uint32_t kFileHeaderSize = 148;
constexpr uint32_t kRecordHeaderSize = 22;

// ---------------------------------------------------------------------------
// Workloads and engines.

enum Workload { kBuild, kOpenWalk, kGet, kScan, kUpdate, kResize, kRemove, kWorkloadCount };
// Indexed by Workload, so the order must follow the enum. parse_arguments also goes the other way
// and casts the position of a matching key to a Workload; a key out of place would run a different
// workload than the one asked for.
const char* const kWorkloadKeys[kWorkloadCount] = {"build", "open_walk", "get", "scan",
                                                   "update", "resize", "remove"};
// Printed names, in the enum's order like the keys. They go to the console and the report, while
// the keys go to the command line, results.tsv and performance.dat.
const char* const kWorkloadTitles[kWorkloadCount] = {
    "build", "open + walk", "random get", "scan", "update", "resize churn", "remove half"};
// What one operation of each workload is, for the time per operation.
const char* const kOperationUnits[kWorkloadCount] = {
    "object created (with its K attributes)", "object id listed", "value read",
    "value read", "value rewritten", "value resized", "object removed"};

// The numeric order matters beyond naming: it is the order in which engines take their turn in a
// round after the command line has been sorted, and the column order of the report and of
// performance.dat. kEngineCount is the array size and loop bound, not an engine.
enum EngineId { kRaw, kXferdb, kSqlite, kLmdb, kEngineCount };
// Must follow the order of EngineId, because parse_arguments casts the position of a key to the
// enum. The keys also become part of the database file names.
const char* const kEngineKeys[kEngineCount] = {"raw", "xferdb", "sqlite", "lmdb"};
const char* const kEngineTitles[kEngineCount] = {"raw", "xferdb", "SQLite", "LMDB"};

// Formats the message and throws it as a runtime_error. In a child run_child catches it and sends
// it up the pipe as an E line; in the parent it ends the run in main. Text beyond 511 characters
// is cut off by vsnprintf.
[[noreturn]] void fail(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw std::runtime_error(text);
}

// Reads the steady clock, which does not jump when the system time is set. The value has no
// meaning as a date; differences between two calls are what the callers use.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// The data set: values, random operations and the model of what the database
// holds.

uint64_t splitmix(uint64_t& state) {
  // The state advances by a fixed odd step and the mixed copy is returned, so a sequence depends
  // on nothing but its starting state. That lets the parent's repetitions and the different
  // engines draw identical values and operations.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The put and get helpers work byte by byte in little-endian order, so neither the host's byte
// order nor the alignment of the pointer matters. For example, put_u32 of 0x01020304 stores 04 03
// 02 01.
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  // The casts come before the shifts because a uint8_t would otherwise be promoted to int, and
  // shifting a byte of 0x80 or more left by 24 would not fit there.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Reading the first eight bytes of a value this way gives exactly what fingerprint returns for its
// code and size. For code 5 and size 32 both are 0x0000002000000005.
uint64_t get_u64(const uint8_t* p) { return get_u32(p) | uint64_t(get_u32(p + 4)) << 32; }

// The first eight bytes of a value: its code and its size.
uint64_t fingerprint(uint32_t code, uint32_t size) { return code | uint64_t(size) << 32; }

// Makes the bytes of values: a pool of random blocks of 2S bytes, picked by a
// value's code, with the code and the size written into the first 8 bytes.
class Values {
 public:
  // Fills the pool once, from a fixed starting state, so that parent and child processes build
  // identical bytes for the same S. With S = 32 the pool takes 4099 blocks of 64 bytes, 262,336
  // bytes in all.
  explicit Values(uint32_t s) : s_(s), pool_(size_t(kPool) * 2 * s) {
    uint64_t state = 0x5EED0F0B1EC75ull;
    for (auto& byte : pool_) byte = static_cast<uint8_t>(splitmix(state));
  }
  // Writes exactly size bytes to out, which must lie between 8 and 2S: eight bytes are needed for
  // the code and size, and a block of the pool ends after 2S. Codes 1 and 4100 share a block,
  // since 4100 % 4099 = 1, but still differ in their first four bytes.
  void make(uint32_t code, uint32_t size, uint8_t* out) const {
    std::memcpy(out, &pool_[size_t(code % kPool) * 2 * s_], size);
    put_u32(out, code);
    put_u32(out + 4, size);
  }

 private:
  static constexpr uint32_t kPool = 4099;
  uint32_t s_;
  std::vector<uint8_t> pool_;
};

// The shape of one data set, from which the sizes, the operation counts and the expected contents
// are computed. It is small and copied freely, into the model, the engines and the forked
// children.
struct Plan {
  uint32_t n = 0;  // objects
  uint32_t k = 0;  // attributes per object
  uint32_t s = 0;  // value size
  uint64_t seed = 0;
  // Counts one record for the object itself beside its K attributes. N = 1000 with K = 4 gives
  // 5000 records but 4000 values.
  uint64_t records() const { return uint64_t(n) * (k + 1); }
  uint64_t values() const { return uint64_t(n) * k; }
  uint32_t random_ops() const {
    return static_cast<uint32_t>(std::min<uint64_t>(kMaxRandomOps, values()));
  }
  // The length of the raw image: the file header, then per object one bare header and K headers
  // with their S bytes. For N = 1000, K = 4 and S = 32 an object takes 22 + 4 × 54 = 238 bytes and
  // the file 148 + 238,000 = 238,148.
  uint64_t file_bytes() const {
    return kFileHeaderSize + uint64_t(n) * (kRecordHeaderSize + k * uint64_t(kRecordHeaderSize + s));
  }
};

// The number of operations of a workload, for the time per operation.
uint64_t operation_count(Workload w, const Plan& plan) {
  // The divisor of every time and call count per operation, so it has to match what the loops in
  // run_workload do. Removal takes the indexes 0, 2, 4 and so on, hence the rounding up: N = 5
  // removes 3 objects.
  switch (w) {
    case kBuild:
    case kOpenWalk: return plan.n;
    case kScan: return plan.values();
    case kRemove: return (uint64_t(plan.n) + 1) / 2;
    default: return plan.random_ops();
  }
}

// A random (object index, attribute id) pair for each operation of a random
// workload; the same list for every engine.
struct RandomOps {
  // Two parallel arrays of equal length; entry i of both makes one operation. Objects are 0-based
  // indexes, to which the callers add 1 for the id, while attributes are ids already and start at
  // 1.
  std::vector<uint32_t> object;
  std::vector<uint32_t> attribute;
};

// Derives the sequence from the seed, the workload and N, so the engines get the same list without
// sharing it, and so do repeated runs. Pairs may repeat, which is why the update loops have to go
// through the model one operation at a time.
RandomOps random_ops(const Plan& plan, Workload w) {
  RandomOps ops;
  uint64_t state = plan.seed * 1000003u + uint64_t(w) * 7919u + plan.n;
  uint32_t count = plan.random_ops();
  ops.object.resize(count);
  ops.attribute.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    ops.object[i] = static_cast<uint32_t>(splitmix(state) % plan.n);
    ops.attribute[i] = 1 + static_cast<uint32_t>(splitmix(state) % plan.k);
  }
  return ops;
}

// What the database holds, as the harness expects it.
struct Model {
  // Starts from the state that the builds write: code r in value slot r, the plain size and each
  // object alive. The builds compute the same number as i * K + a - 1, and both sides have to
  // change together.
  explicit Model(const Plan& plan)
      : plan(plan), code(plan.values()), doubled(plan.values(), 0), live(plan.n, 1) {
    for (uint64_t r = 0; r < code.size(); ++r) code[r] = static_cast<uint32_t>(r);
  }
  // Numbers the values object by object. With K = 4, object index 2 and attribute 3 give 2 × 4 + 2
  // = 10; verify reverses it with a division and a remainder by K.
  uint64_t slot(uint32_t object, uint32_t attribute) const {
    return uint64_t(object) * plan.k + (attribute - 1);
  }
  uint32_t size(uint64_t r) const { return doubled[r] ? 2 * plan.s : plan.s; }
  Plan plan;
  // One entry per value slot in code and doubled, one per object in live. The update workloads
  // raise the code and the resize flips doubled between 0 and 1 before the new value is made, so
  // the arrays describe the latest write to a slot.
  std::vector<uint32_t> code;
  std::vector<uint8_t> doubled;
  std::vector<uint8_t> live;
};

// Sums the fingerprints of the values a scan reads.
struct ScanSink {
  // The sum is kept in 64 bits and may wrap around; the expected sum is computed in the same
  // arithmetic, so equality still holds. Order does not matter to a sum, which lets engines
  // deliver values in their own order.
  uint64_t sum = 0;
  uint64_t count = 0;
  void add(const uint8_t* data, uint32_t size) {
    // Fewer than eight bytes carry no complete code and size, so such a value adds nothing to the
    // sum and is only counted.
    sum += size >= 8 ? get_u64(data) : 0;
    ++count;
  }
};

// ---------------------------------------------------------------------------
// The engines.

class Engine {
 public:
  // The calls come in a fixed order: open, begin, the reads or writes, commit, close. build stands
  // apart, as it opens and closes the database itself. One object can be opened again after a
  // close, which verify relies on when it reuses the engine of the timed part.
  virtual ~Engine() = default;
  virtual bool supports(Workload w) const = 0;
  // Creates the database, writes every object and attribute, closes it.
  virtual void build(const std::string& path, const Plan& plan, const Values& values) = 0;
  // Takes the plan beside the path because two engines need it: RawEngine computes offsets from it
  // and LmdbEngine the size of its map.
  virtual void open(const std::string& path, const Plan& plan) = 0;
  virtual void close() = 0;
  // One transaction around the writes or the reads of a workload.
  virtual void begin(bool /*write*/) {}
  // The empty bodies serve engines without transactions here. The callers still pair begin and
  // commit around reads too, because LmdbEngine needs a transaction for a read.
  virtual void commit() {}
  // Appends the ids in whatever order the engine finds them; verify sorts before comparing and the
  // timed check uses a sum.
  virtual void walk(std::vector<uint32_t>& ids) = 0;
  // Reads a value into buffer (capacity cap); false when it is absent.
  virtual bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
                   uint32_t* size) = 0;
  // Hands each attribute value to the sink and leaves out the records that stand for objects, so
  // the count comes to N × K.
  virtual void scan(ScanSink& sink) = 0;
  virtual void put(uint32_t /*id*/, uint32_t /*attribute*/, const uint8_t* /*data*/,
                   uint32_t /*size*/) {
    fail("not supported");
  }
  virtual void remove(uint32_t /*id*/) { fail("not supported"); }
  // The files that make up a database at path.
  virtual std::vector<std::string> files(const std::string& path) const { return {path}; }
};

// The raw limit: the bytes of an xferdb file written in one pass, 1 MiB per
// write. Open + walk and scan are one sequential pass over the file in reads
// of 1 MiB, each record header decoded in place (the walk collects the object
// ids, the scan copies every value out); a get is one pread per value at an
// offset computed from the layout.
class RawEngine final : public Engine {
 public:
  // The image is written once and then only read. run_size asks this before it starts a workload
  // and marks the others as unsupported, so put and remove are not reached for this engine.
  bool supports(Workload w) const override {
    return w == kBuild || w == kOpenWalk || w == kGet || w == kScan;
  }

  static void write_record_header(uint8_t* h, uint32_t id, uint32_t attribute, uint32_t size) {
    // The 22 bytes are three 16-bit fields at 0, 2 and 4 and four 32-bit fields at 6, 10, 14 and
    // 18: type, id, attribute and data length. pass, walk and scan read these offsets directly, so
    // a moved field has to be changed there too.
    put_u16(h, 0x5BFB);
    put_u16(h + 2, kRecordHeaderSize);
    put_u16(h + 4, 0);
    put_u32(h + 6, kType);
    put_u32(h + 10, id);
    put_u32(h + 14, attribute);
    put_u32(h + 18, size);
  }

  // The bytes gathered in memory and written in one pass, 1 MiB per write.
  void build(const std::string& path, const Plan& plan, const Values& values) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) fail("open %s: %s", path.c_str(), std::strerror(errno));
    constexpr size_t kChunk = size_t(1) << 20;
    std::vector<uint8_t> out;
    out.reserve(kChunk + kFileHeaderSize + 2 * plan.s + 4 * kRecordHeaderSize);
    // Without all, writes whole 1 MiB chunks and moves the remainder to the front for the next
    // round; with all, it writes down to the last byte. With 1,048,700 bytes gathered, a normal
    // call writes 1,048,576 and keeps 124.
    auto drain = [&](bool all) {
      size_t done = 0;
      while (out.size() - done >= (all ? 1 : kChunk)) {
        size_t want = all ? out.size() - done : kChunk;
        ssize_t n = ::write(fd, out.data() + done, want);
        if (n <= 0) fail("write %s: %s", path.c_str(), std::strerror(errno));
        // Advances by what write accepted, so a short write goes on from the right byte. What is
        // left after one may be less than a chunk and then waits in the buffer for a later call.
        done += size_t(n);
      }
      out.erase(out.begin(), out.begin() + ptrdiff_t(done));
    };
    // The header is zeroed first, so the bytes behind the fields set below are defined. The
    // finished image is compared byte for byte with the file that the xferdb library writes.
    uint8_t header[kFileHeaderSize] = {};
    std::memcpy(header, "Morvanel Xfer DB", 16);
    put_u16(header + 16, kFileHeaderSize);
    put_u16(header + 18, 0x0100);
    out.insert(out.end(), header, header + sizeof header);
    std::vector<uint8_t> value(2 * plan.s);
    uint8_t h[kRecordHeaderSize];
    for (uint32_t i = 0; i < plan.n; ++i) {
      // The object's own record comes first and has no data, then its attributes in rising order.
      // value_offset depends on exactly this sequence and on the equal size of the values.
      write_record_header(h, i + 1, kObjectRecord, 0);
      out.insert(out.end(), h, h + sizeof h);
      for (uint32_t a = 1; a <= plan.k; ++a) {
        write_record_header(h, i + 1, a, plan.s);
        values.make(static_cast<uint32_t>(uint64_t(i) * plan.k + a - 1), plan.s, value.data());
        out.insert(out.end(), h, h + sizeof h);
        out.insert(out.end(), value.data(), value.data() + plan.s);
      }
      if (out.size() >= kChunk) drain(false);
    }
    // Flushes the last partial chunk; without it the tail of the image, or a small image as a
    // whole, would stay in memory.
    drain(true);
    if (::close(fd) != 0) fail("close %s failed", path.c_str());
  }

  void open(const std::string& path, const Plan& plan) override {
    path_ = path;
    plan_ = plan;
    fd_ = ::open(path.c_str(), O_RDONLY);
    if (fd_ < 0) fail("open %s: %s", path.c_str(), std::strerror(errno));
  }
  void close() override {
    ::close(fd_);
    fd_ = -1;
  }

  // One sequential pass over the records in reads of kPassBlock bytes, each
  // header decoded where it lies in the block. A record whose header (walk)
  // or whole extent (scan) runs past the block starts the next read.
  template <typename Visit>
  void pass(bool need_data, Visit visit) {
    // Left uninitialised: the reads fill it.
    if (!block_) block_.reset(new uint8_t[kPassBlock]);
    // The file offset at which the next read starts. It points at a record header on each turn of
    // the loop, because the loop moves it forward by whole records.
    uint64_t at = kFileHeaderSize;
    for (;;) {
      ssize_t got = ::pread(fd_, block_.get(), kPassBlock, off_t(at));
      if (got < 0) fail("pread: %s", std::strerror(errno));
      const uint8_t* p = block_.get();
      const uint8_t* end = p + got;
      // Goes on while a full header remains in the block. Up to 21 leftover bytes are not decoded;
      // the next read starts at them and brings in the rest of the header.
      while (end - p >= ssize_t(kRecordHeaderSize)) {
        uint32_t size = get_u32(p + 18);
        uint32_t extent = kRecordHeaderSize + size;
        // A scan needs the value in memory, so a record cut by the block's end is left for the
        // next read, which begins at its header. With 26 bytes left and an extent of 54, those 26
        // bytes are read a second time.
        if (need_data && end - p < ssize_t(extent)) break;
        visit(p, size);
        // A walk has what it needs from the header alone. With 26 bytes left and an extent of 54,
        // the record is visited and the next read starts 28 bytes past the end of this block,
        // without fetching the rest of the value.
        if (end - p < ssize_t(extent)) {
          // The header fits, the data runs on: skip it in the file.
          p += extent;
          break;
        }
        p += extent;
      }
      // No progress on a block that has bytes would repeat the same read forever. It takes a
      // record that does not fit in 1 MiB, or a fragment at the file's end shorter than a header.
      if (p == block_.get() && got > 0) fail("a record larger than the read block");
      at += uint64_t(p - block_.get());
      // A block that is not full marks the end of the file. The records must then end exactly
      // where the bytes do; a file whose length is a multiple of the block leads to one more read
      // of 0 bytes, for which both pointers are equal.
      if (got < ssize_t(kPassBlock)) {
        if (p != end) fail("short record");
        return;
      }
    }
  }

  void walk(std::vector<uint32_t>& ids) override {
    pass(false, [&](const uint8_t* h, uint32_t) {
      // Picks out the records that stand for objects; attribute records carry the same type and id
      // and would list each object K more times.
      if (get_u32(h + 6) == kType && get_u32(h + 14) == kObjectRecord) ids.push_back(get_u32(h + 10));
    });
  }

  bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
           uint32_t* size) override {
    // Reads the value without looking at its header, so the id and the attribute must exist in the
    // plan. The image has values of one size, which is why the reported size can come from the
    // plan.
    uint32_t want = std::min(cap, plan_.s);
    if (::pread(fd_, buffer, want, value_offset(id - 1, attribute)) != ssize_t(want))
      fail("short pread");
    *size = plan_.s;
    return true;
  }

  void scan(ScanSink& sink) override {
    uint8_t buffer[4096];
    pass(true, [&](const uint8_t* h, uint32_t size) {
      if (get_u32(h + 6) != kType || get_u32(h + 14) == kObjectRecord) return;
      uint32_t n = std::min<uint32_t>(size, sizeof buffer);
      // Copies the value out of the block, so that the limit includes the cost of delivering the
      // data to a caller and not just of reading the file.
      std::memcpy(buffer, h + kRecordHeaderSize, n);
      sink.add(buffer, n);
    });
  }

 private:
  off_t value_offset(uint32_t object, uint32_t attribute) const {
    // Multiplies in 64 bits, as files can pass 4 GiB. For K = 4, S = 32, object index 1 and
    // attribute 2: 148 + 238 for the object before, 22 for the object record, 54 for attribute 1
    // and 22 for the header give 484.
    uint64_t object_span = kRecordHeaderSize + plan_.k * uint64_t(kRecordHeaderSize + plan_.s);
    return off_t(kFileHeaderSize + object * object_span + kRecordHeaderSize +
                 (attribute - 1) * uint64_t(kRecordHeaderSize + plan_.s) + kRecordHeaderSize);
  }
  // The block is allocated on the first pass and kept by the engine, so a later pass on the same
  // object does not allocate again.
  static constexpr size_t kPassBlock = size_t(1) << 20;
  std::string path_;
  Plan plan_;
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> block_;
};

// Gives a text for codes without a name as well, because the result goes into a %s, which must not
// get a null pointer.
const char* odb_code_name(uint32_t code) {
  const char* name = odb::odb_result_name(code);
  return name != nullptr ? name : "an unknown code";
}

// For calls where anything but ODB_OK is a failure. Codes with a meaning of their own, such as the
// end of an enumeration or an absent object, have to be sorted out by the caller first.
void odb_check(uint32_t code, const char* call) {
  if (code != ODB_OK) fail("%s returned %s (0x%08" PRIX32 ")", call, odb_code_name(code), code);
}

// Drives the library through object contexts: each operation opens a context for one id, works on
// it and closes it again. begin and commit stay the empty ones of the base class, so the loops
// work on the database handle directly.
class XferdbEngine final : public Engine {
 public:
  bool supports(Workload) const override { return true; }

  void build(const std::string& path, const Plan& plan, const Values& values) override {
    int32_t level = 0;
    // Without the sync of the close, as LMDB runs with MDB_NOSYNC and SQLite with
    // synchronous=OFF here (the durable commit: bench/durable_commit_bench.cpp).
    odb_check(ODB_init(ODB_INIT_CREATE | ODB_INIT_NO_SYNC, path.c_str(), &level, &db_, 0),
              "ODB_init(CREATE)");
    std::vector<uint8_t> value(2 * plan.s);
    for (uint32_t i = 0; i < plan.n; ++i) {
      uint32_t id = 0;
      odb_object_ctx* ctx = nullptr;
      odb_check(ODB_obj_new(db_, kType, &id, &ctx), "ODB_obj_new");
      // The workloads address objects as index + 1, so the ids the library hands out have to run
      // 1, 2, 3 from an empty database. A different id is caught here rather than as a missing
      // object later.
      if (id != i + 1) fail("ODB_obj_new gave the id %" PRIu32 ", expected %" PRIu32, id, i + 1);
      for (uint32_t a = 1; a <= plan.k; ++a) {
        values.make(static_cast<uint32_t>(uint64_t(i) * plan.k + a - 1), plan.s, value.data());
        odb_check(ODB_obj_set_attribute(ctx, a, 0, value.data(), plan.s), "ODB_obj_set_attribute");
      }
      // The context lives for one object and is closed before the next is created, so the build
      // holds one context at a time however large N is.
      odb_check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    }
    close();
  }

  void open(const std::string& path, const Plan&) override {
    int32_t level = 0;
    odb_check(ODB_init(ODB_INIT_NO_SYNC, path.c_str(), &level, &db_, 0), "ODB_init");
  }
  void close() override {
    // The member is cleared before the call, so the engine does not keep a handle that was already
    // given to ODB_close, even when the close reports an error and odb_check throws.
    odb_database* db = db_;
    db_ = nullptr;
    odb_check(ODB_close(db), "ODB_close");
  }

  void walk(std::vector<uint32_t>& ids) override {
    // The enumeration keeps its place in the cursor, which starts as null and is passed back
    // unchanged between calls.
    void* cursor = nullptr;
    uint32_t id = 0;
    uint32_t code;
    while ((code = ODB_obj_enum(db_, &cursor, kType, &id)) == ODB_OK) ids.push_back(id);
    // The loop ends on whatever is not ODB_OK. ODB_E_NO_MORE is the normal end; another code means
    // the list is incomplete and must not pass as a short walk.
    if (code != ODB_E_NO_MORE) odb_check(code, "ODB_obj_enum");
  }

  bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
           uint32_t* size) override {
    odb_object_ctx* ctx = nullptr;
    uint32_t code = ODB_obj_create_ctx(db_, kType, id, 0, &ctx);
    // An absent object is an answer, not a failure: verify looks up removed objects and expects
    // false. No context was obtained in that case, so there is none to close.
    if (code == ODB_E_OBJECT_NOT_FOUND) return false;
    odb_check(code, "ODB_obj_create_ctx");
    *size = cap;
    code = ODB_obj_get_attribute(ctx, attribute, 0, buffer, size);
    // Closes the context before the result of the read is judged, so that an absent attribute or
    // an error does not leave it open. The read's code is kept in the variable meanwhile.
    odb_check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    if (code == ODB_E_ATTRIBUTE_NOT_FOUND) return false;
    odb_check(code, "ODB_obj_get_attribute");
    return true;
  }

  void scan(ScanSink& sink) override {
    uint8_t buffer[4096];
    void* cursor = nullptr;
    uint32_t id = 0;
    uint32_t code;
    // Both loops share the variable code. The inner one leaves ODB_E_NO_MORE in it, which does no
    // harm, as the outer condition assigns it again before testing.
    while ((code = ODB_obj_enum(db_, &cursor, kType, &id)) == ODB_OK) {
      odb_object_ctx* ctx = nullptr;
      odb_check(ODB_obj_create_ctx(db_, kType, id, 0, &ctx), "ODB_obj_create_ctx");
      uint32_t attribute = 0;
      uint32_t data_size = 0;
      while ((code = ODB_obj_attribute_enum(ctx, &attribute, &data_size)) == ODB_OK) {
        // Passed in as the capacity and used afterwards as the length, so it has to be set again
        // for each value. The 4096 bytes hold a doubled value at the largest S that
        // parse_arguments accepts, 2048.
        uint32_t size = sizeof buffer;
        odb_check(ODB_obj_get_attribute(ctx, attribute, 0, buffer, &size), "ODB_obj_get_attribute");
        sink.add(buffer, size);
      }
      if (code != ODB_E_NO_MORE) odb_check(code, "ODB_obj_attribute_enum");
      odb_check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    }
    if (code != ODB_E_NO_MORE) odb_check(code, "ODB_obj_enum");
  }

  void put(uint32_t id, uint32_t attribute, const uint8_t* data, uint32_t size) override {
    odb_object_ctx* ctx = nullptr;
    odb_check(ODB_obj_create_ctx(db_, kType, id, 0, &ctx), "ODB_obj_create_ctx");
    uint32_t code = ODB_obj_set_attribute(ctx, attribute, 0, data, size);
    // As in get, the context is closed first and the saved code of the write is checked after it,
    // so a failed write still gives its context back.
    odb_check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    odb_check(code, "ODB_obj_set_attribute");
  }

  void remove(uint32_t id) override {
    odb_object_ctx* ctx = nullptr;
    odb_check(ODB_obj_create_ctx(db_, kType, id, 0, &ctx), "ODB_obj_create_ctx");
    // The removal works through a context, and that context still has to be closed afterwards. The
    // code of the removal is kept until then.
    uint32_t code = ODB_obj_remove(ctx);
    odb_check(ODB_obj_close_ctx(ctx), "ODB_obj_close_ctx");
    odb_check(code, "ODB_obj_remove");
  }

 private:
  odb_database* db_ = nullptr;
};

// SQLite: one table keyed by (type, id, attribute), WITHOUT ROWID, journal and
// sync off, prepared statements, one transaction per workload.
class SqliteEngine final : public Engine {
 public:
  // Takes effect when an exception leaves the engine open, and also for a connection that failed
  // to open, since SQLite still hands out a handle to close in that case. After a normal close the
  // pointer is null and nothing happens.
  ~SqliteEngine() override {
    if (db_) close();
  }
  bool supports(Workload) const override { return true; }

  void build(const std::string& path, const Plan& plan, const Values& values) override {
    connect(path, true);
    begin(true);
    std::vector<uint8_t> value(2 * plan.s);
    for (uint32_t i = 0; i < plan.n; ++i) {
      // Binds a non-null pointer with length 0, which SQLite stores as an empty blob. A null
      // pointer would bind NULL, and the NOT NULL on the value column would reject the row.
      insert(i + 1, kObjectRecord, value.data(), 0);
      for (uint32_t a = 1; a <= plan.k; ++a) {
        values.make(static_cast<uint32_t>(uint64_t(i) * plan.k + a - 1), plan.s, value.data());
        insert(i + 1, a, value.data(), plan.s);
      }
    }
    commit();
    close();
  }

  void open(const std::string& path, const Plan&) override { connect(path, false); }

  void close() override {
    // The statements go first, because sqlite3_close refuses a connection that still has prepared
    // statements. Finalizing a null pointer does nothing, so a connection that failed halfway
    // through its setup can be closed too.
    for (sqlite3_stmt* s : {insert_, select_, update_, delete_, walk_, scan_}) sqlite3_finalize(s);
    insert_ = select_ = update_ = delete_ = walk_ = scan_ = nullptr;
    int rc = sqlite3_close(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) fail("sqlite3_close: %d", rc);
  }

  // Without an open transaction SQLite would wrap each statement in one of its own. The write flag
  // makes no difference here, as a plain BEGIN takes its locks when the first statement needs
  // them.
  void begin(bool) override { exec("BEGIN"); }
  void commit() override { exec("COMMIT"); }

  void walk(std::vector<uint32_t>& ids) override {
    sqlite3_bind_int64(walk_, 1, kType);
    // Bound as a 64-bit integer, so the marker is stored and compared as 4,294,967,295 and not as
    // -1. insert binds the attribute the same way, and the two must agree for the walk to find a
    // row.
    sqlite3_bind_int64(walk_, 2, kObjectRecord);
    int rc;
    while ((rc = sqlite3_step(walk_)) == SQLITE_ROW)
      ids.push_back(static_cast<uint32_t>(sqlite3_column_int64(walk_, 0)));
    if (rc != SQLITE_DONE) fail("walk: %s", sqlite3_errmsg(db_));
    // A statement has to be reset before its parameters can be bound again, and until then it
    // stays active. The same holds for the other statements, which are kept for the life of the
    // connection.
    sqlite3_reset(walk_);
  }

  bool get(uint32_t id, uint32_t attribute, uint8_t* buffer, uint32_t cap,
           uint32_t* size) override {
    sqlite3_bind_int64(select_, 1, kType);
    sqlite3_bind_int64(select_, 2, id);
    sqlite3_bind_int64(select_, 3, attribute);
    int rc = sqlite3_step(select_);
    bool found = rc == SQLITE_ROW;
    if (found) {
      const void* data = sqlite3_column_blob(select_, 0);
      uint32_t bytes = static_cast<uint32_t>(sqlite3_column_bytes(select_, 0));
      // Copies before the reset, since the pointer SQLite returned is valid only while the
      // statement stays on this row. The size reported is the full length even if the copy was cut
      // at cap, so a caller can notice a value that is too long.
      std::memcpy(buffer, data, std::min(bytes, cap));
      *size = bytes;
    } else if (rc != SQLITE_DONE) {
      fail("select: %s", sqlite3_errmsg(db_));
    }
    sqlite3_reset(select_);
    return found;
  }

  void scan(ScanSink& sink) override {
    sqlite3_bind_int64(scan_, 1, kType);
    int rc;
    uint8_t buffer[4096];
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      // The query returns the object rows as well, and they are passed over here. Because the
      // marker is the highest attribute number, an object's row comes after its values.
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
    // SQLITE_STATIC tells SQLite not to copy the bytes, so the caller's buffer must stay unchanged
    // until the statement has run. step_done runs it before put returns, and the next call binds a
    // new pointer.
    sqlite3_bind_blob(update_, 1, data, static_cast<int>(size), SQLITE_STATIC);
    sqlite3_bind_int64(update_, 2, kType);
    sqlite3_bind_int64(update_, 3, id);
    sqlite3_bind_int64(update_, 4, attribute);
    step_done(update_, "update");
  }

  void remove(uint32_t id) override {
    // Deletes by type and id without naming an attribute, so the object's row and its K values go
    // in one statement: five rows with K = 4.
    sqlite3_bind_int64(delete_, 1, kType);
    sqlite3_bind_int64(delete_, 2, id);
    step_done(delete_, "delete");
  }

 private:
  void connect(const std::string& path, bool create) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    // SQLite sets the handle even when opening fails, which is why the error text can be read from
    // it in the message.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      fail("sqlite3_open_v2 %s: %s", path.c_str(), sqlite3_errmsg(db_));
    // Both settings come before any transaction, since the journal mode cannot be changed inside
    // one. They belong to the connection or may not persist in the file, so they are applied on
    // each connect and not just at creation.
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
    if (create)
      exec("CREATE TABLE records(type INTEGER NOT NULL, id INTEGER NOT NULL, attribute INTEGER "
           "NOT NULL, value BLOB NOT NULL, PRIMARY KEY(type, id, attribute)) WITHOUT ROWID");
    // Prepared after the table exists, because SQLite compiles a statement against the current
    // schema. The column order of the primary key serves these lookups: type and id first finds an
    // object, the attribute after them finds one value.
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
      // The message belongs to SQLite, so it is copied before sqlite3_free and the copy is used in
      // the exception.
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
  void step_done(sqlite3_stmt* s, const char* what) {
    // For statements that return no rows: SQLITE_DONE is the one good result. An UPDATE or DELETE
    // that matches nothing also ends in SQLITE_DONE, so what the writes left is judged by verify.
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

// LMDB: one database, 12-byte big-endian keys (type, id, attribute) so that
// the records of an object and the objects of a type sort together;
// MDB_NOSYNC; one transaction per workload.
class LmdbEngine final : public Engine {
 public:
  ~LmdbEngine() override {
    // Cleans up when an exception cuts a workload short. The transaction goes before the
    // environment, as LMDB requires transactions to be finished when the environment is closed.
    if (txn_) mdb_txn_abort(txn_);
    if (env_) mdb_env_close(env_);
  }
  bool supports(Workload) const override { return true; }

  // With MDB_NOSUBDIR the path names the data file itself and LMDB puts its lock file beside it
  // under the same name plus -lock. Listing both lets remove_db clear them together.
  std::vector<std::string> files(const std::string& path) const override {
    return {path, path + "-lock"};
  }

  void build(const std::string& path, const Plan& plan, const Values& values) override {
    open(path, plan);
    begin(true);
    std::vector<uint8_t> value(2 * plan.s);
    for (uint32_t i = 0; i < plan.n; ++i) {
      // An empty value stands for the object, under the key with the marker as attribute. It sorts
      // behind the object's K values.
      put(i + 1, kObjectRecord, value.data(), 0);
      for (uint32_t a = 1; a <= plan.k; ++a) {
        values.make(static_cast<uint32_t>(uint64_t(i) * plan.k + a - 1), plan.s, value.data());
        put(i + 1, a, value.data(), plan.s);
      }
    }
    commit();
    close();
  }

  void open(const std::string& path, const Plan& plan) override {
    check(mdb_env_create(&env_), "mdb_env_create");
    // The map only reserves address space; the file grows as pages are used.
    size_t map = size_t(plan.records()) * (2 * plan.s + 160) * 3 + (size_t(256) << 20);
    check(mdb_env_set_mapsize(env_, map), "mdb_env_set_mapsize");
    check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644), "mdb_env_open");
    MDB_txn* txn = nullptr;
    // Opens the unnamed main database in a short transaction of its own. Committing it keeps the
    // handle dbi_ usable in the later transactions; an abort would close it again.
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void close() override {
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
    mdb_env_close(env_);
    env_ = nullptr;
  }

  void begin(bool write) override {
    // A read-only transaction sees one snapshot and does not take the writer's lock. The
    // transaction is kept in txn_, which get, put and the cursors use, so those need a begin
    // before them.
    check(mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, &txn_), "mdb_txn_begin");
  }
  void commit() override {
    MDB_txn* txn = txn_;
    // The member is cleared first because mdb_txn_commit frees the transaction whether it succeeds
    // or not. Left in place after a failure, the pointer would be aborted a second time by the
    // destructor.
    txn_ = nullptr;
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void walk(std::vector<uint32_t>& ids) override {
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn_, dbi_, &cursor), "mdb_cursor_open");
    uint8_t start[12];
    // The smallest key of the type. MDB_SET_RANGE goes to the first key that is equal or greater,
    // which here is object 1, attribute 1, since no record has the id 0.
    encode(start, 0, 0);
    MDB_val key{sizeof start, start};
    MDB_val data;
    int rc = mdb_cursor_get(cursor, &key, &data, MDB_SET_RANGE);
    // Visits the attribute records on the way, as an object's keys lie next to each other, and
    // keeps the id when the marker comes up. With K = 4 that is five steps per id listed. The key
    // is tested for its type so the loop would stop at another one.
    while (rc == 0 && key.mv_size == 12 && be32(key, 0) == kType) {
      if (be32(key, 8) == kObjectRecord) ids.push_back(be32(key, 4));
      rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT);
    }
    // The cursor is closed before the return code is judged, so an error does not leave it open.
    // MDB_NOTFOUND is how LMDB reports the end of the tree and counts as a normal finish.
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
    // LMDB returns a pointer into its map, valid while the transaction lasts. Copying the bytes
    // out makes the work comparable with the engines that fill the caller's buffer.
    std::memcpy(buffer, data.mv_data, std::min<size_t>(data.mv_size, cap));
    *size = static_cast<uint32_t>(data.mv_size);
    return true;
  }

  void scan(ScanSink& sink) override {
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
        // Reports the value's full length even though the copy is limited to the buffer; for the
        // accepted sizes the two are the same.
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
    // The cast is needed because MDB_val has no const form; with the flags 0 below, mdb_put reads
    // the bytes and does not write to them. Those flags also make it replace a value that exists,
    // whatever the old size.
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
    // Checks type and id at each step, since the next key belongs to another object once this one
    // is used up. Without the test on the id the loop would go on deleting its neighbours.
    while (rc == 0 && key.mv_size == 12 && be32(key, 0) == kType && be32(key, 4) == id) {
      // After the delete the following record takes the place under the cursor, so it is fetched
      // with MDB_GET_CURRENT. key and data pointed at the deleted entry and are valid again only
      // after that fetch.
      check(mdb_cursor_del(cursor, 0), "mdb_cursor_del");
      rc = mdb_cursor_get(cursor, &key, &data, MDB_GET_CURRENT);
      if (rc == EINVAL || rc == MDB_NOTFOUND) {
        // The cursor stood on the last item of a page or of the tree: seek.
        key = MDB_val{sizeof start, start};
        // Seeks from the object's first possible key again. What was deleted is gone from the
        // tree, so this finds the object's next remaining record, or a key beyond it that ends the
        // loop.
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
  static void encode(uint8_t* k, uint32_t id, uint32_t attribute) {
    // LMDB compares keys byte by byte from the front, so the high byte has to come first for
    // numeric order. Id 3 becomes 00 00 00 03 and sorts before id 258, 00 00 01 02; low byte
    // first, 258 would start with 02 and come ahead of 3.
    uint32_t parts[3] = {kType, id, attribute};
    for (int p = 0; p < 3; ++p)
      for (int b = 0; b < 4; ++b) k[4 * p + b] = static_cast<uint8_t>(parts[p] >> (24 - 8 * b));
  }
  static uint32_t be32(const MDB_val& key, int at) {
    const uint8_t* p = static_cast<const uint8_t*>(key.mv_data) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }

  // env_ lives from open to close and txn_ from begin to commit; null means there is none, which
  // close and the destructor test before they abort a transaction.
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// Returns a fresh, unopened engine. run_size and the report also create one just to ask supports
// or files, which needs no open database.
std::unique_ptr<Engine> make_engine(EngineId id) {
  switch (id) {
    case kRaw: return std::make_unique<RawEngine>();
    case kXferdb: return std::make_unique<XferdbEngine>();
    case kSqlite: return std::make_unique<SqliteEngine>();
    default: return std::make_unique<LmdbEngine>();
  }
}

// ---------------------------------------------------------------------------
// One measurement, in the child process.

// Checks what the database at path holds against the model: the walk's ids,
// and the values of every record (small N) or of a sample.
void verify(Engine& engine, const std::string& path, const Model& model, const Values& values,
            const RandomOps* changed) {
  // Opens the database anew, so what is checked is what reached the file and not the state of a
  // handle that is still open. changed is null when the workload had no list of random operations.
  const Plan& plan = model.plan;
  engine.open(path, plan);
  engine.begin(false);
  std::vector<uint32_t> ids;
  engine.walk(ids);
  std::vector<uint32_t> want_ids;
  for (uint32_t i = 0; i < plan.n; ++i)
    if (model.live[i]) want_ids.push_back(i + 1);
  // The engines may list ids in different orders; the expected list is built in rising order, so
  // sorting makes the two comparable. A duplicate or an extra id shows up as a difference as well.
  std::sort(ids.begin(), ids.end());
  if (ids != want_ids)
    fail("the walk listed %zu ids, expected %zu (or other ids)", ids.size(), want_ids.size());

  std::vector<uint64_t> sample;
  if (plan.values() <= kFullCheckValues) {
    for (uint64_t r = 0; r < plan.values(); ++r) sample.push_back(r);
  } else {
    // Draws 10,000 random slots, adds up to 2000 that the workload touched and the very last one.
    // With 4,000,000 values and 100,000 updates, a random draw alone would meet few changed slots.
    // Repeated slots do no harm, as a check does not alter anything.
    uint64_t state = plan.seed ^ 0xC0FFEE;
    for (int i = 0; i < 10000; ++i) sample.push_back(splitmix(state) % plan.values());
    if (changed)
      for (size_t i = 0; i < changed->object.size() && i < 2000; ++i)
        sample.push_back(model.slot(changed->object[i], changed->attribute[i]));
    sample.push_back(plan.values() - 1);
  }
  std::vector<uint8_t> want(2 * plan.s), got(2 * plan.s);
  for (uint64_t r : sample) {
    // Turns a slot back into object and attribute: with K = 4, slot 10 is object index 2 and
    // attribute 10 % 4 + 1 = 3, the reverse of Model::slot.
    uint32_t object = static_cast<uint32_t>(r / plan.k);
    uint32_t attribute = static_cast<uint32_t>(r % plan.k) + 1;
    uint32_t size = 0;
    // Clears the buffer so that bytes of the value before cannot pass for this one when an engine
    // writes too few.
    std::fill(got.begin(), got.end(), 0);
    bool found = engine.get(object + 1, attribute, got.data(), 2 * plan.s, &size);
    if (!model.live[object]) {
      // For a removed object the correct answer is that nothing is found, and the remaining checks
      // do not apply. After remove half this covers the objects with an even index.
      if (found) fail("object %" PRIu32 " was removed but its attribute is found", object + 1);
      continue;
    }
    if (!found) fail("object %" PRIu32 " attribute %" PRIu32 " is missing", object + 1, attribute);
    uint32_t want_size = model.size(r);
    values.make(model.code[r], want_size, want.data());
    if (size != want_size || std::memcmp(got.data(), want.data(), want_size) != 0)
      fail("object %" PRIu32 " attribute %" PRIu32 ": wrong value (size %" PRIu32
           ", expected %" PRIu32 ")",
           object + 1, attribute, size, want_size);
  }
  engine.commit();
  engine.close();
}

// The read and write system calls this process made so far (pread, pwrite,
// writev and the like included), from /proc/self/io; -1 when it cannot be read.
int64_t io_calls() {
  int fd = ::open("/proc/self/io", O_RDONLY);
  if (fd < 0) return -1;
  char text[512];
  // Leaves one byte free for the terminator that strstr and strtoll need. The figures are
  // cumulative for the process, so callers work with differences.
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* r = std::strstr(text, "syscr:");
  const char* w = std::strstr(text, "syscw:");
  if (!r || !w) return -1;
  // Skips the six characters of each label; strtoll then passes over the blank and stops at the
  // line's end.
  return std::strtoll(r + 6, nullptr, 10) + std::strtoll(w + 6, nullptr, 10);
}

// Runs one workload and reports "T seconds", then "V ok" once the database
// checks out, on fd.
void run_workload(EngineId engine_id, Workload w, const Plan& plan, const std::string& path,
                  int fd) {
  // One line per write, so the parent receives it while the child goes on. When the pipe does not
  // take it there is no way left to report, and the child ends with code 3, which the parent shows
  // as its exit code.
  auto report = [fd](const std::string& line) {
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) _exit(3);
  };
  std::unique_ptr<Engine> engine = make_engine(engine_id);
  Values values(plan.s);
  // Model, values and buffers are made before the clock starts, so their allocation is not part of
  // the measurement. The parent has its own plan but no model; the check happens here in the
  // child.
  Model model(plan);
  std::vector<uint8_t> buffer(2 * plan.s);
  RandomOps ops;
  // The other workloads have no random list, and an empty ops is what later makes verify receive a
  // null pointer.
  if (w == kGet || w == kUpdate || w == kResize) ops = random_ops(plan, w);
  bool checked_in_loop = false;
  uint64_t got_sum = 0;
  uint64_t want_sum = 0;
  uint64_t got_count = 0;
  uint64_t want_count = 0;
  double t0 = 0;
  double t1 = 0;
  // Reading the count costs calls of its own: measured once, taken off.
  int64_t calls0 = io_calls();
  // Two counts in direct succession differ by the calls that one count makes. Where the file
  // cannot be read both are -1, the probe is 0 and no C line is sent.
  const int64_t probe = io_calls() - calls0;
  int64_t calls1 = -1;
  auto start = [&] {
    // The count is taken before the clock is read, and in stop after it, so reading /proc falls
    // outside the measured time on both sides.
    calls0 = io_calls();
    return now_seconds();
  };
  auto stop = [&] {
    double t = now_seconds();
    calls1 = io_calls();
    return t;
  };

  switch (w) {
    case kBuild:
      t0 = start();
      engine->build(path, plan, values);
      t1 = stop();
      break;
    case kOpenWalk: {
      std::vector<uint32_t> ids;
      // Reserves the full length up front, so growing the vector does not count as part of the
      // walk.
      ids.reserve(plan.n);
      // For this workload opening and closing belong to the measured time. The get and scan cases
      // open before the clock starts and close after it has stopped.
      t0 = start();
      engine->open(path, plan);
      engine->begin(false);
      engine->walk(ids);
      engine->commit();
      engine->close();
      t1 = stop();
      checked_in_loop = true;
      got_count = ids.size();
      want_count = plan.n;
      for (uint32_t id : ids) got_sum += id;
      // The ids are 1 to N, so their sum is N(N + 1) / 2, for N = 1000 it is 500,500. Together
      // with the count this checks the walk without sorting or storing a second list.
      want_sum = uint64_t(plan.n) * (plan.n + 1) / 2;
      break;
    }
    case kGet: {
      for (uint32_t i = 0; i < ops.object.size(); ++i) {
        uint64_t r = model.slot(ops.object[i], ops.attribute[i]);
        // Worked out ahead of the clock. A pair that occurs twice is added twice, just as the loop
        // will read it twice.
        want_sum += fingerprint(model.code[r], model.size(r));
      }
      want_count = ops.object.size();
      engine->open(path, plan);
      t0 = start();
      engine->begin(false);
      for (uint32_t i = 0; i < ops.object.size(); ++i) {
        uint32_t size = 0;
        if (engine->get(ops.object[i] + 1, ops.attribute[i], buffer.data(), 2 * plan.s, &size)) {
          // Takes the first eight bytes of what was read, which hold the code and the size if the
          // right value came back. The work per read stays small, and the comparison waits until
          // after the timed part.
          got_sum += get_u64(buffer.data());
          ++got_count;
        }
      }
      engine->commit();
      t1 = stop();
      engine->close();
      checked_in_loop = true;
      break;
    }
    case kScan: {
      // Adds one fingerprint per slot, so the expected sum covers the database as it was built.
      // The scan leaves the model unchanged.
      for (uint64_t r = 0; r < plan.values(); ++r)
        want_sum += fingerprint(model.code[r], model.size(r));
      want_count = plan.values();
      ScanSink sink;
      engine->open(path, plan);
      t0 = start();
      engine->begin(false);
      engine->scan(sink);
      engine->commit();
      t1 = stop();
      engine->close();
      checked_in_loop = true;
      got_sum = sink.sum;
      got_count = sink.count;
      break;
    }
    case kUpdate:
    case kResize: {
      // Adding the number of values gives a slot a code that was not in use before, and repeated
      // updates of one slot stay distinct. With 4000 values, slot 10 goes from code 10 to 4010 and
      // then to 8010; the remainder by 4000 still names the slot.
      uint32_t step = static_cast<uint32_t>(plan.values());
      engine->open(path, plan);
      t0 = start();
      engine->begin(true);
      for (uint32_t i = 0; i < ops.object.size(); ++i) {
        uint64_t r = model.slot(ops.object[i], ops.attribute[i]);
        model.code[r] += step;
        // Flips the size before it is asked for, so a first visit writes 2S bytes and a second
        // visit to the same slot goes back to S. A plain update leaves the flag alone and rewrites
        // at the old size.
        if (w == kResize) model.doubled[r] ^= 1;
        uint32_t size = model.size(r);
        values.make(model.code[r], size, buffer.data());
        engine->put(ops.object[i] + 1, ops.attribute[i], buffer.data(), size);
      }
      engine->commit();
      // The close is inside the measured time for the writing workloads, so work that an engine
      // puts off until then is counted too.
      engine->close();
      t1 = stop();
      break;
    }
    case kRemove: {
      engine->open(path, plan);
      t0 = start();
      engine->begin(true);
      // Takes the indexes 0, 2, 4 and so on, which are the odd ids, and marks them dead in the
      // model as it goes. The number of turns matches operation_count.
      for (uint32_t i = 0; i < plan.n; i += 2) {
        engine->remove(i + 1);
        model.live[i] = 0;
      }
      engine->commit();
      engine->close();
      t1 = stop();
      break;
    }
    default: fail("unknown workload");
  }
  char line[64];
  if (calls0 >= 0 && calls1 >= 0) {
    // Subtracts the probe because the count taken in start shows up in the difference to the one
    // in stop.
    std::snprintf(line, sizeof line, "C %" PRId64, calls1 - calls0 - probe);
    report(line);
  }
  // The T line divides the child's life for the parent: up to here the time limit applies to the
  // workload, and from its arrival a new limit runs for the check. It is therefore sent before any
  // comparison.
  std::snprintf(line, sizeof line, "T %.9f", t1 - t0);
  report(line);
  // A mismatch throws after the time was reported. The parent then sees both a T and an E line and
  // files the run as failed, so a time with wrong results does not enter the median.
  if (checked_in_loop && (got_sum != want_sum || got_count != want_count))
    fail("the timed loop read %" PRIu64 " values with the wrong contents or count (expected %" PRIu64
         ")",
         got_count, want_count);
  // A workload that only reads has been checked by its own loop; reopening
  // the database to check it again is done at small N, where it is cheap.
  bool reads_only = w == kOpenWalk || w == kGet || w == kScan;
  if (!reads_only || plan.values() <= kFullCheckValues)
    verify(*engine, path, model, values, ops.object.empty() ? nullptr : &ops);
  report("V ok");
}

long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Bytes of every block in use: the heap's (glibc's own count, its chunk
// headers included) and the anonymous mappings beside it that the heap does
// not count (the library maps its large index and table chunks, and the file
// bytes it holds, on their own).
size_t memory_in_use() {
  // The result is useful as a difference between two calls in one process: mappings that were
  // there before, such as the zeroed data of loaded libraries, are in both and cancel out.
  struct mallinfo2 info = mallinfo2();
  size_t anonymous = 0;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode [path]: anonymous when there is no path.
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    unsigned long long offset = 0, inode = 0;
    char dev[16] = {};
    int used = 0;
    // Six fields have to match; %n is not counted by sscanf and leaves in used the position where
    // a path would begin. The searches below start there, so a character earlier in the line
    // cannot be taken for a path.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &start, &end, perms, &offset,
                    dev, &inode, &used) < 6)
      continue;
    // Bracketed names such as [heap] and [stack] are left out: the main heap is already in glibc's
    // count. Requiring write permission also leaves out address space that is merely reserved.
    if (inode == 0 && line.find('/', used) == std::string::npos &&
        line.find('[', used) == std::string::npos && perms[1] == 'w')
      anonymous += end - start;
  }
  // glibc's own mapped chunks are anonymous mappings too, and counted in hblkhd.
  return info.uordblks + info.hblkhd + (anonymous > info.hblkhd ? anonymous - info.hblkhd : 0);
}

// The file bytes an open handle holds, as the whole pages that hold them.
uint64_t held_in_pages(uint64_t held) {
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages, because a mapping is made of them. With pages of 4096 bytes, 238,148
  // bytes count as 59 pages, 241,664 bytes, and 0 stays 0.
  return (held + page - 1) / page * page;
}

// Measures the heap that an open xferdb handle holds for a file of the plan's
// records, and what a plain list of one 40-byte heap block per record holds.
// The bytes of the file that the handle keeps in memory lie outside the heap,
// in blocks mapped on their own; the open reads the whole file, so they are
// the file's length up to the budget that the public header states
// (ODB_FILE_BYTES_HELD_MAX). They are reported apart, and taken out of the
// RSS figure.
void run_memory(const Plan& plan, const std::string& path, int fd) {
  const uint64_t held = std::min<uint64_t>(fs::file_size(path), ODB_FILE_BYTES_HELD_MAX);
  memory_in_use();  // once before: what the count itself allocates is then in place
  size_t heap0 = memory_in_use();
  long rss0 = vm_rss_kib();
  odb_database* db = nullptr;
  int32_t level = 0;
  odb_check(ODB_init(ODB_INIT_READ_ONLY, path.c_str(), &level, &db, 0), "ODB_init");
  // The held file bytes are reported apart: out of the handle's figure.
  size_t heap1 = memory_in_use() - held_in_pages(held);
  long rss1 = vm_rss_kib();
  odb_check(ODB_close(db), "ODB_close");
  // Gives the memory freed by the close back to the system. Otherwise the list would be built in
  // pages that are already resident, and its growth in RSS would come out too small.
  malloc_trim(0);

  // The plain list: one 40-byte block per record (the header copy, the two
  // file offsets and the link), each linked to the one before.
  size_t heap2 = memory_in_use();
  long rss2 = vm_rss_kib();
  void* head = nullptr;
  for (uint64_t r = 0; r < plan.records(); ++r) {
    void* block = std::malloc(40);
    if (!block) fail("out of memory");
    // Writing the block makes its pages resident; untouched memory would not appear in the RSS
    // figure. The link is then put at offset 32, behind the 24 header bytes and two 4-byte
    // offsets.
    std::memset(block, 0, 40);
    std::memcpy(static_cast<char*>(block) + 32, &head, sizeof head);
    head = block;
  }
  size_t heap3 = memory_in_use();
  long rss3 = vm_rss_kib();
  while (head) {
    void* next;
    std::memcpy(&next, static_cast<char*>(head) + 32, sizeof next);
    std::free(head);
    head = next;
  }
  char line[200];
  // Five numbers in the order that measure_memory scans: heap and RSS growth of the handle, heap
  // and RSS growth of the list, and the held file bytes. The two formats must be changed together.
  std::snprintf(line, sizeof line, "M %zu %ld %zu %ld %" PRIu64, heap1 - heap0,
                (rss1 - rss0) * 1024, heap3 - heap2, (rss3 - rss2) * 1024, held);
  if (::write(fd, line, std::strlen(line)) < 0 || ::write(fd, "\n", 1) < 0) _exit(3);
}

// ---------------------------------------------------------------------------
// The parent: runs children with a time limit.

enum Status { kNotRun, kOk, kTimeout, kError, kSkipped, kUnsupported };

// The repetitions of one workload on one engine at one N. status describes the latest event and
// seconds holds the good repetitions; calls can be shorter than seconds, because a child that
// cannot read its counters sends no count.
struct Measurement {
  Status status = kNotRun;
  std::vector<double> seconds;
  std::vector<double> calls;
  std::string message;
  double median_calls() const {
    if (calls.empty()) return NAN;
    std::vector<double> c = calls;
    std::sort(c.begin(), c.end());
    // Takes the upper of the two middle entries when the number is even, so the figure is one that
    // was actually counted: 3 for the counts 1, 2, 3, 4. NaN stands for no counts.
    return c[c.size() / 2];
  }
  double median() const {
    if (seconds.empty()) return NAN;
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    size_t m = s.size() / 2;
    // Averages the two middle times when the number is even. It works on a sorted copy, since
    // ratio pairs the repetitions of two engines by their position in seconds.
    return s.size() % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  }
  double total() const {
    double t = 0;
    for (double x : seconds) t += x;
    return t;
  }
};

// Starts out as an error, so an outcome has to be proven good at the end of run_child. lines keeps
// the complete text for callers with a format of their own, such as measure_memory.
struct ChildOutcome {
  Status status = kError;
  double seconds = 0;
  double calls = NAN;  // read and write system calls of the timed part
  std::string message;
  std::vector<std::string> lines;
};

// Forks, runs body with the write end of a pipe in the child, and reads its lines until the pipe
// closes or the limit passes. The fork gives body a copy of the parent's state, so what it changes
// there is lost when it ends; results have to go through the pipe.
template <typename Body>
ChildOutcome run_child(double limit, Body body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe: %s", std::strerror(errno));
  // Empties the stdio buffers before the fork, so the child does not inherit output the parent has
  // yet to print.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork: %s", std::strerror(errno));
  if (pid == 0) {
    ::close(pipe_fds[0]);
    try {
      body(pipe_fds[1]);
    } catch (const std::exception& e) {
      std::string line = std::string("E ") + e.what() + "\n";
      // The message ends up in the last column of results.tsv, where a tab would start a new one.
      for (char& c : line)
        if (c == '\t') c = ' ';
      if (::write(pipe_fds[1], line.data(), line.size()) < 0) _exit(3);
      _exit(1);
    }
    // Ends the child without running the parent's exit handlers or unwinding into its code. Bench
    // objects copied by the fork are not destroyed here.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  ChildOutcome outcome;
  std::string pending;
  double start = now_seconds();
  double deadline = start + limit;
  bool timed = false;
  bool timed_out = false;
  for (;;) {
    double left = deadline - now_seconds();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Rounds the wait up to a full millisecond. With 0.3 ms left, rounding down would give 0 and
    // turn the loop into a busy wait; a return without data leads back to the test of the
    // deadline.
    int rc = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    char chunk[4096];
    ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
    // Zero means that the child has closed its end, normally by exiting, so no more lines can
    // come. The parent closed its own copy of the write end above; with that open, the end would
    // not be reported.
    if (got <= 0) break;
    pending.append(chunk, static_cast<size_t>(got));
    size_t nl;
    // The pipe delivers bytes, not lines: one read may bring several lines or part of one.
    // Complete lines are taken off the front and a partial one waits for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      outcome.lines.push_back(line);
      if (line.rfind("C ", 0) == 0) outcome.calls = std::strtod(line.c_str() + 2, nullptr);
      if (line.rfind("T ", 0) == 0) {
        outcome.seconds = std::strtod(line.c_str() + 2, nullptr);
        timed = true;
        // The check after the timed part gets a limit of its own.
        deadline = now_seconds() + limit;
      }
    }
  }
  // A child that ran out of time is killed before the wait below, which would otherwise last as
  // long as the child does. The wait also collects the exit status, so no zombie is left behind.
  if (timed_out) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ::close(pipe_fds[0]);
  bool verified = false;
  for (const std::string& line : outcome.lines) {
    if (line == "V ok") verified = true;
    if (line.rfind("E ", 0) == 0) outcome.message = line.substr(2);
  }
  outcome.status = kError;
  // The order of these tests decides what is reported. Running out of time before the T line is a
  // timeout of the workload; after it the time is known but unverified, which counts as an error.
  // The child's own message goes ahead of its exit code, since a child that sends one also exits
  // with 1.
  if (timed_out && !timed) {
    outcome.status = kTimeout;
  } else if (timed_out) {
    outcome.message = "the check after the timed part ran out of time";
  } else if (!outcome.message.empty()) {
    // The child's own message says what went wrong.
  } else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    outcome.message = WIFSIGNALED(wstatus)
                          ? "the child died of signal " + std::to_string(WTERMSIG(wstatus))
                          : "the child exited with " + std::to_string(WEXITSTATUS(wstatus));
  } else if (timed && !verified) {
    outcome.message = "no check result";
  } else {
    outcome.status = kOk;
  }
  return outcome;
}

// The defaults of a full run. parse_arguments overwrites them, and Bench treats the result as
// fixed; the seed has no option, so separate runs use the same operations.
struct Config {
  std::vector<uint32_t> sizes{1000, 10000, 100000, 1000000};
  uint32_t k = 4;
  uint32_t s = 32;
  double timeout = 120;
  int min_reps = 5;
  int max_reps = 11;
  double min_total = 0.5;
  std::vector<EngineId> engines{kRaw, kXferdb, kSqlite, kLmdb};
  std::vector<Workload> workloads{kBuild, kOpenWalk, kGet, kScan, kUpdate, kResize, kRemove};
  std::string scratch;
  std::string out = ".";
  std::string commit = "unknown";
  std::string date;
  bool quick = false;
  uint64_t seed = 20240601;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  // Drops empty parts, so a doubled or trailing separator is harmless, and a text of nothing but
  // separators gives an empty list.
  while (std::getline(stream, part, separator))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

void usage_and_exit(int code) {
  std::fprintf(code ? stderr : stdout,
               "usage: xferdb_bench [--quick] [--sizes N,N,...] [--attributes K] [--value-size S]\n"
               "                    [--timeout SECONDS] [--min-reps R] [--max-reps R]\n"
               "                    [--min-total SECONDS] [--engines raw,xferdb,sqlite,lmdb]\n"
               "                    [--workloads build,open_walk,get,scan,update,resize,remove]\n"
               "                    [--scratch DIR] [--out DIR] [--commit TEXT] [--date TEXT]\n");
  std::exit(code);
}

Config parse_arguments(int argc, char** argv) {
  Config config;
  bool sizes_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the current one and moves i past it, so the loop does not read the
    // value as an option. A missing value ends the program with the usage text.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "xferdb_bench: %s needs a value\n", arg.c_str());
        usage_and_exit(2);
      }
      return argv[++i];
    };
    if (arg == "--quick") {
      config.quick = true;
    } else if (arg == "--sizes") {
      config.sizes.clear();
      // Going through a floating-point number allows short forms: 1e6 becomes 1,000,000.
      for (const std::string& p : split(value(), ','))
        config.sizes.push_back(static_cast<uint32_t>(std::stod(p)));
      sizes_given = true;
    } else if (arg == "--attributes") {
      config.k = static_cast<uint32_t>(std::stoul(value()));
    } else if (arg == "--value-size") {
      config.s = static_cast<uint32_t>(std::stoul(value()));
    } else if (arg == "--timeout") {
      config.timeout = std::stod(value());
    } else if (arg == "--min-reps") {
      config.min_reps = std::stoi(value());
    } else if (arg == "--max-reps") {
      config.max_reps = std::stoi(value());
    } else if (arg == "--min-total") {
      config.min_total = std::stod(value());
    } else if (arg == "--engines") {
      config.engines.clear();
      for (const std::string& p : split(value(), ',')) {
        auto it = std::find(std::begin(kEngineKeys), std::end(kEngineKeys), p);
        if (it == std::end(kEngineKeys)) {
          std::fprintf(stderr, "xferdb_bench: unknown engine '%s'\n", p.c_str());
          usage_and_exit(2);
        }
        config.engines.push_back(static_cast<EngineId>(it - std::begin(kEngineKeys)));
      }
      // Puts the engines in the enum's order whatever order was typed, so a round starts with raw
      // if it was asked for.
      std::sort(config.engines.begin(), config.engines.end());
    } else if (arg == "--workloads") {
      config.workloads.clear();
      for (const std::string& p : split(value(), ',')) {
        auto it = std::find(std::begin(kWorkloadKeys), std::end(kWorkloadKeys), p);
        if (it == std::end(kWorkloadKeys)) {
          std::fprintf(stderr, "xferdb_bench: unknown workload '%s'\n", p.c_str());
          usage_and_exit(2);
        }
        config.workloads.push_back(static_cast<Workload>(it - std::begin(kWorkloadKeys)));
      }
      // Sorting puts build ahead of the others. The database it leaves is then there for the
      // workloads that follow, and no extra untimed build is needed.
      std::sort(config.workloads.begin(), config.workloads.end());
    } else if (arg == "--scratch") {
      config.scratch = value();
    } else if (arg == "--out") {
      config.out = value();
    } else if (arg == "--commit") {
      config.commit = value();
    } else if (arg == "--date") {
      config.date = value();
    } else if (arg == "-h" || arg == "--help") {
      usage_and_exit(0);
    } else {
      std::fprintf(stderr, "xferdb_bench: unknown argument '%s'\n", arg.c_str());
      usage_and_exit(2);
    }
  }
  // Looked at after the whole command line is read, so an explicit list of sizes wins whether it
  // stands before or after --quick.
  if (config.quick && !sizes_given) config.sizes = {1000, 10000, 100000};
  // S must hold the 8 bytes of code and size, and at 2048 a doubled value just fills the 4096-byte
  // scan buffers. K of 0 would mean a division by zero in random_ops and verify.
  if (config.sizes.empty() || config.k < 1 || config.s < 8 || config.s > 2048 ||
      config.min_reps < 1 || config.max_reps < config.min_reps)
    usage_and_exit(2);
  // With two objects or more, the removal of every other one leaves something to find in the
  // check.
  for (uint32_t n : config.sizes)
    if (n < 2) usage_and_exit(2);
  if (config.date.empty()) {
    char text[32];
    std::time_t t = std::time(nullptr);
    std::strftime(text, sizeof text, "%Y-%m-%d", std::localtime(&t));
    config.date = text;
  }
  return config;
}

// With a null prefix returns the first line, as for the load average. With one it returns the text
// behind the colon without leading blanks, so a line such as MemTotal: 16384 kB gives 16384 kB. A
// missing file or prefix gives an empty string.
std::string read_file_line(const char* path, const char* prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!prefix) return line;
    if (line.rfind(prefix, 0) == 0) {
      size_t colon = line.find(':');
      std::string v = colon == std::string::npos ? line : line.substr(colon + 1);
      size_t first = v.find_first_not_of(" \t");
      return first == std::string::npos ? "" : v.substr(first);
    }
  }
  return "";
}

std::string filesystem_kind(const std::string& path) {
  // Names the file system from the magic number that statfs reports, and prints the number itself
  // for kinds not listed. The report shows it because timings in memory and on a disk are not
  // comparable.
  struct statfs info;
  if (::statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994: return "tmpfs (memory)";
    case 0xEF53: return "ext2/3/4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "type 0x%lx", static_cast<unsigned long>(info.f_type));
      return text;
    }
  }
}

bool files_equal(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    // A different number of bytes in the same round means different lengths. The comparison can
    // then use one count for both buffers.
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
    // Ends when nothing was read or the first stream hit its end in this block. The second must be
    // at its end too, which peek finds out if that stream has not noticed yet.
    if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
  }
}

std::string format_count(uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Puts a comma where the digits still to come are a multiple of three. For 1234567 that is
    // before the 2, with six left, and before the 5, with three left, giving 1,234,567.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string format_seconds(double s) {
  char text[32];
  // Keeps about three significant digits down to a hundredth of a second: 123.4 becomes 123, 12.34
  // becomes 12.3 and 0.01234 becomes 0.0123. Below that the form stays at five decimals.
  if (s >= 100) std::snprintf(text, sizeof text, "%.0f", s);
  else if (s >= 10) std::snprintf(text, sizeof text, "%.1f", s);
  else if (s >= 1) std::snprintf(text, sizeof text, "%.2f", s);
  else if (s >= 0.1) std::snprintf(text, sizeof text, "%.3f", s);
  else if (s >= 0.01) std::snprintf(text, sizeof text, "%.4f", s);
  else std::snprintf(text, sizeof text, "%.5f", s);
  return text;
}

std::string format_ratio(double r) {
  char text[32];
  if (r >= 100) std::snprintf(text, sizeof text, "%.0f", r);
  else if (r >= 10) std::snprintf(text, sizeof text, "%.1f", r);
  else std::snprintf(text, sizeof text, "%.2f", r);
  return text;
}

std::string format_micro(double s) {
  char text[32];
  // Converts seconds to microseconds before choosing the digits: 0.0000123 s is 12.3 µs and prints
  // as 12.30.
  double us = s * 1e6;
  if (us >= 1000) std::snprintf(text, sizeof text, "%.0f", us);
  else if (us >= 100) std::snprintf(text, sizeof text, "%.1f", us);
  else if (us >= 1) std::snprintf(text, sizeof text, "%.2f", us);
  else std::snprintf(text, sizeof text, "%.3f", us);
  return text;
}

// Stays at ok = false until a complete M line was parsed; message then tells why there are no
// figures. The four per-record values are already divided by the number of records, held and file
// are totals.
struct MemoryFigures {
  bool ok = false;
  std::string message;
  // Per record; the heap holds no file bytes, rss is without them.
  double heap = 0, rss = 0, list_heap = 0, list_rss = 0;
  // Bytes of the file held in memory by the handle, and the file's length.
  double held = 0, file = 0;
};

class Bench {
 public:
  explicit Bench(Config config) : config_(std::move(config)) {}

  // Runs the sizes in the given order, which matters because a timeout at one of them makes the
  // later ones skip that workload. The outputs are written before the scratch folder is removed.
  // Failed runs do not stop the others but make the exit code 1.
  int run() {
    prepare_scratch();
    load_start_ = read_file_line("/proc/loadavg", nullptr);
    double started = now_seconds();
    for (uint32_t n : config_.sizes) run_size(n);
    elapsed_ = now_seconds() - started;
    load_end_ = read_file_line("/proc/loadavg", nullptr);
    write_outputs();
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
    return failures_ ? 1 : 0;
  }

 private:
  Plan plan_for(uint32_t n) const {
    Plan plan;
    plan.n = n;
    plan.k = config_.k;
    plan.s = config_.s;
    plan.seed = config_.seed;
    return plan;
  }

  void prepare_scratch() {
    std::string base = config_.scratch;
    // Prefers the memory-backed /dev/shm when no folder was given. The process id in the name
    // keeps two runs at the same time out of each other's files.
    if (base.empty()) base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    scratch_ = base + "/xferdb-bench." + std::to_string(::getpid());
    fs::create_directories(scratch_);
    scratch_kind_ = filesystem_kind(scratch_);
    std::printf("scratch folder %s (%s)\n", scratch_.c_str(), scratch_kind_.c_str());
  }

  std::string db_path(EngineId e, uint32_t n, const char* role) const {
    // Gives names such as raw-1000-pristine.db. The roles are build for a database being built,
    // pristine for the last good build, and work for the copy that a workload may change.
    return scratch_ + "/" + kEngineKeys[e] + "-" + std::to_string(n) + "-" + role + ".db";
  }

  void remove_db(const Engine& engine, const std::string& path) {
    std::error_code ignored;
    // Goes through the engine's own list of files, so a stale LMDB lock file goes with its
    // database. Files that do not exist are no error.
    for (const std::string& f : engine.files(path)) fs::remove(f, ignored);
  }

  // The file that later workloads of an engine start from. xferdb falls back to
  // the raw image, which holds the same bytes, when its own build did not
  // finish.
  bool ensure_pristine(EngineId e, uint32_t n) {
    std::string pristine = db_path(e, n, "pristine");
    if (fs::exists(pristine)) return true;
    if (e == kXferdb) {
      std::string raw = db_path(kRaw, n, "pristine");
      if (!fs::exists(raw)) {
        // Written in the parent, without a child or a time limit. The image stays as raw's
        // pristine file, so the raw engine can use it too.
        RawEngine writer;
        Values values(config_.s);
        writer.build(raw, plan_for(n), values);
      }
      fs::copy_file(raw, pristine, fs::copy_options::overwrite_existing);
      pristine_from_raw_.insert(n);
      return true;
    }
    // Without a build of its own in this run (it was not asked for), the
    // engine builds its database once, untimed.
    const Measurement* build = find(n, e, kBuild);
    // A build that was tried and left no file would fail again, so the answer is no without
    // another attempt. An entry with kNotRun, or none, means that the build has not been part of
    // this run.
    if (build && build->status != kNotRun) return false;
    Plan plan = plan_for(n);
    ChildOutcome outcome = run_child(config_.timeout, [&](int fd) {
      std::unique_ptr<Engine> engine = make_engine(e);
      Values values(plan.s);
      engine->build(pristine, plan, values);
      if (::write(fd, "T 0\nV ok\n", 10) != 10) _exit(3);
    });
    return outcome.status == kOk && fs::exists(pristine);
  }

  void run_size(uint32_t n) {
    Plan plan = plan_for(n);
    std::printf("\n== N = %s objects x %u attributes x %u bytes (%s records)\n",
                format_count(n).c_str(), plan.k, plan.s, format_count(plan.records()).c_str());
    for (Workload w : config_.workloads) {
      // One round gives each engine at most one repetition. The engines' repetitions with the same
      // number therefore run close together in time, which ratio relies on.
      for (int round = 0; round < config_.max_reps; ++round) {
        bool any = false;
        for (EngineId e : config_.engines) {
          // Creates the entry on first use; the same object collects the repetitions of later
          // rounds.
          Measurement& m = results_[n][e][w];
          std::unique_ptr<Engine> engine = make_engine(e);
          if (!engine->supports(w)) {
            m.status = kUnsupported;
            continue;
          }
          if (m.status == kTimeout || m.status == kError || m.status == kSkipped) continue;
          // Carries a timeout over from a size that ran earlier: the engine is not tried again on
          // this workload. The wording of the message matters, since cell_seconds recognises the
          // case by its beginning.
          if (timed_out_[e].count(w)) {
            m.status = kSkipped;
            m.message = "timed out at N = " + format_count(timed_out_[e][w]);
            continue;
          }
          // round equals the number of repetitions done so far. With the defaults, a workload of 4
          // s stops after three, as 12 s is over the 10 s mark; one of 0.2 s stops after five with
          // 1 s in all; one of 0.02 s has 0.1 s after five and goes on to the maximum of eleven.
          bool enough = (round >= config_.min_reps && m.total() >= config_.min_total) ||
                        (round >= std::min(3, config_.min_reps) && m.total() >= kLongTotalSeconds);
          if (enough) continue;
          // The build starts from nothing, so only the other workloads need a file to copy. For
          // xferdb this succeeds by way of the raw image, for the others it may not.
          if (w != kBuild && !ensure_pristine(e, n)) {
            m.status = kSkipped;
            m.message = "no database to start from";
            continue;
          }
          any = true;
          run_one(*engine, e, w, plan, m);
        }
        // When no engine had a repetition to run, further rounds would change nothing.
        if (!any) break;
      }
      for (EngineId e : config_.engines) {
        const Measurement& m = results_[n][e][w];
        if (m.status == kNotRun) continue;
        std::printf("  %-12s %-7s ", kWorkloadTitles[w], kEngineKeys[e]);
        if (m.status == kUnsupported) std::printf("-\n");
        else if (m.status == kTimeout)
          std::printf("> %s s (timeout)\n", format_seconds(config_.timeout).c_str());
        else if (m.status == kSkipped) std::printf("not run (%s)\n", m.message.c_str());
        else if (m.status == kError) std::printf("FAILED: %s\n", m.message.c_str());
        else
          std::printf("%10s s  %8s us/op  %9.3f calls/op  (%zu reps)\n",
                      format_seconds(m.median()).c_str(),
                      format_micro(m.median() / operation_count(w, plan)).c_str(),
                      m.median_calls() / double(operation_count(w, plan)), m.seconds.size());
      }
      std::fflush(stdout);
    }
    // The harness's own check: xferdb's build writes the raw image's bytes.
    std::string xferdb_built = db_path(kXferdb, n, "pristine");
    std::string raw_built = db_path(kRaw, n, "pristine");
    if (fs::exists(xferdb_built) && fs::exists(raw_built) && !pristine_from_raw_.count(n))
      identical_[n] = files_equal(xferdb_built, raw_built);
    // Measured even when xferdb is not among the chosen engines, since its database can be had
    // from the raw image.
    if (fs::exists(xferdb_built) || ensure_pristine(kXferdb, n)) measure_memory(n);
    // Goes over all engines and not just the chosen ones, because ensure_pristine may have made a
    // raw image for a run without raw. Clearing them here keeps the space needed to one N at a
    // time.
    for (EngineId e = kRaw; e < kEngineCount; e = EngineId(e + 1)) {
      std::unique_ptr<Engine> engine = make_engine(e);
      remove_db(*engine, db_path(e, n, "pristine"));
    }
  }

  void run_one(Engine& engine, EngineId e, Workload w, const Plan& plan, Measurement& m) {
    uint32_t n = plan.n;
    std::string path = db_path(e, n, w == kBuild ? "build" : "work");
    // Clears leftovers of the repetition before, then gives the workload a fresh copy. The copying
    // happens in the parent, ahead of the child's clock, and each repetition starts from the same
    // bytes.
    remove_db(engine, path);
    if (w != kBuild)
      fs::copy_file(db_path(e, n, "pristine"), path, fs::copy_options::overwrite_existing);
    ChildOutcome outcome = run_child(config_.timeout, [&](int fd) {
      run_workload(e, w, plan, path, fd);
    });
    // Begins the row with the number of this repetition; each of the three branches below adds the
    // seconds and the status and ends the line.
    tsv_ << n << '\t' << kEngineKeys[e] << '\t' << kWorkloadKeys[w] << '\t' << m.seconds.size() + 1
         << '\t';
    if (outcome.status == kOk) {
      m.status = kOk;
      m.seconds.push_back(outcome.seconds);
      if (!std::isnan(outcome.calls)) m.calls.push_back(outcome.calls);
      tsv_ << std::to_string(outcome.seconds) << "\tok\n";
      // A checked build becomes the new starting point for the other workloads. Renaming avoids a
      // copy, and the early return skips the removal below, as nothing is left under the old name.
      if (w == kBuild) {
        std::string pristine = db_path(e, n, "pristine");
        remove_db(engine, pristine);
        fs::rename(path, pristine);
        return;
      }
    } else if (outcome.status == kTimeout) {
      m.status = kTimeout;
      // One timeout voids the repetitions that came before it, so no median is formed from the
      // lucky ones. The N is remembered so that sizes still to come are skipped.
      m.seconds.clear();
      timed_out_[e][w] = n;
      tsv_ << "NaN\ttimeout\n";
    } else {
      m.status = kError;
      m.message = outcome.message;
      // Counts towards the exit code and the report's summary; a timeout does not. The measurement
      // stays in the error state, and run_size gives it no further repetitions.
      ++failures_;
      tsv_ << "NaN\tfailed: " << outcome.message << "\n";
      std::fprintf(stderr, "FAILED: %s %s at N = %u: %s\n", kEngineKeys[e], kWorkloadKeys[w], n,
                   outcome.message.c_str());
    }
    remove_db(engine, path);
  }

  void measure_memory(uint32_t n) {
    Plan plan = plan_for(n);
    std::string path = db_path(kXferdb, n, "pristine");
    ChildOutcome outcome = run_child(config_.timeout, [&](int fd) { run_memory(plan, path, fd); });
    MemoryFigures& figures = memory_[n];
    for (const std::string& line : outcome.lines) {
      if (line.rfind("M ", 0) != 0) continue;
      unsigned long long heap, list_heap, held;
      long long rss, list_rss;
      // The figures are accepted only when all five numbers were read. A child that died on the
      // way leaves ok false, and the outcome supplies the message.
      if (std::sscanf(line.c_str(), "M %llu %lld %llu %lld %llu", &heap, &rss, &list_heap,
                      &list_rss, &held) == 5) {
        double records = double(plan.records());
        figures.ok = true;
        figures.held = double(held);
        figures.file = double(plan.file_bytes());
        figures.heap = double(heap) / records;
        // Takes the held file bytes out of the RSS growth, which run_memory reported with them.
        // The heap figure had them removed in the child already.
        figures.rss = (double(rss) - double(held)) / records;
        figures.list_heap = list_heap / records;
        figures.list_rss = list_rss / records;
      }
    }
    if (!figures.ok)
      figures.message = outcome.status == kTimeout ? "timeout" : "failed: " + outcome.message;
    if (figures.ok)
      std::printf("  index memory: %.1f bytes per record on the heap (%.1f RSS); plain list %.1f; "
                  "file bytes held %.2f MB of %.2f\n",
                  figures.heap, figures.rss, figures.list_heap, figures.held / 1e6,
                  figures.file / 1e6);
    else
      std::printf("  index memory: %s\n", figures.message.c_str());
  }

  // --- Output -------------------------------------------------------------

  const Measurement* find(uint32_t n, EngineId e, Workload w) const {
    // Looks up level by level instead of using operator[], which would create empty entries and
    // cannot be called on a const map. Null means that the combination was not reached at all.
    auto a = results_.find(n);
    if (a == results_.end()) return nullptr;
    auto b = a->second.find(e);
    if (b == a->second.end()) return nullptr;
    auto c = b->second.find(w);
    if (c == b->second.end()) return nullptr;
    return &c->second;
  }

  bool has_engine(EngineId e) const {
    return std::find(config_.engines.begin(), config_.engines.end(), e) != config_.engines.end();
  }

  std::string cell_seconds(uint32_t n, EngineId e, Workload w) const {
    const Measurement* m = find(n, e, w);
    if (!m || m->status == kNotRun || m->status == kUnsupported) return "—";
    if (m->status == kTimeout) return "> " + format_seconds(config_.timeout);
    // Tells the two footnotes apart by the start of the message that run_size wrote, so the texts
    // in both places have to stay in step.
    if (m->status == kSkipped) return m->message.rfind("timed out", 0) == 0 ? "not run¹" : "not run²";
    if (m->status == kError) return "failed";
    return format_seconds(m->median());
  }

  // The ratio of xferdb's median to another engine's, or a lower bound when
  // xferdb ran out of time; NaN when either is missing.
  struct Ratio {
    double value = NAN;
    bool lower_bound = false;
  };
  Ratio ratio(uint32_t n, Workload w, EngineId other) const {
    Ratio r;
    const Measurement* x = find(n, kXferdb, w);
    const Measurement* o = find(n, other, w);
    // Without a good result of the other engine there is nothing to divide by, and the ratio stays
    // NaN, which cell_ratio prints as a dash.
    if (!x || !o || o->status != kOk) return r;
    if (x->status == kOk) {
      // Repetition r of every engine ran in the same round, seconds apart, so
      // the ratio of each round is taken before the median: a change of the
      // machine's load between rounds then cancels out.
      std::vector<double> rounds;
      for (size_t i = 0; i < std::min(x->seconds.size(), o->seconds.size()); ++i)
        rounds.push_back(x->seconds[i] / o->seconds[i]);
      std::sort(rounds.begin(), rounds.end());
      size_t m = rounds.size() / 2;
      r.value = rounds.size() % 2 ? rounds[m] : (rounds[m - 1] + rounds[m]) / 2;
    } else if (x->status == kTimeout || x->status == kSkipped) {
      // xferdb took longer than the limit, so the limit divided by the other median is the least
      // the ratio can be. With 120 s against 4 s the table says > 30.0.
      r.value = config_.timeout / o->median();
      r.lower_bound = true;
    }
    return r;
  }
  std::string cell_ratio(const Ratio& r) const {
    if (std::isnan(r.value)) return "—";
    return (r.lower_bound ? "> " : "") + format_ratio(r.value);
  }

  double per_op(uint32_t n, EngineId e, Workload w) const {
    const Measurement* m = find(n, e, w);
    if (!m || m->status != kOk) return NAN;
    // Needs a finished measurement; a timeout or failure gives NaN, which the callers turn into a
    // dash, a status text or a NaN in the data file.
    return m->median() / operation_count(w, plan_for(n));
  }

  void write_outputs() {
    fs::create_directories(config_.out);
    {
      std::ofstream tsv(config_.out + "/results.tsv");
      tsv << "# N\tengine\tworkload\trepetition\tseconds\tstatus\n" << tsv_.str();
    }
    write_data();
    write_report();
    std::printf("\nwrote %s/results.tsv, performance.dat, report.md (%.0f s in all)\n",
                config_.out.c_str(), elapsed_);
  }

  // Median time per operation in microseconds against N: one column per
  // workload and engine, in the order workload-major, engine-minor; then the
  // index memory per record of xferdb and of the plain list.
  void write_data() {
    std::ofstream data(config_.out + "/performance.dat");
    data << "# xferdb benchmark " << config_.date << ", library commit " << config_.commit
         << "; K = " << config_.k << ", S = " << config_.s
         << "; median microseconds per operation; NaN = not measured\n";
    data << "# N";
    // Writes a column for each pair of workload and engine, asked for or not, so column numbers
    // stay the same between runs. Counting from 1 with N first, workload w and engine e stand in
    // column 2 + 4w + e; random get on LMDB is 2 + 8 + 3 = 13.
    for (int w = 0; w < kWorkloadCount; ++w)
      for (int e = 0; e < kEngineCount; ++e) data << ' ' << kWorkloadKeys[w] << ':' << kEngineKeys[e];
    data << " memory:xferdb memory:list\n";
    for (uint32_t n : config_.sizes) {
      data << n;
      for (int w = 0; w < kWorkloadCount; ++w)
        for (int e = 0; e < kEngineCount; ++e) {
          double v = per_op(n, EngineId(e), Workload(w));
          char text[32];
          // gnuplot skips NaN as a missing point, so an unmeasured cell leaves a gap and does not
          // shift the columns after it.
          if (std::isnan(v)) std::snprintf(text, sizeof text, "NaN");
          else std::snprintf(text, sizeof text, "%.6g", v * 1e6);
          data << ' ' << text;
        }
      auto mem = memory_.find(n);
      if (mem != memory_.end() && mem->second.ok)
        data << ' ' << mem->second.heap << ' ' << mem->second.list_heap << '\n';
      else
        data << " NaN NaN\n";
    }
  }

  // One row of the goals table: a limit on a ratio, with one cell per N in the order of
  // config_.sizes. goal_cells finds the cells by position, so one has to be added for each size,
  // measured or not.
  struct Goal {
    std::string name;
    std::string target;
    double limit;
    std::vector<std::pair<uint32_t, Ratio>> cells;
    bool strict = false;  // the ratio must stay below the limit, not reach it
  };

  void write_report() {
    std::ofstream md(config_.out + "/report.md");
    struct utsname uts;
    ::uname(&uts);
    std::string cpu = read_file_line("/proc/cpuinfo", "model name");
    std::string memory = read_file_line("/proc/meminfo", "MemTotal");
    md << "Measured on " << config_.date << " with the library at commit `" << config_.commit
       << "`; " << (config_.quick ? "quick run (`--quick`: N up to 100,000)" : "full run")
       << ", " << format_seconds(elapsed_) << " s in all.\n\n";
    md << "| | |\n|---|---|\n";
    md << "| CPU | " << (cpu.empty() ? "unknown" : cpu) << " |\n";
    md << "| logical CPUs (nproc) | " << std::thread::hardware_concurrency() << " |\n";
    char memory_text[64];
    // /proc/meminfo counts in kB, so dividing by 1024 twice gives GiB. An empty text reads as 0.
    std::snprintf(memory_text, sizeof memory_text, "%.1f GiB",
                  std::strtod(memory.c_str(), nullptr) / (1024.0 * 1024.0));
    md << "| memory | " << memory_text << " |\n";
    md << "| kernel | " << uts.sysname << ' ' << uts.release << ' ' << uts.machine << " |\n";
    md << "| compiler | " << __VERSION__ << " (Release, -O3) |\n";
    md << "| SQLite | " << sqlite3_libversion() << " |\n";
    md << "| LMDB | " << MDB_VERSION_STRING << " |\n";
    md << "| scratch folder | " << fs::path(scratch_).parent_path().string() << ", "
       << scratch_kind_ << " |\n";
    // The first 14 characters of /proc/loadavg hold the three averages when they are below 10, as
    // in 0.52 0.58 0.59.
    md << "| load average (1, 5, 15 min) at start / end | " << load_start_.substr(0, 14) << " / "
       << load_end_.substr(0, 14) << " |\n";
    md << "| data set | K = " << config_.k << " attributes of S = " << config_.s
       << " bytes per object; time limit " << format_seconds(config_.timeout)
       << " s per measurement |\n\n";

    for (uint32_t n : config_.sizes) {
      Plan plan = plan_for(n);
      md << "#### N = " << format_count(n) << " objects (" << format_count(plan.records())
         << " records, an xferdb file of " << format_ratio(plan.file_bytes() / 1e6) << " MB)\n\n";
      md << "| workload | operations | raw s | xferdb s | SQLite s | LMDB s | xferdb/raw | "
            "xferdb/SQLite | xferdb/LMDB |\n";
      md << "|---|--:|--:|--:|--:|--:|--:|--:|--:|\n";
      for (Workload w : config_.workloads) {
        md << "| " << kWorkloadTitles[w] << " | " << format_count(operation_count(w, plan));
        for (int e = 0; e < kEngineCount; ++e) md << " | " << cell_seconds(n, EngineId(e), w);
        md << " | " << cell_ratio(ratio(n, w, kRaw)) << " | " << cell_ratio(ratio(n, w, kSqlite))
           << " | " << cell_ratio(ratio(n, w, kLmdb)) << " |\n";
      }
      md << "\n";
    }
    md << "Seconds are the median of the repetitions (at least " << config_.min_reps
       << ", or " << std::min(3, config_.min_reps) << " when they add up to "
       << format_seconds(kLongTotalSeconds)
       << " s; more for short measurements until they add up to "
       << format_seconds(config_.min_total) << " s, at most " << config_.max_reps
       << "). A ratio is the median of the ratios of the "
          "repetitions that ran in the same round (the engines take turns in each round); below "
          "1 xferdb is faster. \"> T\" is a measurement stopped at the "
          "time limit; a ratio \"> r\" is then a lower bound. ¹ not run: the same workload "
          "ran out of time at a smaller N. ² not run: the engine's build ran out of time or "
          "failed at this N.\n\n";

    // Time per operation.
    md << "#### Time per operation (microseconds, median)\n\n";
    size_table_head(md, "| workload | engine", " | max/min, N ≥ 10,000 |\n", "|--:|\n");
    engine_rows(
        md, [&](uint32_t n, EngineId e, Workload w) { return cell_per_op(n, e, w, ""); },
        [&](EngineId e, Workload w) { return " | " + flatness_cell(e, w) + " |\n"; });
    md << "\nOne operation is: build, an object created with its " << config_.k
       << " attributes; open + walk, an id listed; random get, a value read (" << kMaxRandomOps
       << " reads, or N×K if fewer); scan, a value read (all N×K); update and resize churn, a "
          "value written (as many as the gets); remove half, an object removed (N/2).\n\n";

    // System calls per operation.
    md << "#### System calls per operation (reads and writes, median)\n\n";
    size_table_head(md, "| workload | engine", " |\n", "|\n");
    engine_rows(
        md,
        [&](uint32_t n, EngineId e, Workload w) {
          const Measurement* m = find(n, e, w);
          // Dividing happens after the median, so the figure is the calls of a typical repetition
          // spread over its operations. It can lie far below 1 where one call serves many records.
          double c = m && m->status == kOk ? m->median_calls() : NAN;
          char cell[32];
          if (std::isnan(c)) std::snprintf(cell, sizeof cell, "–");
          else std::snprintf(cell, sizeof cell, "%.4g", c / double(operation_count(w, plan_for(n))));
          return std::string(cell);
        },
        [](EngineId, Workload) { return std::string(" |\n"); });
    md << "\nCounted in the measuring process from `/proc/self/io` (syscr + syscw: every read "
          "and write call, pread, pwrite and writev included) over the timed part, divided by "
          "the operations. Memory-mapped engines (LMDB) read without system calls.\n\n";

    // Goals.
    md << "#### Goals\n\n";
    std::vector<Goal> goals;
    // Builds a goal with a cell for each size. A size below from_n gets NaN, which shows as a dash
    // and counts neither for nor against the verdict. A workload or peer that was not run ends up
    // the same way.
    auto goal = [&](const std::string& name, const std::string& target, double limit, Workload w,
                    EngineId peer, uint32_t from_n = 0) {
      Goal g{name, target, limit, {}};
      for (uint32_t n : config_.sizes) {
        Ratio r = ratio(n, w, peer);
        if (n < from_n) r.value = NAN;  // outside the goal's range: "—"
        g.cells.push_back({n, r});
      }
      goals.push_back(g);
    };
    goal("open + walk vs raw", "≤ 1.5× raw", 1.5, kOpenWalk, kRaw);
    goal("open + walk vs LMDB, from N = 10,000", "≤ 1× LMDB", 1.0, kOpenWalk, kLmdb, 10000);
    goal("random get vs LMDB", "≤ 1× LMDB", 1.0, kGet, kLmdb);
    goal("scan vs LMDB", "≤ 1× LMDB", 1.0, kScan, kLmdb);
    goal("scan vs raw", "≤ 1.5× raw", 1.5, kScan, kRaw);
    // The write side.
    goal("build vs raw write", "≤ 1.5× raw", 1.5, kBuild, kRaw);
    goal("update vs LMDB", "≤ 1× LMDB", 1.0, kUpdate, kLmdb);
    goal("resize churn vs LMDB", "≤ 1× LMDB", 1.0, kResize, kLmdb);
    goal("remove half vs LMDB", "≤ 1× LMDB", 1.0, kRemove, kLmdb);
    for (Workload w : config_.workloads) {
      // One goal per workload that was run, with strict set: a ratio of exactly 1 misses it, while
      // the goals above accept their limit.
      Goal g{std::string(kWorkloadTitles[w]) + " vs SQLite", "< 1× SQLite", 1.0, {}, true};
      for (uint32_t n : config_.sizes) g.cells.push_back({n, ratio(n, w, kSqlite)});
      goals.push_back(g);
    }
    size_table_head(md, "| goal | target", " | verdict |\n", "|---|\n");
    for (const Goal& g : goals) {
      md << "| " << g.name << " | " << g.target;
      goal_cells(md, [&](size_t i) -> std::optional<GoalFigure> {
        const Ratio& r = g.cells[i].second;
        if (std::isnan(r.value)) return std::nullopt;
        // A lower bound does not count as met, whatever its number, because the true ratio may be
        // anywhere above it.
        bool met = !r.lower_bound && (g.strict ? r.value < g.limit : r.value <= g.limit);
        return GoalFigure{cell_ratio(r), met};
      });
    }
    for (Workload w : config_.workloads) {
      md << "| " << kWorkloadTitles[w] << ": µs per operation flat from 10,000 to 1,000,000 | "
         << "max/min ≤ 1.5";
      for (uint32_t n : config_.sizes) md << " | " << cell_per_op(n, kXferdb, w, " µs");
      md << " | " << flatness_verdict(w) << " |\n";
    }
    md << "| index memory (without the file bytes held) vs the plain list | ≤ 2×";
    memory_goal_cells(md, [](const MemoryFigures& f) {
      // Compares the two heap figures per record; 96 bytes against a list of 48, for instance,
      // would be 2.0 and still meet the goal.
      double r = f.heap / f.list_heap;
      return GoalFigure{format_ratio(r), r <= 2.0};
    });
    md << "| file bytes held ≤ the file's length and ≤ " << (ODB_FILE_BYTES_HELD_MAX >> 20)
       << " MiB | held / length";
    memory_goal_cells(md, [](const MemoryFigures& f) {
      bool met = f.held <= f.file && f.held <= double(ODB_FILE_BYTES_HELD_MAX);
      return GoalFigure{format_ratio(f.held / f.file), met};
    });
    md << "\n";

    // Memory.
    md << "#### Index memory and file bytes held (64-bit build)\n\n";
    md << "The handle's heap, with the blocks it maps beside the heap for its index and "
          "tables (those of 2 MiB or more), against the plain list. The bytes of the file that "
          "the handle holds (the file's length up to "
       << (ODB_FILE_BYTES_HELD_MAX >> 20)
       << " MiB, ODB_FILE_BYTES_HELD_MAX in the public header) lie outside the heap, in blocks "
          "mapped on their own; they are shown apart and left out of both figures.\n\n";
    md << "| N | records | file bytes held (MB) | file length (MB) | xferdb heap bytes/record | "
          "xferdb RSS bytes/record | plain list heap bytes/record | plain list RSS bytes/record | "
          "xferdb/list (heap) |\n";
    md << "|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
    for (uint32_t n : config_.sizes) {
      auto mem = memory_.find(n);
      md << "| " << format_count(n) << " | " << format_count(plan_for(n).records());
      // Fills the row up with empty cells when there are no figures, so the table keeps its nine
      // columns.
      if (mem == memory_.end() || !mem->second.ok) {
        md << " | " << (mem == memory_.end() ? "not run" : mem->second.message)
           << " | | | | | | |\n";
        continue;
      }
      char text[260];
      std::snprintf(text, sizeof text, " | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f | %.2f |\n",
                    mem->second.held / 1e6, mem->second.file / 1e6, mem->second.heap,
                    mem->second.rss, mem->second.list_heap, mem->second.list_rss,
                    mem->second.heap / mem->second.list_heap);
      md << text;
    }
    md << "\n";

    // Checks.
    md << "#### Checks of the harness\n\n";
    // Adds up the good repetitions over all sizes, engines and workloads. Those of a measurement
    // that later timed out were cleared and are not in the number.
    size_t measured = 0;
    for (const auto& [n, engines] : results_)
      for (const auto& [e, workloads] : engines)
        for (const auto& [w, m] : workloads) measured += m.seconds.size();
    md << "- " << measured << " timed runs. After each, the database was reopened and checked "
          "against the harness's model (the walk's ids, and the values of every record up to "
          "40,000 values, of a sample of about 12,000 above; above 40,000 values, only after "
          "the workloads that write). The timed loops checked the count and the sum of the ids "
          "they listed and of the first 8 bytes of every value they read. "
       << (failures_ ? std::to_string(failures_) + " runs FAILED (see the tables)."
                     : "No check failed.")
       << "\n";
    {
      // How far the repetitions of one measurement lie apart.
      std::vector<double> spreads;
      std::string worst;
      double worst_spread = 0;
      for (const auto& [n, engines] : results_)
        for (const auto& [e, workloads] : engines)
          for (const auto& [w, m] : workloads) {
            // Leaves out the small sizes, whose short times scatter more, and measurements with
            // fewer than three repetitions, which say little about spread.
            if (n < 10000 || m.status != kOk || m.seconds.size() < 3) continue;
            auto [lo, hi] = std::minmax_element(m.seconds.begin(), m.seconds.end());
            // Range over median: times of 1.0, 1.1 and 1.3 s give 0.3 / 1.1, printed as 27%. Two
            // figures are reported, the middle one of all measurements and the worst with its
            // name.
            double spread = (*hi - *lo) / m.median();
            spreads.push_back(spread);
            if (spread > worst_spread) {
              worst_spread = spread;
              worst = std::string(kEngineTitles[e]) + " " + kWorkloadTitles[w] + " at N = " +
                      format_count(n);
            }
          }
      if (!spreads.empty()) {
        std::sort(spreads.begin(), spreads.end());
        char text[256];
        std::snprintf(text, sizeof text,
                      "- Spread of the repetitions ((max − min) / median) from N = 10,000 up: "
                      "%.0f%% for the median measurement, %.0f%% at worst (%s).\n",
                      100 * spreads[spreads.size() / 2], 100 * worst_spread, worst.c_str());
        md << text;
      }
    }
    for (uint32_t n : config_.sizes) {
      if (pristine_from_raw_.count(n))
        md << "- N = " << format_count(n)
           << ": xferdb's build did not finish; its other workloads started from the raw image "
              "(the same bytes).\n";
      auto it = identical_.find(n);
      // There is an entry only where both builds left a file of their own. Where xferdb started
      // from a copy of the raw image the comparison would prove nothing and was not made.
      if (it != identical_.end())
        md << "- N = " << format_count(n) << ": the file that xferdb's build wrote is "
           << (it->second ? "byte for byte the raw image." : "NOT the raw image (it differs).")
           << "\n";
    }
    md << "\n";
  }

  // The head of a table with a column per N: `first` names the two columns
  // before them, `last` ends the names' line (with a column of its own or
  // without), `last_alignment` the alignment line after the N's columns.
  void size_table_head(std::ostream& md, const char* first, const char* last,
                       const char* last_alignment) const {
    md << first;
    for (uint32_t n : config_.sizes) md << " | N = " << format_count(n);
    // The two name columns are aligned left and each N to the right. The number of alignment cells
    // must equal that of the headings, so last and last_alignment have to agree on an extra
    // column.
    md << last << "|---|---";
    for (size_t i = 0; i < config_.sizes.size(); ++i) md << "|--:";
    md << last_alignment;
  }

  // A row per workload and engine that were asked for and go together: the
  // workload, the engine, `cell(n, e, w)` for every N, then what `end(e, w)`
  // returns (the cells after the N's and the line's end).
  template <typename Cell, typename End>
  void engine_rows(std::ostream& md, Cell cell, End end) const {
    for (Workload w : config_.workloads) {
      for (int e = 0; e < kEngineCount; ++e) {
        // Leaves out engines that were not asked for and pairs that do not go together, such as
        // raw with update, so no rows of dashes appear.
        if (!has_engine(EngineId(e))) continue;
        std::unique_ptr<Engine> engine = make_engine(EngineId(e));
        if (!engine->supports(w)) continue;
        md << "| " << kWorkloadTitles[w] << " | " << kEngineTitles[e];
        for (uint32_t n : config_.sizes) md << " | " << cell(n, EngineId(e), w);
        md << end(EngineId(e), w);
      }
    }
  }

  // The median time per operation in microseconds followed by `unit`, or why
  // there is none.
  std::string cell_per_op(uint32_t n, EngineId e, Workload w, const char* unit) const {
    double v = per_op(n, e, w);
    // Falls back to cell_seconds for its wording, so a timeout or a skipped run reads the same in
    // this table as in the one with the seconds. The unit is added to real figures only.
    return std::isnan(v) ? cell_seconds(n, e, w) : format_micro(v) + unit;
  }

  // A goal's figure at one N, and whether it meets the goal.
  struct GoalFigure {
    std::string text;
    bool met;
  };

  // The cells of a goal's row, one per N: "—" where `figure(i)` (of the i-th
  // N) has nothing, else the figure marked ✓ or ✗; then the verdict and the
  // line's end.
  template <typename Figure>
  void goal_cells(std::ostream& md, Figure figure) const {
    std::vector<uint32_t> failed;
    size_t measured = 0;
    for (size_t i = 0; i < config_.sizes.size(); ++i) {
      // An empty optional means not measured: the cell is a dash and does not enter the count. The
      // verdict is therefore based on the sizes with a figure, and misses are collected by their N
      // to be named.
      std::optional<GoalFigure> f = figure(i);
      if (!f) {
        md << " | —";
        continue;
      }
      ++measured;
      if (!f->met) failed.push_back(config_.sizes[i]);
      md << " | " << f->text << (f->met ? " ✓" : " ✗");
    }
    md << " | " << verdict(measured, failed) << " |\n";
  }

  // goal_cells over the index memory figures of each N, where they were
  // measured.
  template <typename Figure>
  void memory_goal_cells(std::ostream& md, Figure figure) const {
    goal_cells(md, [&](size_t i) -> std::optional<GoalFigure> {
      auto mem = memory_.find(config_.sizes[i]);
      // Turns missing memory figures into an empty optional, so the callbacks may divide without
      // checking for them.
      if (mem == memory_.end() || !mem->second.ok) return std::nullopt;
      return figure(mem->second);
    });
  }

  static std::string verdict(size_t measured, const std::vector<uint32_t>& failed) {
    // The case without measurements comes first, because its list of failures is empty as well and
    // would otherwise read as met.
    if (measured == 0) return "not measured";
    if (failed.empty()) return "met";
    if (failed.size() == measured) return "not met at any N";
    std::string text = "not met (N =";
    for (size_t i = 0; i < failed.size(); ++i)
      text += (i ? ", " : " ") + format_count(failed[i]);
    return text + ")";
  }

  // max/min of the time per operation over the measured N from 10,000 up.
  bool flatness(EngineId e, Workload w, double& value, bool& complete) const {
    double lo = INFINITY, hi = 0;
    int count = 0;
    complete = true;
    for (uint32_t n : config_.sizes) {
      // Looks at the sizes from 10,000 to 1,000,000 and ignores others in the run. Times of 2.0,
      // 2.6 and 2.4 µs at three sizes give 2.6 / 2.0 = 1.3.
      if (n < 10000 || n > 1000000) continue;
      double v = per_op(n, e, w);
      if (std::isnan(v)) {
        // Notes that a size in the range had no time, without giving up on the others. The callers
        // add a remark to the ratio in that case.
        complete = false;
        continue;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      ++count;
    }
    // One size alone would give a ratio of 1 and look perfectly flat, so at least two are needed.
    // On false, value is left unset and must not be read; complete is set either way.
    if (count < 2) return false;
    value = hi / lo;
    return true;
  }
  std::string flatness_cell(EngineId e, Workload w) const {
    double value;
    bool complete;
    if (!flatness(e, w, value, complete)) return "—";
    return format_ratio(value) + (complete ? "" : " (part)");
  }
  std::string flatness_verdict(Workload w) const {
    double value;
    bool complete;
    if (!flatness(kXferdb, w, value, complete)) {
      // With no ratio to judge, the last size decides the wording: a timeout there, or a skip that
      // followed from one, is a missed goal and not a lack of data.
      const Measurement* m = find(config_.sizes.back(), kXferdb, w);
      if (m && (m->status == kTimeout || m->status == kSkipped)) return "not met (timeout)";
      return "not measured";
    }
    // A ratio over a shorter range is marked as such, so a run with --quick, which ends at
    // 100,000, does not claim the goal for the whole range.
    bool reached_1e6 = std::find(config_.sizes.begin(), config_.sizes.end(), 1000000u) !=
                       config_.sizes.end();
    std::string text = format_ratio(value) + (value <= 1.5 ? " met" : " not met");
    if (!complete) text += " (some sizes timed out)";
    else if (!reached_1e6) text += " (N ≤ " + format_count(config_.sizes.back()) + " only)";
    return text;
  }

  Config config_;
  std::string scratch_;
  std::string scratch_kind_;
  std::string load_start_, load_end_;
  double elapsed_ = 0;
  int failures_ = 0;
  // Keyed by N, then engine, then workload. Being ordered maps, they are walked in rising N and
  // enum order, and references to their entries stay valid while others are added, which run_size
  // depends on.
  std::map<uint32_t, std::map<EngineId, std::map<Workload, Measurement>>> results_;
  // The N at which an engine ran out of time on a workload. An entry is not taken back, so it
  // holds for the rest of the run.
  std::map<EngineId, std::map<Workload, uint32_t>> timed_out_;
  std::map<uint32_t, bool> identical_;
  // The sizes at which xferdb's starting file is a copy of the raw image. run_size uses it to skip
  // the comparison of the two files, the report to say so.
  std::set<uint32_t> pristine_from_raw_;
  std::map<uint32_t, MemoryFigures> memory_;
  // Collects the rows of results.tsv in memory; write_outputs puts the heading in front and writes
  // them in one go when the sizes are done.
  std::ostringstream tsv_;
};

}  // namespace

int main(int argc, char** argv) {
  Config config = parse_arguments(argc, argv);
  try {
    // The exit code is that of run: 0, or 1 when a measurement failed. An exception here is a
    // failure of the harness itself, such as a scratch folder that cannot be created, and also
    // gives 1.
    return Bench(std::move(config)).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "xferdb_bench: %s\n", e.what());
    return 1;
  }
}
