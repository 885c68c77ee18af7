// SPDX-License-Identifier: MIT
// What a driver holds in pairs when it runs the library and the reference
// model side by side: a context of each, a walk cursor of each, the mapping
// that keeps the library's cursor values and the model's positions one to
// one, and the comparison of the two files. The differential test and the
// sequence fuzzer both drive the model through these.
//
// Header-only, and free of any test framework: a driver reports what these
// return in its own way (a test failure, an abort).
#ifndef XFERDB_TESTS_MODEL_LIBRARY_PAIRS_H_
#define XFERDB_TESTS_MODEL_LIBRARY_PAIRS_H_

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "model/reference_model.h"
#include "xferdb/xferdb.h"

namespace odb_model {

struct ctx_pair {
  odb_object_ctx* lib;
  ctx_ref model;
};

struct walk_pair {
  void* lib = nullptr;
  cursor model = kNoCursor;
};

// The cursor values the library gave out for one handle and the model
// positions they stand for. A cursor is opaque, so what can be checked is
// that the pairing stays one to one: a value met again names the position it
// named before, and a position met again has the value it had.
class cursor_pairing {
 public:
  // After a walk step: both sides hold a cursor or neither, and the pair is
  // consistent with every pair met before. Returns what is wrong, or an empty
  // string. A walk given a foreign cursor on purpose (kForeignCursor) is not
  // paired.
  std::string check(const walk_pair& w) {
    if ((w.lib == nullptr) != (w.model == kNoCursor)) {
      return std::string("the library's cursor is ") + (w.lib != nullptr ? "set" : "none") +
             ", the model's " + (w.model == kNoCursor ? "none" : "set");
    }
    if (w.lib == nullptr || w.model == kForeignCursor) return {};
    const auto a = lib_to_model_.find(w.lib);
    const auto b = model_to_lib_.find(w.model);
    if (a == lib_to_model_.end() && b == model_to_lib_.end()) {
      lib_to_model_[w.lib] = w.model;
      model_to_lib_[w.model] = w.lib;
      return {};
    }
    if (a != lib_to_model_.end() && b != model_to_lib_.end() && a->second == w.model &&
        b->second == w.lib) {
      return {};
    }
    char text[120];
    std::snprintf(text, sizeof text,
                  "the library's cursor %p is not the position of the model's entry %" PRId64,
                  w.lib, w.model);
    return text;
  }

  // The handle was closed: its cursor values name nothing from now on.
  void clear() {
    lib_to_model_.clear();
    model_to_lib_.clear();
  }

 private:
  std::map<void*, cursor> lib_to_model_;
  std::map<cursor, void*> model_to_lib_;
};

// Empty when the library's file holds the model's bytes; else both lengths
// and the first offset at which they differ.
inline std::string compare_files(const std::vector<uint8_t>& library,
                                 const std::vector<uint8_t>& model) {
  if (library == model) return {};
  std::size_t at = 0;
  while (at < library.size() && at < model.size() && library[at] == model[at]) ++at;
  char text[160];
  std::snprintf(text, sizeof text, "library %zu bytes, model %zu bytes, first difference at %zu",
                library.size(), model.size(), at);
  return text;
}

}  // namespace odb_model

#endif  // XFERDB_TESTS_MODEL_LIBRARY_PAIRS_H_
