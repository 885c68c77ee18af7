// SPDX-License-Identifier: MIT
/*
 * xferdb.hpp: the C++ interface of xferdb, over the fourteen functions of
 * xferdb.h and nothing else.
 *
 * Header-only: it calls the exported C functions alone, so it works over the
 * shared library and over the DLL, and it needs C++17 (C++20 adds the
 * std::span overloads). Link the program against xferdb as for C
 * (find_package(xferdb) and xferdb::xferdb, or pkg-config's xferdb).
 *
 *   #include <xferdb/xferdb.hpp>
 *
 *   xferdb::database db = xferdb::database::create("people.xdb");
 *   xferdb::object person = db.new_object(2);        // the library picks the id
 *   person.set(10, "Alice");                          // attribute 10
 *   std::optional<std::string> name = person.get_string(10);
 *   for (xferdb::attribute_info a : person.attributes()) { ... a.id, a.size }
 *   for (std::uint32_t id : db.objects(2)) { ... }
 *   db.close();                                       // reports a failed close
 *
 * Ownership
 * ---------
 * - xferdb::database owns one open database handle and xferdb::object owns
 *   one object context. Both are move-only: a moved-from value, like a
 *   default-constructed or closed one, is closed. The destructor closes and
 *   never throws (a failure there is not seen); close() closes and throws
 *   xferdb::error when the C close fails, and does nothing on a closed value.
 * - A database knows its open objects. Closing it, destroying it, assigning
 *   to it or its destructor first closes every object still open on it (the
 *   C library requires that order; a C context used after its database was
 *   closed would point into freed memory). Such an object is closed from then
 *   on: is_open() is false, type() and id() keep their values, its own close()
 *   and destructor do nothing, and every other call throws xferdb::error with
 *   ODB_E_BAD_OBJECT, the code the library gives for no context. An object
 *   may thus outlive its database safely, in any order of destruction.
 * - Walks (objects(), attributes()) are ranges for range-for. An iterator
 *   points into its range, so it must not outlive the range (range-for keeps
 *   the range alive). A walk over the objects shares its database's state: it
 *   follows the database through moves, and when the database is closed,
 *   destroyed or gone before the walk's next step, that step throws
 *   ODB_E_BAD_HANDLE. An attribute walk has an object context of its own,
 *   closed with its database like any object's: its next step then throws
 *   ODB_E_BAD_OBJECT.
 *
 * Errors
 * ------
 * - Absence is an answer, not an exception: a missing object is an empty
 *   std::optional (database::find) or false (database::contains, remove), a
 *   missing attribute an empty std::optional (object::size, read, get,
 *   get_string) or false (object::contains, the get(id, buffer) overloads).
 * - Every other failure throws xferdb::error, derived from std::runtime_error:
 *   code() is the C function's result code (ODB_E_...), name() that code's
 *   name ("ODB_E_WRITE"), function() the C function that returned it
 *   ("ODB_obj_set_attribute"), and what() says all three:
 *   "ODB_obj_set_attribute: ODB_E_WRITE (0xDB000016)". A call that the
 *   wrapper refuses itself (a value of more than 0xFFFFFFFF bytes, a null
 *   value pointer with a non-zero size) throws ODB_E_BAD_PARAMETER naming the
 *   C function it would have called. What the C functions document about what
 *   a failure leaves (xferdb.h) holds unchanged.
 * - The wrapper's own allocations (a std::vector or std::string read into, a
 *   copy of a bare file name, the liveness state of a database) throw
 *   std::bad_alloc as the standard library does. Nothing else is thrown.
 * - xferdb::result_name(code) names any result code, also without an error.
 *
 * Values
 * ------
 * Attribute values are bytes. Writes take a std::string_view, a
 * std::span<const std::byte> (C++20) or a pointer and a size, and pass the
 * caller's bytes straight to the library. Reads go into the caller's buffer
 * (read: a pointer and a capacity, or a std::span<std::byte>), into a
 * caller's std::vector<std::byte> or std::string whose storage is reused
 * (get(id, buffer)), or into a new one (get, get_string); size() asks for the
 * size alone. An empty value (size 0) is a value: it is present, and erase()
 * deletes it.
 *
 * Paths
 * -----
 * The open functions take a path as const char * or std::string (8-bit, in
 * the system's code page: UTF-8 on Linux, the ANSI code page on Windows), as
 * const odb_wchar * or std::basic_string<odb_wchar> (UTF-16, ODB_init_w), or
 * as a std::filesystem::path (its native text: UTF-16 on Windows). A relative
 * path is taken from the current folder, as std::fopen takes it: a bare file
 * name is given to the library as "./name" (the C functions alone place a
 * bare name beside the running program).
 *
 * Threads: a database, its objects and its walks form one unit that one
 * thread at a time may use, as the C handle and its contexts do; different
 * databases are independent.
 *
 * The C functions behind the members
 * ----------------------------------
 *   ODB_init, ODB_init_w    database::create, open, open_read_only;
 *                           api_level() (ODB_INIT_QUERY)
 *   ODB_close               database::close, the destructor, move assignment
 *   ODB_destroy             database::destroy (then ODB_close)
 *   ODB_obj_new             database::new_object
 *   ODB_obj_import          database::import_object
 *   ODB_obj_create_ctx      database::find, contains, remove; object::attributes
 *   ODB_obj_close_ctx       object::close, its destructor and move assignment;
 *                           every close of its database
 *   ODB_obj_remove          object::remove, database::remove
 *   ODB_obj_get_attribute   object::size, contains, read, get, get_string
 *   ODB_obj_set_attribute   object::set, erase
 *   ODB_obj_enum            database::objects (its walk)
 *   ODB_obj_attribute_enum  object::attributes (its walk)
 *   ODB_obj_change_mode     none: it does nothing
 */
#ifndef XFERDB_XFERDB_HPP_
#define XFERDB_XFERDB_HPP_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if __has_include(<version>)
#include <version>
#endif
#ifdef __cpp_lib_span
#include <span>
#endif

// The C header installed beside this one (named relative to this file, so
// that it is always the same release's).
#include "xferdb.h"

namespace xferdb {

// ---------------------------------------------------------------------------
// Result codes and errors

// One result code and the name of its macro.
struct result_name_entry {
  std::uint32_t code;
  const char* name;  // "ODB_E_WRITE"
};

// Every result code of xferdb.h, in its order.
inline constexpr result_name_entry result_names[] = {
    {ODB_OK, "ODB_OK"},
    {ODB_E_NO_MORE, "ODB_E_NO_MORE"},
    {ODB_E_OPEN_FAILED, "ODB_E_OPEN_FAILED"},
    {ODB_E_BAD_OBJECT, "ODB_E_BAD_OBJECT"},
    {ODB_E_BAD_FORMAT, "ODB_E_BAD_FORMAT"},
    {ODB_E_CREATE_FAILED, "ODB_E_CREATE_FAILED"},
    {ODB_E_BAD_HANDLE, "ODB_E_BAD_HANDLE"},
    {ODB_E_READ, "ODB_E_READ"},
    {ODB_E_WRITE, "ODB_E_WRITE"},
    {ODB_E_BAD_RECORD, "ODB_E_BAD_RECORD"},
    {ODB_E_OBJECT_EXISTS, "ODB_E_OBJECT_EXISTS"},
    {ODB_E_OBJECT_NOT_FOUND, "ODB_E_OBJECT_NOT_FOUND"},
    {ODB_E_ATTRIBUTE_NOT_FOUND, "ODB_E_ATTRIBUTE_NOT_FOUND"},
    {ODB_E_BAD_PARAMETER, "ODB_E_BAD_PARAMETER"},
    {ODB_E_NO_MEMORY, "ODB_E_NO_MEMORY"},
};

// The name of a result code ("ODB_E_WRITE"), or null for a value that is
// none of them.
constexpr const char* result_name(std::uint32_t code) noexcept {
  for (const result_name_entry& entry : result_names) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

// A failed call: the result code, its name and the C function that returned
// it. The one exception type of this interface.
class error : public std::runtime_error {
 public:
  // function: the C function's name, a string that lives as long as the
  // program (a literal).
  error(std::uint32_t code, const char* function)
      : std::runtime_error(describe(code, function)), code_(code), function_(function) {}

  // The result code, an ODB_E_ value of xferdb.h.
  std::uint32_t code() const noexcept { return code_; }
  // Its name, "ODB_E_WRITE"; "unknown result code" for a value that is no code.
  const char* name() const noexcept {
    const char* known = result_name(code_);
    return known != nullptr ? known : "unknown result code";
  }
  // The C function that failed, "ODB_obj_set_attribute".
  const char* function() const noexcept { return function_; }

 private:
  // "ODB_obj_set_attribute: ODB_E_WRITE (0xDB000016)".
  static std::string describe(std::uint32_t code, const char* function) {
    const char* known = result_name(code);
    std::string text = function;
    text += ": ";
    text += known != nullptr ? known : "unknown result code";
    text += " (0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
      text += "0123456789ABCDEF"[(code >> shift) & 0xFu];
    }
    text += ')';
    return text;
  }

  std::uint32_t code_;
  const char* function_;
};

namespace detail {

[[noreturn]] inline void raise(std::uint32_t code, const char* function) {
  throw error(code, function);
}

inline void check(std::uint32_t code, const char* function) {
  if (code != ODB_OK) raise(code, function);
}

// Whether a size fits the 32-bit sizes of the C interface (always, where
// size_t has 32 bits: written as a shift, which no compiler warns about there).
inline bool fits_u32(std::size_t n) noexcept { return (static_cast<std::uint64_t>(n) >> 32) == 0; }

// A capacity as the C interface takes it: at most 0xFFFFFFFF.
inline std::uint32_t clamp_u32(std::size_t n) noexcept {
  return fits_u32(n) ? static_cast<std::uint32_t>(n) : 0xFFFFFFFFu;
}

// The data pointer of an empty value: the C interface reads a null one as a
// deletion.
inline constexpr unsigned char empty_value[1] = {0};

// Whether a path is a bare file name: no folder, no drive.
template <class Char>
bool is_bare_name(const Char* path) noexcept {
  if (path[0] != Char(0) && path[1] == Char(':')) return false;
  for (; *path != Char(0); ++path) {
    if (*path == Char('/') || *path == Char('\\')) return false;
  }
  return true;
}

template <class Char>
std::basic_string<Char> in_current_folder(const Char* name) {
  std::basic_string<Char> path;
  path += Char('.');
  path += Char('/');
  path += name;
  return path;
}

class database_state;

}  // namespace detail

#ifdef ODB_INIT_NO_SYNC
// The flag bit that skips the sync of the file at close (see xferdb.h).
inline constexpr std::uint32_t no_sync = ODB_INIT_NO_SYNC;
#endif

// The interface level of the loaded library (ODB_API_LEVEL of its header).
inline std::int32_t api_level() {
  std::int32_t level = 0;
  detail::check(ODB_init(ODB_INIT_QUERY, nullptr, &level, nullptr, 0), "ODB_init");
  return level;
}

// The path argument of the open functions: a view of the caller's text, which
// must stay alive for the call (a temporary does).
class path_ref {
 public:
  path_ref(const char* path) noexcept : narrow_(path) {}
  path_ref(const std::string& path) noexcept : narrow_(path.c_str()) {}
  path_ref(const odb_wchar* path) noexcept : wide_(path), is_wide_(true) {}
  path_ref(const std::basic_string<odb_wchar>& path) noexcept
      : wide_(path.c_str()), is_wide_(true) {}
  path_ref(const std::filesystem::path& path) noexcept { take(path.c_str()); }

 private:
  friend class database;

  void take(const char* path) noexcept { narrow_ = path; }
  void take(const odb_wchar* path) noexcept {
    wide_ = path;
    is_wide_ = true;
  }

  // ODB_init or ODB_init_w with the path, a bare name made relative to the
  // current folder; *function names the one called.
  std::uint32_t init(std::uint32_t flags, odb_database** handle, const char** function) const {
    std::int32_t level = 0;
    if (!is_wide_) {
      *function = "ODB_init";
      if (narrow_ == nullptr || !detail::is_bare_name(narrow_)) {
        return ODB_init(flags, narrow_, &level, handle, 0);
      }
      return ODB_init(flags, detail::in_current_folder(narrow_).c_str(), &level, handle, 0);
    }
    *function = "ODB_init_w";
    if (wide_ == nullptr || !detail::is_bare_name(wide_)) {
      return ODB_init_w(flags, wide_, &level, handle, 0);
    }
    return ODB_init_w(flags, detail::in_current_folder(wide_).c_str(), &level, handle, 0);
  }

  const char* narrow_ = nullptr;
  const odb_wchar* wide_ = nullptr;
  bool is_wide_ = false;
};

class database;
class object;
class object_range;
class attribute_range;

// One attribute as the attribute walk lists it.
struct attribute_info {
  std::uint32_t id;
  std::uint32_t size;  // of its value, in bytes

  friend bool operator==(const attribute_info& a, const attribute_info& b) noexcept {
    return a.id == b.id && a.size == b.size;
  }
  friend bool operator!=(const attribute_info& a, const attribute_info& b) noexcept {
    return !(a == b);
  }
};

namespace detail {

// The iterator of a walk: a position in its range, which makes the calls.
// Two iterators are equal when both are at the end or neither is.
template <class Range>
class walk_iterator {
 public:
  using iterator_concept = std::input_iterator_tag;
  using iterator_category = std::input_iterator_tag;
  using value_type = typename Range::value_type;
  using difference_type = std::ptrdiff_t;
  using pointer = const value_type*;
  using reference = const value_type&;

  // What i++ gives: the item before the step.
  class postfix {
   public:
    explicit postfix(const value_type& value) : value_(value) {}
    const value_type& operator*() const noexcept { return value_; }

   private:
    value_type value_;
  };

  walk_iterator() noexcept = default;

  reference operator*() const noexcept { return range_->current_; }
  pointer operator->() const noexcept { return &range_->current_; }
  // The next item; throws xferdb::error when the walk's call fails.
  walk_iterator& operator++() {
    range_->step();
    return *this;
  }
  postfix operator++(int) {
    postfix before(range_->current_);
    range_->step();
    return before;
  }

  friend bool operator==(const walk_iterator& a, const walk_iterator& b) noexcept {
    return a.at_end() == b.at_end();
  }
  friend bool operator!=(const walk_iterator& a, const walk_iterator& b) noexcept {
    return !(a == b);
  }

 private:
  friend Range;
  explicit walk_iterator(Range* range) noexcept : range_(range) {}
  bool at_end() const noexcept { return range_ == nullptr || range_->done_; }

  Range* range_ = nullptr;
};

// What both walks share: the item listed last, whether the walk has begun and
// whether it has ended. Derived::advance() makes the walk's next call.
template <class Derived, class Value>
class walk_range {
 public:
  using value_type = Value;
  using iterator = walk_iterator<walk_range>;

  // The first item; the walk goes on from where it is when called again.
  iterator begin() {
    if (!started_) {
      started_ = true;
      step();
    }
    return iterator(this);
  }
  iterator end() noexcept { return iterator(); }

 protected:
  walk_range() noexcept = default;

  Value current_{};
  bool started_ = false;
  bool done_ = false;

 private:
  friend iterator;
  void step() { static_cast<Derived*>(this)->advance(); }
};

// What a database and the walks over its objects share: the handle, null once
// the database is closed, and the list of its open objects, which it closes
// before its handle.
class database_state {
 public:
  odb_database* handle = nullptr;
  bool read_only = false;
  object* open_objects = nullptr;  // head of a list linked through the objects
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Objects

// An object context: one object of one open database (or, with object id 0,
// every object of a type), through which its attributes are read, written,
// deleted and walked. Made by database::new_object, import_object and find.
class object {
 public:
  // A closed object.
  object() noexcept = default;
  object(object&& other) noexcept { take(other); }
  object& operator=(object&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  object(const object&) = delete;
  object& operator=(const object&) = delete;
  // Closes the context; never throws.
  ~object() { release(); }

  // Whether the object holds a context: false once closed, moved from, or
  // closed with its database.
  bool is_open() const noexcept { return context_ != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }

  // The object's type and id, as it was made or found (0 for a moved-from or
  // default-constructed object). An id of 0 stands for every object of the
  // type: reads, the attribute walk and remove() reach all of them.
  std::uint32_t type() const noexcept { return type_; }
  std::uint32_t id() const noexcept { return id_; }

  // Releases the context (ODB_obj_close_ctx); does nothing on a closed
  // object. The object is closed afterwards also when it throws.
  void close() {
    if (context_ == nullptr) return;
    odb_object_ctx* context = context_;
    unlink();
    detail::check(ODB_obj_close_ctx(context), "ODB_obj_close_ctx");
  }

  // Deletes the object's own record and all its attributes (ODB_obj_remove;
  // with id 0, every object of the type). The object stays open, with nothing
  // left to read, until it is closed; set and erase through it throw
  // ODB_E_OBJECT_NOT_FOUND until an object of its type and id is made again.
  // Removing nothing is no failure.
  void remove() { detail::check(ODB_obj_remove(context_), "ODB_obj_remove"); }

  // The size of an attribute's value, or nothing when the object has no such
  // attribute. Attribute id 0 answers for the object's first record in walk
  // order, ODB_ATTR_OBJECT for its own record (size 0), as in C.
  std::optional<std::uint32_t> size(std::uint32_t attribute) const {
    std::uint32_t value_size = 0;
    const std::uint32_t code =
        ODB_obj_get_attribute(context_, attribute, 0, nullptr, &value_size);
    if (code == ODB_E_ATTRIBUTE_NOT_FOUND) return std::nullopt;
    detail::check(code, "ODB_obj_get_attribute");
    return value_size;
  }

  // Whether the object has the attribute.
  bool contains(std::uint32_t attribute) const { return size(attribute).has_value(); }

  // Reads an attribute's value into the caller's buffer: min(capacity, size)
  // bytes, the rest of the buffer untouched. Returns the value's full size
  // (more than capacity when it was cut), or nothing when the attribute is
  // missing. A null buffer asks for the size alone.
  std::optional<std::uint32_t> read(std::uint32_t attribute, void* buffer,
                                    std::size_t capacity) const {
    std::uint32_t value_size = detail::clamp_u32(capacity);
    const std::uint32_t code = ODB_obj_get_attribute(context_, attribute, 0, buffer, &value_size);
    if (code == ODB_E_ATTRIBUTE_NOT_FOUND) return std::nullopt;
    detail::check(code, "ODB_obj_get_attribute");
    return value_size;
  }
#ifdef __cpp_lib_span
  std::optional<std::uint32_t> read(std::uint32_t attribute, std::span<std::byte> buffer) const {
    return read(attribute, buffer.data(), buffer.size());
  }
#endif

  // Reads a whole value into out, whose storage is reused: one call when
  // out.size() already holds the value, else one more once the size is
  // known. Returns false, with out emptied, when the attribute is missing.
  bool get(std::uint32_t attribute, std::vector<std::byte>& out) const {
    return read_whole(attribute, out);
  }
  bool get(std::uint32_t attribute, std::string& out) const { return read_whole(attribute, out); }

  // A whole value in a new buffer, or nothing when the attribute is missing.
  std::optional<std::vector<std::byte>> get(std::uint32_t attribute) const {
    std::optional<std::vector<std::byte>> value(std::in_place);
    if (!read_whole(attribute, *value)) value.reset();
    return value;
  }
  std::optional<std::string> get_string(std::uint32_t attribute) const {
    std::optional<std::string> value(std::in_place);
    if (!read_whole(attribute, *value)) value.reset();
    return value;
  }

  // Creates, overwrites or resizes an attribute (ODB_obj_set_attribute):
  // size bytes at data, any attribute id but 0 and ODB_ATTR_OBJECT. A value of
  // size 0 is stored as an empty value (data may then be null).
  void set(std::uint32_t attribute, const void* data, std::size_t length) {
    if (context_ != nullptr &&
        (!detail::fits_u32(length) || (data == nullptr && length != 0))) {
      detail::raise(ODB_E_BAD_PARAMETER, "ODB_obj_set_attribute");
    }
    if (data == nullptr) data = detail::empty_value;
    detail::check(ODB_obj_set_attribute(context_, attribute, 0, data,
                                        static_cast<std::uint32_t>(length)),
                  "ODB_obj_set_attribute");
  }
  void set(std::uint32_t attribute, std::string_view value) {
    set(attribute, value.data(), value.size());
  }
#ifdef __cpp_lib_span
  void set(std::uint32_t attribute, std::span<const std::byte> value) {
    set(attribute, value.data(), value.size());
  }
#endif

  // Deletes an attribute; deleting a missing one is no failure.
  void erase(std::uint32_t attribute) {
    detail::check(ODB_obj_set_attribute(context_, attribute, 0, nullptr, 0),
                  "ODB_obj_set_attribute");
  }

  // A walk over the object's attributes (id and size), newest record first,
  // the object's own record left out; its own record's absence (the object
  // was removed) gives an empty walk. Each call starts a walk of its own, on
  // an object context of its own, so that walks nest and a walk left early
  // leaves nothing behind. The walk sees changes as the C walk does: a
  // record appended after it began is not listed, one written into a free
  // slot it has not passed is, a deleted one is skipped (the attribute just
  // listed may be deleted and the walk go on), and an attribute resized
  // during the walk may be listed twice or not at all.
  attribute_range attributes() const;

  // The C context, for calls this interface does not make; null when closed.
  // It stays owned by this object: do not close it, and do not walk its
  // attributes while a walk of this interface is under way.
  odb_object_ctx* native_handle() const noexcept { return context_; }

 private:
  friend class database;
  friend class attribute_range;

  object(detail::database_state* owner, odb_object_ctx* context, std::uint32_t type,
         std::uint32_t id) noexcept
      : context_(context), owner_(owner), type_(type), id_(id) {
    next_ = owner_->open_objects;
    if (next_ != nullptr) next_->prev_ = this;
    owner_->open_objects = this;
  }

  // Takes other's context and place in its database's list.
  void take(object& other) noexcept {
    context_ = other.context_;
    owner_ = other.owner_;
    prev_ = other.prev_;
    next_ = other.next_;
    type_ = other.type_;
    id_ = other.id_;
    if (context_ != nullptr) {
      (prev_ != nullptr ? prev_->next_ : owner_->open_objects) = this;
      if (next_ != nullptr) next_->prev_ = this;
    }
    other.context_ = nullptr;
    other.owner_ = nullptr;
    other.prev_ = other.next_ = nullptr;
    other.type_ = other.id_ = 0;
  }

  // Leaves the database's list; the object is closed afterwards (the caller
  // releases the context).
  void unlink() noexcept {
    (prev_ != nullptr ? prev_->next_ : owner_->open_objects) = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    owner_ = nullptr;
    context_ = nullptr;
  }

  void release() noexcept {
    if (context_ == nullptr) return;
    odb_object_ctx* context = context_;
    unlink();
    ODB_obj_close_ctx(context);
  }

  // Its database closes it: the context is released by the caller.
  void detach() noexcept {
    context_ = nullptr;
    owner_ = nullptr;
    prev_ = next_ = nullptr;
  }

  template <class Buffer>
  bool read_whole(std::uint32_t attribute, Buffer& out) const {
    for (;;) {
      const std::uint32_t capacity = detail::clamp_u32(out.size());
      std::uint32_t value_size = capacity;
      const std::uint32_t code =
          ODB_obj_get_attribute(context_, attribute, 0, out.data(), &value_size);
      if (code != ODB_OK) {
        out.clear();
        if (code == ODB_E_ATTRIBUTE_NOT_FOUND) return false;
        detail::raise(code, "ODB_obj_get_attribute");
      }
      out.resize(value_size);
      if (value_size <= capacity) return true;
    }
  }

  odb_object_ctx* context_ = nullptr;
  detail::database_state* owner_ = nullptr;  // non-null while open
  object* prev_ = nullptr;                   // the list of owner_'s open objects
  object* next_ = nullptr;
  std::uint32_t type_ = 0;
  std::uint32_t id_ = 0;
};

// The walk of object::attributes(): a range of attribute_info, made once.
class attribute_range : public detail::walk_range<attribute_range, attribute_info> {
 public:
  attribute_range(attribute_range&&) noexcept = default;
  attribute_range& operator=(attribute_range&&) noexcept = default;

 private:
  friend class object;
  friend class detail::walk_range<attribute_range, attribute_info>;

  attribute_range() noexcept = default;

  void advance() {
    if (done_) return;
    const std::uint32_t code =
        ODB_obj_attribute_enum(walker_.context_, &current_.id, &current_.size);
    if (code == ODB_OK) return;
    done_ = true;
    walker_.release();
    if (code != ODB_E_NO_MORE) detail::raise(code, "ODB_obj_attribute_enum");
  }

  object walker_;  // the walk's own context
};

inline attribute_range object::attributes() const {
  attribute_range walk;
  if (context_ == nullptr) {
    // What the library answers for no context.
    std::uint32_t attribute = 0;
    std::uint32_t value_size = 0;
    detail::raise(ODB_obj_attribute_enum(nullptr, &attribute, &value_size), "ODB_obj_attribute_enum");
  }
  odb_object_ctx* context = nullptr;
  const std::uint32_t code = ODB_obj_create_ctx(owner_->handle, type_, id_, 0, &context);
  if (code == ODB_E_OBJECT_NOT_FOUND) {
    walk.started_ = walk.done_ = true;
    return walk;
  }
  detail::check(code, "ODB_obj_create_ctx");
  walk.walker_ = object(owner_, context, type_, id_);
  return walk;
}

// The walk of database::objects(): a range of object ids, made once.
class object_range : public detail::walk_range<object_range, std::uint32_t> {
 public:
  object_range(object_range&&) noexcept = default;
  object_range& operator=(object_range&&) noexcept = default;

 private:
  friend class database;
  friend class detail::walk_range<object_range, std::uint32_t>;

  object_range(std::shared_ptr<detail::database_state> state, std::uint32_t type) noexcept
      : state_(std::move(state)), type_(type) {}

  void advance() {
    if (done_) return;
    odb_database* handle = state_ != nullptr ? state_->handle : nullptr;
    const std::uint32_t code = ODB_obj_enum(handle, &cursor_, type_, &current_);
    if (code == ODB_OK) return;
    done_ = true;
    state_.reset();
    if (code != ODB_E_NO_MORE) detail::raise(code, "ODB_obj_enum");
  }

  std::shared_ptr<detail::database_state> state_;
  void* cursor_ = nullptr;  // the C walk's position
  std::uint32_t type_ = 0;
};

// ---------------------------------------------------------------------------
// Databases

// An open database file. Made by create, open and open_read_only.
class database {
 public:
  // A closed database.
  database() noexcept = default;
  database(database&& other) noexcept = default;
  // Closes this database first (its objects with it), as the destructor does.
  database& operator=(database&& other) noexcept {
    if (this != &other) {
      end();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  database(const database&) = delete;
  database& operator=(const database&) = delete;
  // Closes the database's open objects and the database; never throws.
  ~database() { end(); }

  // Creates a new, empty database file and opens it; an existing file there
  // is emptied (ODB_init with ODB_INIT_CREATE). flags adds other bits of
  // ODB_init (ODB_INIT_NO_SYNC); the bits of the mode (ODB_INIT_CREATE,
  // ODB_INIT_READ_ONLY, ODB_INIT_QUERY) are the function's own.
  static database create(path_ref path, std::uint32_t flags = 0) {
    return init(path, (flags & ~mode_bits) | ODB_INIT_CREATE, false);
  }
  // Opens an existing database file for reading and writing.
  static database open(path_ref path, std::uint32_t flags = 0) {
    return init(path, flags & ~mode_bits, false);
  }
  // Opens an existing database file for reading only: every write throws
  // ODB_E_WRITE and the file is not changed.
  static database open_read_only(path_ref path, std::uint32_t flags = 0) {
    return init(path, (flags & ~mode_bits) | ODB_INIT_READ_ONLY, true);
  }

  bool is_open() const noexcept { return state_ != nullptr && state_->handle != nullptr; }
  explicit operator bool() const noexcept { return is_open(); }
  // Whether it was opened with open_read_only.
  bool is_read_only() const noexcept { return state_ != nullptr && state_->read_only; }

  // Closes the open objects of the database, then the file (ODB_close).
  // Throws ODB_E_WRITE when buffered writes could not reach the file; the
  // database is closed all the same. Does nothing on a closed database.
  void close() {
    if (!is_open()) return;
    odb_database* handle = state_->handle;
    close_objects();
    state_->handle = nullptr;
    state_.reset();
    detail::check(ODB_close(handle), "ODB_close");
  }

  // Closes the open objects, then closes the file and deletes it
  // (ODB_destroy, then ODB_close). Throws ODB_E_WRITE (from ODB_destroy) when
  // the file is still there; the database is closed all the same. On a
  // closed database it throws ODB_E_BAD_HANDLE.
  void destroy() {
    if (!is_open()) detail::raise(ODB_destroy(nullptr), "ODB_destroy");
    odb_database* handle = state_->handle;
    close_objects();
    state_->handle = nullptr;
    state_.reset();
    const std::uint32_t destroyed = ODB_destroy(handle);
    const std::uint32_t closed = ODB_close(handle);
    detail::check(destroyed, "ODB_destroy");
    detail::check(closed, "ODB_close");
  }

  // Creates an object of the type with a fresh id (one more than the greatest
  // id of the type; see ODB_obj_new) and returns it open; id() tells the id.
  object new_object(std::uint32_t type) {
    std::uint32_t id = 0;
    odb_object_ctx* context = nullptr;
    detail::check(ODB_obj_new(handle(), type, &id, &context), "ODB_obj_new");
    return object(state_.get(), context, type, id);
  }

  // Creates an object with the caller's id (any id, 0 and 0xFFFFFFFF
  // included) and returns it open. Throws ODB_E_OBJECT_EXISTS when it exists
  // (for id 0: when the type has any object).
  object import_object(std::uint32_t type, std::uint32_t id) {
    odb_object_ctx* context = nullptr;
    detail::check(ODB_obj_import(handle(), type, id, &context), "ODB_obj_import");
    return object(state_.get(), context, type, id);
  }

  // Opens an existing object, or gives nothing when there is none. With id 0
  // the object stands for every object of the type, found when the type has
  // any.
  std::optional<object> find(std::uint32_t type, std::uint32_t id) const {
    odb_object_ctx* context = nullptr;
    const std::uint32_t code = ODB_obj_create_ctx(handle(), type, id, 0, &context);
    if (code == ODB_E_OBJECT_NOT_FOUND) return std::nullopt;
    detail::check(code, "ODB_obj_create_ctx");
    return object(state_.get(), context, type, id);
  }

  // Whether the object exists (id 0: whether the type has any object).
  bool contains(std::uint32_t type, std::uint32_t id) const {
    odb_object_ctx* context = nullptr;
    const std::uint32_t code = ODB_obj_create_ctx(handle(), type, id, 0, &context);
    if (code == ODB_E_OBJECT_NOT_FOUND) return false;
    detail::check(code, "ODB_obj_create_ctx");
    ODB_obj_close_ctx(context);
    return true;
  }

  // Deletes an object with all its attributes (id 0: every object of the
  // type); false when there is none.
  bool remove(std::uint32_t type, std::uint32_t id) {
    std::optional<object> found = find(type, id);
    if (!found) return false;
    found->remove();
    found->close();
    return true;
  }

  // A walk over the ids of the objects of a type, in the library's walk order:
  // newest appended first, and after an open the reverse of their order in the
  // file. An object appended after the walk began is not listed; one written
  // into a free slot is listed at the slot's place if the walk has not passed
  // it; a removed one is skipped (the object just listed may be removed and
  // the walk go on). Each call starts a walk of its own.
  object_range objects(std::uint32_t type) const { return object_range(state_, type); }

  // The C handle, for calls this interface does not make; null when closed.
  // It stays owned by this database: do not close or destroy it.
  odb_database* native_handle() const noexcept { return handle(); }

 private:
  static constexpr std::uint32_t mode_bits = ODB_INIT_CREATE | ODB_INIT_QUERY | ODB_INIT_READ_ONLY;

  static database init(path_ref path, std::uint32_t flags, bool read_only) {
    // Made before the handle, so that its allocation failing leaves nothing open.
    auto state = std::make_shared<detail::database_state>();
    odb_database* handle = nullptr;
    const char* function = "ODB_init";
    const std::uint32_t code = path.init(flags, &handle, &function);
    detail::check(code, function);
    state->handle = handle;
    state->read_only = read_only;
    database opened;
    opened.state_ = std::move(state);
    return opened;
  }

  odb_database* handle() const noexcept { return state_ != nullptr ? state_->handle : nullptr; }

  // Releases the context of every open object and closes those objects.
  void close_objects() noexcept {
    object* open = state_->open_objects;
    state_->open_objects = nullptr;
    while (open != nullptr) {
      object* next = open->next_;
      odb_object_ctx* context = open->context_;
      open->detach();
      ODB_obj_close_ctx(context);
      open = next;
    }
  }

  // The destructor's close: every failure ignored.
  void end() noexcept {
    if (!is_open()) {
      state_.reset();
      return;
    }
    odb_database* handle = state_->handle;
    close_objects();
    state_->handle = nullptr;
    state_.reset();
    ODB_close(handle);
  }

  std::shared_ptr<detail::database_state> state_;
};

}  // namespace xferdb

#endif  // XFERDB_XFERDB_HPP_
