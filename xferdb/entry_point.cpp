// SPDX-License-Identifier: MIT
// The library's entry point. Loading the library sets nothing up; its process
// detach writes what the open handles still hold (xferdb/store/open_handles.h).
#ifdef _WIN32
#include <windows.h>

#include "xferdb/store/open_handles.h"

// The process detach comes at FreeLibrary (reserved null: the other threads
// still run) and after ExitProcess has ended every other thread (reserved not
// null); in both cases before the C runtime of the DLL runs its exit handlers.
// Only system calls and the heap are used then, and both still work.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) odb::odb_flush_open_handles_at_exit(reserved != nullptr);
  return TRUE;
}
#endif
