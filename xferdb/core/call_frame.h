// SPDX-License-Identifier: MIT
// The call frame of every exported function, and how failures travel.
//
// Inside the library no function returns an error: a failed step raises its
// result code as an odb_failure, which unwinds to the exported function that
// was called. Only odb_guarded catches; it turns the code into the return
// value, so internal code reads as a straight sequence of steps. No exception
// of any kind leaves odb_guarded.
//
// Outcomes that a caller meets in the normal course of its work (the end of a
// walk, an attribute or an object that is not there) are returned by the body
// instead: a raise costs microseconds of unwinding, and a scan meets one per
// object.
#ifndef XFERDB_CORE_CALL_FRAME_H_
#define XFERDB_CORE_CALL_FRAME_H_

#include <cstdint>
#include <new>
#include <type_traits>

#include "xferdb/xferdb.h"

namespace odb {

// The one exception type raised inside the library: a result code.
struct odb_failure {
  uint32_t code;
};

[[noreturn]] inline void odb_raise(uint32_t code) { throw odb_failure{code}; }

// Runs body and returns the code it raised, or else what it returned (a body
// that returns nothing gives ODB_OK). Blocks that the body made for the
// caller are released by the body's own guards while unwinding.
template <class Body>
uint32_t odb_guarded(Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return ODB_OK;
    } else {
      return body();
    }
  } catch (const odb_failure& failure) {
    return failure.code;
  } catch (const std::bad_alloc&) {
    return ODB_E_NO_MEMORY;
  } catch (...) {
    // Nothing else is raised inside the library; the standard library can
    // only fail for want of memory.
    return ODB_E_NO_MEMORY;
  }
}

}  // namespace odb

#endif  // XFERDB_CORE_CALL_FRAME_H_
