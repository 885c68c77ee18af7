// SPDX-License-Identifier: MIT
// A program for the tests of the flush at process exit: it runs a fixed
// workload through the public interface and then ends in the way it is told,
// mostly without closing its databases.
//
//   exit_writer WORKLOAD ENDING DIR [--library PATH] [--file-size-limit N]
//                                   [--seed N] [--exit-after-ms N]
//
// WORKLOAD
//   mixed    a.xdb: objects and attributes created, overwritten in place,
//            resized, deleted, one value larger than the write buffer, an
//            object removed; a context and an object walk left open.
//            b.xdb: written and closed. c.xdb: written and destroyed, never
//            closed. d.xdb: written and closed, then opened read-only with a
//            context on it, left open.
//   append   a.xdb: objects with one attribute each, appended only.
//   threads  two threads that each keep creating, writing, closing and
//            destroying databases t<thread>_<slot>.xdb at random, while the
//            main thread exits after --exit-after-ms. Writes are made while a
//            lock of the program is held, which the main thread takes before
//            it exits, as a program must stop using a handle before it ends;
//            ODB_init, ODB_close and ODB_destroy run outside it. The workers
//            never wait for that lock: under Wine the other threads run on
//            for a moment after ExitProcess has ended them, and a wait then
//            may fail, or return although the lock is still held.
// ENDING
//   close    every context and database closed, then a return from main: the
//            reference of what the file must hold
//   exit     exit(0) without a close
//   return   a return from main without a close
//   unload   the library unloaded (FreeLibrary, dlclose), then ExitProcess(0)
//            or exit(0); needs the build that loads the library itself
//
// The build named exit_loader loads the library from --library with
// LoadLibrary or dlopen instead of being linked against it, so that it can
// unload it. --file-size-limit (POSIX) sets RLIMIT_FSIZE, SIGXFSZ ignored,
// before anything is written. Exit code 0 when every call went as expected.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "exit_writer_values.h"
#include "xferdb/xferdb.h"

using odb_test::value_of;

namespace {

// The functions of the library that the workloads call.
struct library {
  decltype(&ODB_init) init;
  decltype(&ODB_close) close;
  decltype(&ODB_destroy) destroy;
  decltype(&ODB_obj_new) obj_new;
  decltype(&ODB_obj_create_ctx) create_ctx;
  decltype(&ODB_obj_close_ctx) close_ctx;
  decltype(&ODB_obj_remove) remove;
  decltype(&ODB_obj_get_attribute) get_attribute;
  decltype(&ODB_obj_set_attribute) set_attribute;
  decltype(&ODB_obj_enum) obj_enum;
  void* module;
};

#ifdef XFERDB_EXIT_WRITER_LOADS
template <class F>
bool find(void* module, const char* name, F& out) {
#ifdef _WIN32
  out = reinterpret_cast<F>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name)));
#else
  out = reinterpret_cast<F>(dlsym(module, name));
#endif
  return out != nullptr;
}

bool load(const std::string& path, library& lib) {
#ifdef _WIN32
  lib.module = LoadLibraryA(path.c_str());
#else
  lib.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  if (lib.module == nullptr) return false;
  return find(lib.module, "ODB_init", lib.init) && find(lib.module, "ODB_close", lib.close) &&
         find(lib.module, "ODB_destroy", lib.destroy) &&
         find(lib.module, "ODB_obj_new", lib.obj_new) &&
         find(lib.module, "ODB_obj_create_ctx", lib.create_ctx) &&
         find(lib.module, "ODB_obj_close_ctx", lib.close_ctx) &&
         find(lib.module, "ODB_obj_remove", lib.remove) &&
         find(lib.module, "ODB_obj_get_attribute", lib.get_attribute) &&
         find(lib.module, "ODB_obj_set_attribute", lib.set_attribute) &&
         find(lib.module, "ODB_obj_enum", lib.obj_enum);
}

bool unload(library& lib) {
#ifdef _WIN32
  return FreeLibrary(static_cast<HMODULE>(lib.module)) != 0;
#else
  return dlclose(lib.module) == 0;
#endif
}
#else
bool load(const std::string&, library& lib) {
  lib = library{&ODB_init,          &ODB_close,      &ODB_destroy,
                &ODB_obj_new,       &ODB_obj_create_ctx, &ODB_obj_close_ctx,
                &ODB_obj_remove,    &ODB_obj_get_attribute, &ODB_obj_set_attribute,
                &ODB_obj_enum,      nullptr};
  return true;
}

bool unload(library&) { return false; }
#endif

library g_lib;

// The message goes out by a system call: the main thread's exit may have shut
// the C runtime's streams already. Exit code 5, apart from abort()'s 3.
[[noreturn]] void fail(const char* what, uint32_t code) {
  char line[160];
  const int n = std::snprintf(line, sizeof line, "exit_writer: %s returned 0x%08X\n", what, code);
#ifdef _WIN32
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n), &done, nullptr);
#else
  (void)!write(2, line, static_cast<size_t>(n));
#endif
  std::_Exit(5);
}

void expect_ok(const char* what, uint32_t code) {
  if (code != ODB_OK) fail(what, code);
}

// A value of size 0 needs a pointer all the same: null deletes.
uint32_t set_value(odb_object_ctx* ctx, uint32_t type, uint32_t id, uint32_t attribute,
                   uint32_t size) {
  const std::vector<uint8_t> v = value_of(type, id, attribute, size);
  const uint8_t none = 0;
  return g_lib.set_attribute(ctx, attribute, 0, size == 0 ? &none : v.data(), size);
}

void set(odb_object_ctx* ctx, uint32_t type, uint32_t id, uint32_t attribute, uint32_t size) {
  expect_ok("ODB_obj_set_attribute", set_value(ctx, type, id, attribute, size));
}

odb_database* create(const std::string& path) {
  int32_t level = 0;
  odb_database* db = nullptr;
  expect_ok("ODB_init", g_lib.init(ODB_INIT_CREATE, path.c_str(), &level, &db, 0));
  return db;
}

odb_object_ctx* new_object(odb_database* db, uint32_t type, uint32_t& id) {
  odb_object_ctx* ctx = nullptr;
  expect_ok("ODB_obj_new", g_lib.obj_new(db, type, &id, &ctx));
  return ctx;
}

// What the mixed workload leaves open.
struct left_open {
  std::vector<odb_database*> databases;  // closed by the ending "close"
  std::vector<odb_object_ctx*> contexts;
};

left_open mixed(const std::string& dir) {
  left_open open;

  // d.xdb: written and closed, then opened read-only and left open.
  odb_database* d = create(dir + "/d.xdb");
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t id = 0;
    odb_object_ctx* ctx = new_object(d, 7, id);
    set(ctx, 7, id, 1, 40 + i);
    expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
  }
  expect_ok("ODB_close", g_lib.close(d));
  int32_t level = 0;
  expect_ok("ODB_init", g_lib.init(ODB_INIT_READ_ONLY, (dir + "/d.xdb").c_str(), &level, &d, 0));
  odb_object_ctx* read_context = nullptr;
  expect_ok("ODB_obj_create_ctx", g_lib.create_ctx(d, 7, 0, 0, &read_context));
  open.databases.push_back(d);
  open.contexts.push_back(read_context);

  // a.xdb: the main database.
  odb_database* a = create(dir + "/a.xdb");
  std::vector<std::pair<uint32_t, uint32_t>> objects;
  for (uint32_t i = 0; i < 24; ++i) {
    const uint32_t type = 1 + i % 3;
    uint32_t id = 0;
    odb_object_ctx* ctx = new_object(a, type, id);
    objects.emplace_back(type, id);
    set(ctx, type, id, 10, (i * 37) % 300);
    set(ctx, type, id, 11, i * 5);
    if (i == 5) set(ctx, type, id, 12, 100000);  // larger than the write buffer
    expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
  }
  for (uint32_t i = 0; i < objects.size(); i += 4) {
    const auto [type, id] = objects[i];
    odb_object_ctx* ctx = nullptr;
    expect_ok("ODB_obj_create_ctx", g_lib.create_ctx(a, type, id, 0, &ctx));
    uint32_t size = 0;
    expect_ok("ODB_obj_get_attribute", g_lib.get_attribute(ctx, 10, 0, nullptr, &size));
    set(ctx, type, id + 1000, 10, size);   // same size: overwritten in place
    set(ctx, type, id, 11, i * 5 + 17);    // another size: moved
    expect_ok("ODB_obj_set_attribute", g_lib.set_attribute(ctx, 10 + (i / 4) % 2, 0, nullptr, 0));
    if (i == 8) expect_ok("ODB_obj_remove", g_lib.remove(ctx));
    expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
  }
  // New records into the free slots and at the end, still pending at the end.
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t id = 0;
    odb_object_ctx* ctx = new_object(a, 4, id);
    set(ctx, 4, id, 10, 17 + i * 3);
    if (i < 5) {
      expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
    } else {
      open.contexts.push_back(ctx);  // a context left open
    }
  }
  void* cursor = nullptr;
  uint32_t walked = 0;
  expect_ok("ODB_obj_enum", g_lib.obj_enum(a, &cursor, 1, &walked));  // a walk left midway
  open.databases.push_back(a);

  // b.xdb: written and closed.
  odb_database* b = create(dir + "/b.xdb");
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t id = 0;
    odb_object_ctx* ctx = new_object(b, 2, id);
    set(ctx, 2, id, 3, 90 + i);
    expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
  }
  expect_ok("ODB_close", g_lib.close(b));

  // c.xdb: written and destroyed; the destroyed handle stays unreleased.
  odb_database* c = create(dir + "/c.xdb");
  uint32_t id = 0;
  odb_object_ctx* ctx = new_object(c, 1, id);
  set(ctx, 1, id, 3, 50);
  expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
  expect_ok("ODB_destroy", g_lib.destroy(c));
  open.databases.push_back(c);
  return open;
}

// Under a file-size limit a write may fail before the end (when the buffer
// is flushed early); the workload then stops, its file cut back already.
left_open append(const std::string& dir) {
  left_open open;
  odb_database* a = create(dir + "/a.xdb");
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t type = 1 + i % 2;
    uint32_t id = 0;
    odb_object_ctx* ctx = nullptr;
    if (g_lib.obj_new(a, type, &id, &ctx) != ODB_OK) break;
    const uint32_t written = set_value(ctx, type, id, 5, (i * 53) % 400);
    expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
    if (written != ODB_OK) break;
  }
  open.databases.push_back(a);
  return open;
}

// --- threads ---------------------------------------------------------------

std::mutex g_writes;  // held by every write of the workers, and by the exit
// Set before the main thread takes g_writes to exit: from then on the workers
// make no write, and the main thread gets the lock at once.
std::atomic<bool> g_exiting{false};

void worker(const std::string& dir, int thread, uint32_t seed) {
  constexpr int kSlots = 3;
  odb_database* slots[kSlots] = {};
  uint32_t state = seed * 2654435761u + static_cast<uint32_t>(thread) + 1;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (;;) {
    const int slot = static_cast<int>(next() % kSlots);
    odb_database*& db = slots[slot];
    const uint32_t pick = next() % 8;
    if (db == nullptr) {
      db = create(dir + "/t" + std::to_string(thread) + "_" + std::to_string(slot) + ".xdb");
    } else if (pick == 0) {
      expect_ok("ODB_close", g_lib.close(db));
      db = nullptr;
    } else if (pick == 1) {
      expect_ok("ODB_destroy", g_lib.destroy(db));
      expect_ok("ODB_close", g_lib.close(db));
      db = nullptr;
    } else {
      if (g_exiting.load()) continue;
      std::unique_lock<std::mutex> hold(g_writes, std::try_to_lock);
      if (!hold.owns_lock() || g_exiting.load()) continue;
      for (uint32_t k = next() % 4; k < 4; ++k) {
        const uint32_t type = 1 + next() % 3;
        uint32_t id = 0;
        odb_object_ctx* ctx = new_object(db, type, id);
        set(ctx, type, id, 9, next() % 200);
        expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
      }
    }
  }
}

[[noreturn]] void threads(const std::string& dir, uint32_t seed, int exit_after_ms) {
  for (int t = 0; t < 2; ++t) std::thread(worker, dir, t, seed).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(exit_after_ms));
  g_exiting.store(true);
  g_writes.lock();  // no write is in progress, and none starts
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: exit_writer WORKLOAD ENDING DIR [options]\n");
    return 64;
  }
  const std::string workload = argv[1];
  const std::string ending = argv[2];
  const std::string dir = argv[3];
  std::string library_path;
  long long file_size_limit = -1;
  uint32_t seed = 1;
  int exit_after_ms = 10;
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--library") {
      library_path = argv[i + 1];
    } else if (option == "--file-size-limit") {
      file_size_limit = std::atoll(argv[i + 1]);
    } else if (option == "--seed") {
      seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--exit-after-ms") {
      exit_after_ms = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "exit_writer: unknown option %s\n", option.c_str());
      return 64;
    }
  }
  if (!load(library_path, g_lib)) {
    std::fprintf(stderr, "exit_writer: cannot load the library\n");
    return 65;
  }
  if (file_size_limit >= 0) {
#ifdef _WIN32
    return 66;
#else
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 66;
#endif
  }

  // Held through a global so that what is left open stays reachable, for
  // the leak checkers, after main has returned.
  static left_open* g_open = new left_open;
  left_open& open = *g_open;
  if (workload == "mixed") {
    open = mixed(dir);
  } else if (workload == "append") {
    open = append(dir);
  } else if (workload == "threads") {
    threads(dir, seed, exit_after_ms);
  } else {
    return 64;
  }

  if (ending == "close") {
    for (odb_object_ctx* ctx : open.contexts) expect_ok("ODB_obj_close_ctx", g_lib.close_ctx(ctx));
    for (odb_database* db : open.databases) expect_ok("ODB_close", g_lib.close(db));
    return 0;
  }
  if (ending == "exit") std::exit(0);
  if (ending == "return") return 0;
  if (ending == "unload") {
    if (!unload(g_lib)) return 67;
#ifdef _WIN32
    ExitProcess(0);
#else
    std::exit(0);
#endif
  }
  return 64;
}
