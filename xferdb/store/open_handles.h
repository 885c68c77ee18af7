// SPDX-License-Identifier: MIT
// The process-wide list of open database handles, and the flush at process
// exit that writes what they still hold.
//
// A handle is entered once ODB_init or ODB_init_w has opened it, and taken
// out by ODB_close and ODB_destroy before they touch its stream. One lock
// guards the list; it is taken there and at exit, never by any other call.
//
// At normal process exit every handle still in the list has its pending
// bytes written as ODB_close writes them (a flush, and the torn tail cut back
// when the flush fails), once. Nothing is released and the file stays open:
// the caller still owns the handle, and a handle closed after the flush (by
// a later exit handler of the program) closes as usual. A handle opened
// read-only, one whose buffered bytes were already lost, and one opened by
// another process (a fork child inherits the list) are left as they are.
#ifndef XFERDB_STORE_OPEN_HANDLES_H_
#define XFERDB_STORE_OPEN_HANDLES_H_

#include <cstdint>

struct odb_database;

namespace odb {

// A handle's place in the list; part of the handle.
struct odb_open_link {
  odb_database* previous;
  odb_database* next;
  uint64_t process;  // the process that opened the handle
};

// Enters a handle whose stream is open. Cannot fail.
void odb_register_open(odb_database* database);
// Takes a handle out; nothing when it is not in the list.
void odb_unregister_open(odb_database* database);

// Writes the pending bytes of every handle in the list, the first time it is
// called in a process; later calls do nothing. `other_threads_stopped`: the
// system has already ended every other thread (ExitProcess), so the lock,
// which a thread may have held when it was ended, is not waited for.
void odb_flush_open_handles_at_exit(bool other_threads_stopped);

}  // namespace odb

#endif  // XFERDB_STORE_OPEN_HANDLES_H_
