// SPDX-License-Identifier: MIT
// The C++ header as its callers compile it: CTest compiles this file as C++17
// and as C++20 with -Wall -Wextra -pedantic -Werror and the conversion and
// shadowing warnings, with each compiler of the build (compile only). It names
// every member, so that the templates are instantiated and a declaration that
// a dialect or a compiler refuses, or one that warns, shows.
#include <xferdb/xferdb.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(!std::is_copy_constructible_v<xferdb::database>);
static_assert(!std::is_copy_assignable_v<xferdb::database>);
static_assert(std::is_nothrow_move_constructible_v<xferdb::database>);
static_assert(std::is_nothrow_move_assignable_v<xferdb::database>);
static_assert(!std::is_copy_constructible_v<xferdb::object>);
static_assert(std::is_nothrow_move_constructible_v<xferdb::object>);
static_assert(std::is_nothrow_move_assignable_v<xferdb::object>);
static_assert(std::is_base_of_v<std::runtime_error, xferdb::error>);
static_assert(xferdb::result_name(ODB_E_WRITE) != nullptr);

// Never called: it only has to compile.
int use_every_member(const std::filesystem::path& where) {
  int sum = xferdb::api_level();
  std::string narrow = "a.xdb";
  std::basic_string<odb_wchar> wide(1, odb_wchar('a'));
  xferdb::database db = xferdb::database::create(narrow);
  db = xferdb::database::open(narrow.c_str(), 0);
  db = xferdb::database::open_read_only(wide);
  db = xferdb::database::open(wide.c_str());
  db = xferdb::database::create(where);
#ifdef ODB_INIT_NO_SYNC
  db = xferdb::database::create(where, xferdb::no_sync);
#endif
  sum += db.is_open() + db.is_read_only() + static_cast<bool>(db);
  xferdb::object made = db.new_object(1);
  xferdb::object imported = db.import_object(1, 7);
  std::optional<xferdb::object> found = db.find(1, 7);
  sum += db.contains(1, 7) + db.remove(1, 7);
  for (std::uint32_t id : db.objects(1)) sum += static_cast<int>(id);
  xferdb::object_range walk = db.objects(2);
  for (auto it = walk.begin(); it != walk.end(); it++) sum += static_cast<int>(*it);
  sum += db.native_handle() != nullptr;

  made.set(1, "text");
  made.set(2, std::string_view());
  made.set(3, narrow.data(), narrow.size());
  std::vector<std::byte> bytes(4);
#ifdef __cpp_lib_span
  made.set(4, std::span<const std::byte>(bytes));
  sum += static_cast<int>(made.read(4, std::span<std::byte>(bytes)).value_or(0));
#endif
  sum += static_cast<int>(made.read(4, bytes.data(), bytes.size()).value_or(0));
  sum += static_cast<int>(made.size(1).value_or(0)) + made.contains(1);
  sum += made.get(1, bytes) + made.get(1, narrow);
  sum += static_cast<int>(made.get(1).value_or(bytes).size());
  sum += static_cast<int>(made.get_string(1).value_or(narrow).size());
  made.erase(1);
  for (auto [id, size] : made.attributes()) sum += static_cast<int>(id + size);
  for (const xferdb::attribute_info& info : imported.attributes()) {
    sum += info == xferdb::attribute_info{1, 2} || info != xferdb::attribute_info{2, 1};
  }
  sum += static_cast<int>(made.type() + made.id()) + made.is_open() + static_cast<bool>(made);
  sum += made.native_handle() != nullptr;
  made.remove();
  made.close();
  xferdb::object moved = std::move(imported);
  moved = std::move(*found);
  db.close();
  db.destroy();
  try {
    throw xferdb::error(ODB_E_WRITE, "ODB_close");
  } catch (const xferdb::error& failure) {
    sum += static_cast<int>(failure.code()) + (failure.name() != nullptr) +
           (failure.function() != nullptr) + (failure.what() != nullptr);
  }
  return sum;
}
