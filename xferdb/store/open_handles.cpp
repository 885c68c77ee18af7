// SPDX-License-Identifier: MIT
#include "xferdb/store/open_handles.h"

#include <atomic>
#include <mutex>

#include "xferdb/core/call_frame.h"
#include "xferdb/platform/platform.h"
#include "xferdb/store/database.h"
#include "xferdb/store/record_store.h"

namespace odb {
namespace {

std::mutex g_lock;
odb_database* g_first = nullptr;  // guarded by g_lock
// Set while a thread changes the links: a flush that runs after ExitProcess
// ended that thread midway must not follow them.
std::atomic<bool> g_changing{false};
// The last process that entered a handle. A fork child that opened none finds
// its parent's here, and neither flushes nor waits for the lock, which a
// thread of the parent may have held at the fork.
std::atomic<uint64_t> g_entering_process{0};
std::atomic<bool> g_exit_flush_ran{false};

// Marks the links as being changed for as long as it lives. The fences keep
// the compiler from moving the stores of the links out of the marked span.
class changing_links {
 public:
  changing_links() {
    g_changing.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~changing_links() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_changing.store(false, std::memory_order_relaxed);
  }
  changing_links(const changing_links&) = delete;
  changing_links& operator=(const changing_links&) = delete;
};

bool is_entered(const odb_database* database) {
  return g_first == database || database->open_link.previous != nullptr;
}

void write_back(odb_database* database, uint64_t process) {
  if (database->open_link.process != process) return;
  if (!database->stream.is_open() || database->read_only || database->stream.lost_writes()) return;
  // A failure cannot be reported to anyone now; the file is left whole.
  odb_guarded([&] { odb_flush_whole_operations(database); });
}

void write_back_all(uint64_t process) {
  for (odb_database* d = g_first; d != nullptr; d = d->open_link.next) write_back(d, process);
}

// The C runtime calls this once the program's own exit handlers have run: at
// exit() or a return from main, and when the shared library is unloaded
// (dlclose). In the Windows DLL the process detach of DllMain, which comes
// before it, has done the work already.
[[gnu::destructor]] void flush_when_the_runtime_ends() { odb_flush_open_handles_at_exit(false); }

}  // namespace

void odb_register_open(odb_database* database) {
  const uint64_t process = odb_platform_process_id();
  std::lock_guard<std::mutex> hold(g_lock);
  {
    changing_links changing;
    database->open_link = odb_open_link{nullptr, g_first, process};
    if (g_first != nullptr) g_first->open_link.previous = database;
    g_first = database;
  }
  g_entering_process.store(process, std::memory_order_relaxed);
}

void odb_unregister_open(odb_database* database) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!is_entered(database)) return;
  changing_links changing;
  odb_open_link& link = database->open_link;
  if (link.previous != nullptr) {
    link.previous->open_link.next = link.next;
  } else {
    g_first = link.next;
  }
  if (link.next != nullptr) link.next->open_link.previous = link.previous;
  link.previous = nullptr;
  link.next = nullptr;
}

void odb_flush_open_handles_at_exit(bool other_threads_stopped) {
  const uint64_t process = odb_platform_process_id();
  if (g_entering_process.load(std::memory_order_relaxed) != process) return;
  if (g_exit_flush_ran.exchange(true)) return;
  if (other_threads_stopped) {
    // No other thread runs any more; one that was ended while changing the
    // links may have left them half changed.
    if (!g_changing.load(std::memory_order_relaxed)) write_back_all(process);
    return;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  write_back_all(process);
}

}  // namespace odb
