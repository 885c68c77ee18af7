// SPDX-License-Identifier: MIT
// The C++ interface (xferdb/xferdb.hpp) over the shared library or the DLL:
// every member, closed and moved-from values, objects and walks that outlive
// their database, and the code, name and function of every error. Built twice,
// as C++20 and as C++17 (without the std::span overloads), and linked against
// the shipped library alone, as a user's program is.
#include <xferdb/xferdb.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __cpp_lib_ranges
#include <ranges>
#endif

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace {

namespace fs = std::filesystem;
using xferdb::attribute_info;
using xferdb::database;
using xferdb::object;

#ifdef __cpp_lib_ranges
static_assert(std::ranges::input_range<xferdb::object_range>);
static_assert(std::ranges::input_range<xferdb::attribute_range>);
static_assert(std::input_iterator<xferdb::object_range::iterator>);
#endif

// A fresh folder for one test, removed with its contents afterwards.
class scratch_folder {
 public:
  scratch_folder() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    path_ = fs::temp_directory_path() / ("xferdb-cpp-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~scratch_folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  scratch_folder(const scratch_folder&) = delete;
  scratch_folder& operator=(const scratch_folder&) = delete;
  const fs::path& path() const { return path_; }
  // The path of a file in the folder, as 8-bit text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path in UTF-16, as ODB_init_w takes it.
std::basic_string<odb_wchar> wide(const fs::path& path) {
#ifdef _WIN32
  return path.wstring();
#else
  const std::u16string text = path.u16string();
  return std::basic_string<odb_wchar>(text.begin(), text.end());
#endif
}

std::string hex8(std::uint32_t code) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int shift = 28; shift >= 0; shift -= 4) text += digits[(code >> shift) & 0xFu];
  return text;
}

// Whether call() throws xferdb::error with this code and function, whose
// name() and what() say the same.
template <class Call>
testing::AssertionResult throws_error(Call&& call, std::uint32_t code, const char* function) {
  try {
    call();
  } catch (const xferdb::error& failure) {
    const char* name = xferdb::result_name(code);
    const std::string what = std::string(function) + ": " + name + " (0x" + hex8(code) + ")";
    if (failure.code() != code || std::strcmp(failure.function(), function) != 0 ||
        std::strcmp(failure.name(), name) != 0 || failure.what() != what) {
      return testing::AssertionFailure()
             << "threw " << failure.what() << " (code 0x" << hex8(failure.code()) << ", name "
             << failure.name() << ", function " << failure.function() << "), expected " << what;
    }
    return testing::AssertionSuccess();
  } catch (const std::exception& other) {
    return testing::AssertionFailure() << "threw another exception: " << other.what();
  }
  return testing::AssertionFailure() << "threw nothing, expected " << xferdb::result_name(code)
                                     << " from " << function;
}

std::vector<std::uint32_t> ids_of(const database& db, std::uint32_t type) {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t id : db.objects(type)) ids.push_back(id);
  return ids;
}

std::vector<attribute_info> attributes_of(const object& obj) {
  std::vector<attribute_info> listed;
  for (const attribute_info& info : obj.attributes()) listed.push_back(info);
  return listed;
}

std::vector<attribute_info> infos(std::initializer_list<attribute_info> list) { return list; }

// --- Result codes and errors ------------------------------------------------

#define XFERDB_CODE(code) {code, #code}
const struct {
  std::uint32_t code;
  const char* name;
} kEveryCode[] = {
    XFERDB_CODE(ODB_OK),
    XFERDB_CODE(ODB_E_NO_MORE),
    XFERDB_CODE(ODB_E_OPEN_FAILED),
    XFERDB_CODE(ODB_E_BAD_OBJECT),
    XFERDB_CODE(ODB_E_BAD_FORMAT),
    XFERDB_CODE(ODB_E_CREATE_FAILED),
    XFERDB_CODE(ODB_E_BAD_HANDLE),
    XFERDB_CODE(ODB_E_READ),
    XFERDB_CODE(ODB_E_WRITE),
    XFERDB_CODE(ODB_E_BAD_RECORD),
    XFERDB_CODE(ODB_E_OBJECT_EXISTS),
    XFERDB_CODE(ODB_E_OBJECT_NOT_FOUND),
    XFERDB_CODE(ODB_E_ATTRIBUTE_NOT_FOUND),
    XFERDB_CODE(ODB_E_BAD_PARAMETER),
    XFERDB_CODE(ODB_E_NO_MEMORY),
};
#undef XFERDB_CODE

TEST(CppErrors, EveryCodeIsNamedAsItsMacro) {
  for (const auto& entry : kEveryCode) {
    ASSERT_NE(xferdb::result_name(entry.code), nullptr) << entry.name;
    EXPECT_STREQ(xferdb::result_name(entry.code), entry.name);
    const xferdb::error failure(entry.code, "ODB_close");
    EXPECT_EQ(failure.code(), entry.code);
    EXPECT_STREQ(failure.name(), entry.name);
    EXPECT_STREQ(failure.function(), "ODB_close");
    EXPECT_EQ(std::string(failure.what()),
              std::string("ODB_close: ") + entry.name + " (0x" + hex8(entry.code) + ")");
  }
  EXPECT_EQ(std::size(xferdb::result_names), std::size(kEveryCode));
  static_assert(xferdb::result_name(ODB_E_NO_MORE) != nullptr, "usable in constant expressions");
}

TEST(CppErrors, AnUnknownCodeHasNoName) {
  for (std::uint32_t code : {0x00000002u, 0xDB000004u, 0xE0000002u, 0xFFFFFFFFu}) {
    EXPECT_EQ(xferdb::result_name(code), nullptr) << hex8(code);
    const xferdb::error failure(code, "ODB_init");
    EXPECT_STREQ(failure.name(), "unknown result code");
    EXPECT_EQ(std::string(failure.what()), "ODB_init: unknown result code (0x" + hex8(code) + ")");
  }
}

TEST(CppErrors, TheErrorIsARuntimeError) {
  scratch_folder folder;
  try {
    database::open(folder.file("missing.xdb"));
    FAIL() << "opened a missing file";
  } catch (const std::runtime_error& failure) {
    EXPECT_NE(std::string(failure.what()).find("ODB_E_OPEN_FAILED"), std::string::npos);
  }
}

TEST(CppErrors, TheLoadedLibraryHasTheHeadersLevel) { EXPECT_EQ(xferdb::api_level(), ODB_API_LEVEL); }

// --- Opening and closing ------------------------------------------------------

TEST(CppDatabase, CreateOpenAndOpenReadOnlySayWhichTheyAre) {
  scratch_folder folder;
  const std::string path = folder.file("modes.xdb");
  {
    database db = database::create(path);
    EXPECT_TRUE(db.is_open());
    EXPECT_TRUE(static_cast<bool>(db));
    EXPECT_FALSE(db.is_read_only());
    EXPECT_NE(db.native_handle(), nullptr);
    db.import_object(2, 5).set(1, "kept");
    db.close();
    EXPECT_FALSE(db.is_open());
    EXPECT_EQ(db.native_handle(), nullptr);
  }
  {
    database db = database::open(path);
    EXPECT_FALSE(db.is_read_only());
    EXPECT_EQ(db.find(2, 5)->get_string(1), "kept");
    db.find(2, 5)->set(1, "more");
  }
  const std::string before = file_bytes(path);
  {
    database db = database::open_read_only(path);
    EXPECT_TRUE(db.is_read_only());
    std::optional<object> obj = db.find(2, 5);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->get_string(1), "more");
    EXPECT_TRUE(throws_error([&] { obj->set(1, "no"); }, ODB_E_WRITE, "ODB_obj_set_attribute"));
    EXPECT_TRUE(throws_error([&] { db.new_object(2); }, ODB_E_WRITE, "ODB_obj_new"));
    EXPECT_TRUE(throws_error([&] { db.import_object(2, 6); }, ODB_E_WRITE, "ODB_obj_import"));
    EXPECT_TRUE(throws_error([&] { obj->remove(); }, ODB_E_WRITE, "ODB_obj_remove"));
  }
  EXPECT_EQ(file_bytes(path), before);
  // Create empties an existing file.
  database::create(path).close();
  EXPECT_FALSE(database::open(path).contains(2, 5));
}

TEST(CppDatabase, FailedOpensThrowTheCodeOfTheFunctionCalled) {
  scratch_folder folder;
  const std::string not_database = folder.file("text.txt");
  std::ofstream(not_database, std::ios::binary) << std::string(200, 'x');
  const std::string no_folder = folder.file("no-such-folder/x.xdb");
  const std::string missing = folder.file("missing.xdb");
  struct {
    const char* what;
    std::uint32_t code;
    database (*open)(const std::string&);
    std::string path;
  } cases[] = {
      {"open of a missing file", ODB_E_OPEN_FAILED,
       [](const std::string& p) { return database::open(p); }, missing},
      {"open_read_only of a missing file", ODB_E_OPEN_FAILED,
       [](const std::string& p) { return database::open_read_only(p); }, missing},
      {"create in a missing folder", ODB_E_CREATE_FAILED,
       [](const std::string& p) { return database::create(p); }, no_folder},
      {"open of a file that is no database", ODB_E_BAD_FORMAT,
       [](const std::string& p) { return database::open(p); }, not_database},
      {"open_read_only of a file that is no database", ODB_E_BAD_FORMAT,
       [](const std::string& p) { return database::open_read_only(p); }, not_database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(throws_error([&] { c.open(c.path); }, c.code, "ODB_init"));
  }
  EXPECT_FALSE(fs::exists(missing));
  // The UTF-16 forms call ODB_init_w.
  EXPECT_TRUE(throws_error([&] { database::open(missing.c_str()); }, ODB_E_OPEN_FAILED, "ODB_init"));
#ifdef _WIN32
  const char* native_open = "ODB_init_w";  // a std::filesystem::path is UTF-16 there
#else
  const char* native_open = "ODB_init";
#endif
  EXPECT_TRUE(throws_error([&] { database::open(fs::path(missing)); }, ODB_E_OPEN_FAILED,
                           native_open));
  EXPECT_TRUE(throws_error([&] { database::open(wide(missing)); }, ODB_E_OPEN_FAILED, "ODB_init_w"));
  EXPECT_TRUE(throws_error([&] { database::open_read_only(wide(missing).c_str()); },
                           ODB_E_OPEN_FAILED, "ODB_init_w"));
  EXPECT_TRUE(throws_error([&] { database::create(wide(no_folder)); }, ODB_E_CREATE_FAILED,
                           "ODB_init_w"));
  const char* null_path = nullptr;
  EXPECT_TRUE(throws_error([&] { database::open(null_path); }, ODB_E_BAD_PARAMETER, "ODB_init"));
}

TEST(CppDatabase, EveryFormOfPathNamesTheSameFile) {
  scratch_folder folder;
  const fs::path path = folder.path() / "forms.xdb";
  database::create(path).import_object(1, 1).set(1, "filesystem::path");
  database::open(path.string()).find(1, 1)->set(2, "std::string");
  database::open(path.string().c_str()).find(1, 1)->set(3, "const char *");
  database::open(wide(path)).find(1, 1)->set(4, "basic_string<odb_wchar>");
  database::open(wide(path).c_str()).find(1, 1)->set(5, "const odb_wchar *");
  database db = database::open_read_only(path);
  EXPECT_EQ(attributes_of(*db.find(1, 1)),
            infos({{5, 17}, {4, 23}, {3, 12}, {2, 11}, {1, 16}}));
}

TEST(CppDatabase, APathOutsideAsciiReachesTheFileSystem) {
  scratch_folder folder;
  const fs::path path = folder.path() / fs::path(u"gr\u00f6\u00dfe-\u03c0-\u6587.xdb");
  database::create(path).new_object(3).set(1, "unicode");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(database::open(wide(path)).find(3, 1)->get_string(1), "unicode");
}

// The library alone places a bare name beside the program; the C++ open
// functions take it from the current folder, as std::fopen does.
TEST(CppDatabase, ABareNameIsInTheCurrentFolder) {
  scratch_folder folder;
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  struct restore {
    fs::path to;
    ~restore() { fs::current_path(to); }
  } back{before};
  database::create("bare.xdb").new_object(2).set(1, "narrow");
  const std::basic_string<odb_wchar> wide_name = wide("bare-wide.xdb");
  database::create(wide_name.c_str()).new_object(2).set(1, "wide");
  database::create(fs::path("bare-path.xdb")).new_object(2).set(1, "path");
  EXPECT_TRUE(fs::exists(folder.path() / "bare.xdb"));
  EXPECT_TRUE(fs::exists(folder.path() / "bare-wide.xdb"));
  EXPECT_TRUE(fs::exists(folder.path() / "bare-path.xdb"));
  EXPECT_EQ(database::open(std::string("bare.xdb")).find(2, 1)->get_string(1), "narrow");
  EXPECT_EQ(database::open(wide_name).find(2, 1)->get_string(1), "wide");
  // A relative path with a folder is the file system's, as before.
  fs::create_directory(folder.path() / "sub");
  database::create("sub/inner.xdb").close();
  EXPECT_TRUE(fs::exists(folder.path() / "sub" / "inner.xdb"));
}

TEST(CppDatabase, TheModeBitsAreTheFunctionsOwnAndOtherFlagsPassThrough) {
  scratch_folder folder;
  const std::string path = folder.file("flags.xdb");
  // The query bit would open nothing: create drops it and creates.
  database db = database::create(path, ODB_INIT_QUERY | ODB_INIT_READ_ONLY);
  EXPECT_TRUE(db.is_open());
  EXPECT_FALSE(db.is_read_only());
  db.import_object(1, 1).set(1, "x");
  db.close();
  // open does not create, nor open for reading only, whatever flags say.
  EXPECT_TRUE(throws_error([&] { database::open(folder.file("none.xdb"), ODB_INIT_CREATE); },
                           ODB_E_OPEN_FAILED, "ODB_init"));
  EXPECT_FALSE(fs::exists(folder.file("none.xdb")));
  database writable = database::open(path, ODB_INIT_READ_ONLY | ODB_INIT_QUERY);
  writable.find(1, 1)->set(2, "written");
  writable.close();
  // open_read_only does not empty the file.
  database reader = database::open_read_only(path, ODB_INIT_CREATE);
  EXPECT_EQ(reader.find(1, 1)->get_string(2), "written");
  EXPECT_TRUE(throws_error([&] { reader.find(1, 1)->erase(2); }, ODB_E_WRITE,
                           "ODB_obj_set_attribute"));
  reader.close();
  // A bit the library ignores is handed over and ignored.
  database::open(path, 0x100u).find(1, 1)->set(3, "ignored bit");
  EXPECT_EQ(database::open(path).find(1, 1)->get_string(3), "ignored bit");
#ifdef ODB_INIT_NO_SYNC
  static_assert(xferdb::no_sync == ODB_INIT_NO_SYNC);
  database::create(path, xferdb::no_sync).import_object(1, 2).set(1, "unsynced");
  EXPECT_EQ(database::open(path, xferdb::no_sync).find(1, 2)->get_string(1), "unsynced");
#endif
}

TEST(CppDatabase, TheDestructorClosesAndExplicitCloseOnceOnly) {
  scratch_folder folder;
  const std::string path = folder.file("close.xdb");
  {
    database db = database::create(path);
    object obj = db.new_object(7);
    obj.set(1, std::string(5000, 'v'));
  }  // the object, then the database: both closed, the writes in the file
  EXPECT_EQ(database::open(path).find(7, 1)->size(1), 5000u);
  database db = database::open(path);
  db.close();
  db.close();  // nothing to do
  EXPECT_FALSE(db.is_open());
}

#ifdef _WIN32
TEST(CppDatabase, CloseThrowsWhenBufferedWritesCannotReachTheFile) {
  GTEST_SKIP() << "made with a file-size limit (RLIMIT_FSIZE), which POSIX systems alone have";
}
#else
// A file-size limit makes the flush at close fail: close() reports it, and
// the database is closed all the same.
TEST(CppDatabase, CloseThrowsWhenBufferedWritesCannotReachTheFile) {
  scratch_folder folder;
  const std::string path = folder.file("full.xdb");
  database::create(path).new_object(2).set(1, "abc");
  database db = database::open(path);
  object obj = db.new_object(2);
  const auto limit = static_cast<rlim_t>(fs::file_size(path));
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  obj.set(1, std::string(100, 'x'));  // buffered: it fits the stream's buffer
  const bool threw = throws_error([&] { db.close(); }, ODB_E_WRITE, "ODB_close");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_FALSE(db.is_open());
  EXPECT_FALSE(obj.is_open());
  EXPECT_EQ(fs::file_size(path), limit);
  EXPECT_EQ(ids_of(database::open(path), 2), std::vector<std::uint32_t>{1});
}
#endif

TEST(CppDatabase, DestroyDeletesTheFileAndClosesEverything) {
  scratch_folder folder;
  const std::string path = folder.file("destroyed.xdb");
  database db = database::create(path);
  object obj = db.new_object(2);
  obj.set(1, "gone");
  db.destroy();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(db.is_open());
  EXPECT_FALSE(obj.is_open());
  EXPECT_TRUE(throws_error([&] { obj.size(1); }, ODB_E_BAD_OBJECT, "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { db.destroy(); }, ODB_E_BAD_HANDLE, "ODB_destroy"));
}

#ifdef _WIN32
TEST(CppDatabase, DestroyThrowsWhenTheFileStaysThere) {
  GTEST_SKIP() << "made by renaming the open file, which Windows refuses";
}
#else
// The path names a folder that cannot be removed when destroy() deletes it:
// ODB_destroy answers ODB_E_WRITE, and the database is released all the same.
TEST(CppDatabase, DestroyThrowsWhenTheFileStaysThere) {
  scratch_folder folder;
  const fs::path path = folder.path() / "stays.xdb";
  database db = database::create(path);
  object obj = db.new_object(2);
  fs::rename(path, folder.path() / "elsewhere.xdb");
  fs::create_directory(path);
  std::ofstream(path / "keep") << "k";
  EXPECT_TRUE(throws_error([&] { db.destroy(); }, ODB_E_WRITE, "ODB_destroy"));
  EXPECT_FALSE(db.is_open());
  EXPECT_FALSE(obj.is_open());
  EXPECT_TRUE(fs::is_directory(path));
}
#endif

// Every call on a closed database (default-constructed, moved from, closed or
// destroyed) is the library's answer to a null handle.
TEST(CppDatabase, EveryCallOnAClosedDatabaseThrowsBadHandle) {
  scratch_folder folder;
  database moved_from = database::create(folder.file("a.xdb"));
  database taker = std::move(moved_from);
  database closed = database::create(folder.file("b.xdb"));
  closed.close();
  database destroyed = database::create(folder.file("c.xdb"));
  destroyed.destroy();
  database none;
  for (database* db : {&none, &moved_from, &closed, &destroyed}) {
    EXPECT_FALSE(db->is_open());
    EXPECT_FALSE(static_cast<bool>(*db));
    EXPECT_FALSE(db->is_read_only());
    EXPECT_EQ(db->native_handle(), nullptr);
    db->close();  // nothing to do
    EXPECT_TRUE(throws_error([&] { db->new_object(2); }, ODB_E_BAD_HANDLE, "ODB_obj_new"));
    EXPECT_TRUE(throws_error([&] { db->import_object(2, 1); }, ODB_E_BAD_HANDLE, "ODB_obj_import"));
    EXPECT_TRUE(throws_error([&] { db->find(2, 1); }, ODB_E_BAD_HANDLE, "ODB_obj_create_ctx"));
    EXPECT_TRUE(throws_error([&] { db->contains(2, 1); }, ODB_E_BAD_HANDLE, "ODB_obj_create_ctx"));
    EXPECT_TRUE(throws_error([&] { db->remove(2, 1); }, ODB_E_BAD_HANDLE, "ODB_obj_create_ctx"));
    EXPECT_TRUE(throws_error([&] { db->objects(2).begin(); }, ODB_E_BAD_HANDLE, "ODB_obj_enum"));
    EXPECT_TRUE(throws_error([&] { db->destroy(); }, ODB_E_BAD_HANDLE, "ODB_destroy"));
  }
  EXPECT_TRUE(taker.is_open());
  EXPECT_FALSE(taker.contains(2, 1));
}

TEST(CppDatabase, MovingKeepsItsObjectsAndAssigningClosesThem) {
  scratch_folder folder;
  database first = database::create(folder.file("first.xdb"));
  object early = first.new_object(2);
  database moved = std::move(first);
  early.set(1, "after the move");  // the object follows its database
  EXPECT_EQ(moved.find(2, 1)->get_string(1), "after the move");
  database second = database::create(folder.file("second.xdb"));
  object other = second.new_object(3);
  moved = std::move(second);  // closes the first database and its object
  EXPECT_FALSE(early.is_open());
  EXPECT_TRUE(other.is_open());
  other.set(1, "second");
  EXPECT_TRUE(moved.contains(3, 1));
  moved = database();
  EXPECT_FALSE(other.is_open());
  EXPECT_EQ(database::open(folder.file("first.xdb")).find(2, 1)->get_string(1), "after the move");
  EXPECT_EQ(database::open(folder.file("second.xdb")).find(3, 1)->get_string(1), "second");
}

// --- Objects ------------------------------------------------------------------

TEST(CppObjects, NewImportFindContainsAndRemove) {
  scratch_folder folder;
  database db = database::create(folder.file("objects.xdb"));
  // The first object of type 1 in a created file gets 0xFFFFFFFF; others
  // count up from one more than the greatest id.
  EXPECT_EQ(db.new_object(1).id(), 0xFFFFFFFFu);
  object a = db.new_object(2);
  object b = db.new_object(2);
  EXPECT_EQ(a.type(), 2u);
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  object imported = db.import_object(2, 40);
  EXPECT_EQ(imported.type(), 2u);
  EXPECT_EQ(imported.id(), 40u);
  EXPECT_EQ(db.new_object(2).id(), 41u);
  EXPECT_TRUE(throws_error([&] { db.import_object(2, 40); }, ODB_E_OBJECT_EXISTS, "ODB_obj_import"));
  EXPECT_TRUE(db.contains(2, 40));
  EXPECT_FALSE(db.contains(2, 39));
  EXPECT_FALSE(db.contains(3, 40));
  std::optional<object> found = db.find(2, 40);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_open());
  EXPECT_EQ(found->type(), 2u);
  EXPECT_EQ(found->id(), 40u);
  EXPECT_FALSE(db.find(2, 39));
  // Id 0 stands for every object of the type.
  a.set(5, "from a");
  std::optional<object> any = db.find(2, 0);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->id(), 0u);
  EXPECT_EQ(any->get_string(5), "from a");
  EXPECT_TRUE(db.contains(2, 0));
  EXPECT_FALSE(db.contains(9, 0));
  // Removing through the database.
  EXPECT_TRUE(db.remove(2, 40));
  EXPECT_FALSE(db.remove(2, 40));
  EXPECT_FALSE(db.contains(2, 40));
  EXPECT_TRUE(found->is_open());  // a context on a removed object stays open
  EXPECT_FALSE(found->size(ODB_ATTR_OBJECT));
  // Removing through the object: it stays open, with nothing to read.
  b.set(1, "b");
  b.remove();
  EXPECT_TRUE(b.is_open());
  EXPECT_FALSE(b.get_string(1));
  EXPECT_FALSE(db.contains(2, 2));
  b.remove();  // removing nothing is no failure
  // Writes through it are refused: the object is gone.
  EXPECT_TRUE(throws_error([&] { b.set(1, "again"); }, ODB_E_OBJECT_NOT_FOUND,
                           "ODB_obj_set_attribute"));
  EXPECT_TRUE(throws_error([&] { b.erase(1); }, ODB_E_OBJECT_NOT_FOUND, "ODB_obj_set_attribute"));
  db.import_object(2, 2);  // made again: the old object writes again
  b.set(1, "again");
  EXPECT_EQ(db.find(2, 2)->get_string(1), "again");
  EXPECT_TRUE(db.remove(2, 2));
  // Id 0 removes every object of the type.
  EXPECT_TRUE(db.remove(2, 0));
  EXPECT_TRUE(ids_of(db, 2).empty());
  EXPECT_FALSE(db.remove(2, 0));
}

TEST(CppObjects, MovedFromAndClosedObjects) {
  scratch_folder folder;
  database db = database::create(folder.file("moves.xdb"));
  object a = db.new_object(2);
  a.set(1, "a");
  object b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(a.type(), 0u);
  EXPECT_EQ(a.id(), 0u);
  EXPECT_EQ(a.native_handle(), nullptr);
  EXPECT_TRUE(b.is_open());
  EXPECT_EQ(b.get_string(1), "a");
  object c = db.new_object(2);
  b = std::move(c);  // releases b's own context first
  EXPECT_EQ(b.id(), 2u);
  EXPECT_FALSE(c.is_open());
  b.close();
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(b.type(), 2u);  // type and id are kept after close
  EXPECT_EQ(b.id(), 2u);
  b.close();  // nothing to do
  object none;
  EXPECT_FALSE(static_cast<bool>(none));
}

// Every call on a closed object is the library's answer to a null context.
void expect_every_object_call_throws_bad_object(object& obj) {
  EXPECT_FALSE(obj.is_open());
  EXPECT_EQ(obj.native_handle(), nullptr);
  char buffer[4];
  std::vector<std::byte> bytes;
  std::string text;
  EXPECT_TRUE(throws_error([&] { obj.size(1); }, ODB_E_BAD_OBJECT, "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.contains(1); }, ODB_E_BAD_OBJECT, "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.read(1, buffer, sizeof buffer); }, ODB_E_BAD_OBJECT,
                           "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.get(1); }, ODB_E_BAD_OBJECT, "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.get(1, bytes); }, ODB_E_BAD_OBJECT, "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.get(1, text); }, ODB_E_BAD_OBJECT, "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.get_string(1); }, ODB_E_BAD_OBJECT, "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.set(1, "x"); }, ODB_E_BAD_OBJECT, "ODB_obj_set_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.set(1, nullptr, 3); }, ODB_E_BAD_OBJECT,
                           "ODB_obj_set_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.erase(1); }, ODB_E_BAD_OBJECT, "ODB_obj_set_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.remove(); }, ODB_E_BAD_OBJECT, "ODB_obj_remove"));
  EXPECT_TRUE(throws_error([&] { obj.attributes(); }, ODB_E_BAD_OBJECT, "ODB_obj_attribute_enum"));
#ifdef __cpp_lib_span
  EXPECT_TRUE(throws_error([&] { obj.read(1, std::span<std::byte>()); }, ODB_E_BAD_OBJECT,
                           "ODB_obj_get_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.set(1, std::span<const std::byte>()); }, ODB_E_BAD_OBJECT,
                           "ODB_obj_set_attribute"));
#endif
  obj.close();  // nothing to do
}

TEST(CppObjects, EveryCallOnAClosedObjectThrowsBadObject) {
  scratch_folder folder;
  database db = database::create(folder.file("closed.xdb"));
  object none;
  object closed = db.new_object(2);
  closed.close();
  object moved = db.new_object(2);
  object taker = std::move(moved);
  for (object* obj : {&none, &closed, &moved}) {
    SCOPED_TRACE(obj == &none ? "default" : obj == &closed ? "closed" : "moved from");
    expect_every_object_call_throws_bad_object(*obj);
  }
  EXPECT_TRUE(taker.is_open());
}

// --- Values -------------------------------------------------------------------

TEST(CppValues, WritesAndReadsOfEveryForm) {
  scratch_folder folder;
  database db = database::create(folder.file("values.xdb"));
  object obj = db.new_object(2);
  const std::string binary("a\0b\xff", 4);
  obj.set(1, binary);
  obj.set(2, std::string_view("view"));
  const unsigned char raw[] = {1, 2, 3, 4, 5, 6};
  obj.set(3, raw, sizeof raw);
  EXPECT_EQ(obj.get_string(1), binary);
  EXPECT_EQ(obj.get_string(2), "view");
  std::optional<std::vector<std::byte>> bytes = obj.get(3);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), sizeof raw);
  EXPECT_EQ(std::memcmp(bytes->data(), raw, sizeof raw), 0);
  EXPECT_EQ(obj.size(3), 6u);
  EXPECT_TRUE(obj.contains(3));
  // Absent attributes are empty answers, not exceptions.
  EXPECT_FALSE(obj.size(9));
  EXPECT_FALSE(obj.contains(9));
  EXPECT_FALSE(obj.get(9));
  EXPECT_FALSE(obj.get_string(9));
  char buffer[8];
  EXPECT_FALSE(obj.read(9, buffer, sizeof buffer));
  // A same-size overwrite and a resize.
  obj.set(2, "VIEW");
  EXPECT_EQ(obj.get_string(2), "VIEW");
  obj.set(2, "a longer value");
  EXPECT_EQ(obj.get_string(2), "a longer value");
  // A value of 70,000 bytes.
  std::string large(70000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
  obj.set(4, large);
  EXPECT_EQ(obj.size(4), 70000u);
  EXPECT_EQ(obj.get_string(4), large);
  // Attribute ids that cannot be written: the library's refusal.
  EXPECT_TRUE(throws_error([&] { obj.set(0, "x"); }, ODB_E_BAD_PARAMETER, "ODB_obj_set_attribute"));
  EXPECT_TRUE(throws_error([&] { obj.set(ODB_ATTR_OBJECT, "x"); }, ODB_E_BAD_PARAMETER,
                           "ODB_obj_set_attribute"));
  // The object's own record reads as a value of size 0.
  EXPECT_EQ(obj.size(ODB_ATTR_OBJECT), 0u);
  // The same bytes through the C interface.
  char through_c[4] = {};
  std::uint32_t size = sizeof through_c;
  ASSERT_EQ(ODB_obj_get_attribute(obj.native_handle(), 1, 0, through_c, &size), ODB_OK);
  EXPECT_EQ(std::string(through_c, size), binary);
}

TEST(CppValues, AnEmptyValueIsAValueAndEraseDeletes) {
  scratch_folder folder;
  database db = database::create(folder.file("empty.xdb"));
  object obj = db.new_object(2);
  const std::string_view null_view;  // data() is null: still an empty value
  ASSERT_EQ(null_view.data(), nullptr);
  obj.set(1, null_view);
  obj.set(2, nullptr, 0);
  obj.set(3, "");
  obj.set(4, std::string());
  for (std::uint32_t attribute : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(attribute);
    EXPECT_EQ(obj.size(attribute), 0u);
    EXPECT_EQ(obj.get_string(attribute), "");
    ASSERT_TRUE(obj.get(attribute));
    EXPECT_TRUE(obj.get(attribute)->empty());
  }
  // A null pointer with bytes to write is refused, and nothing is changed.
  obj.set(5, "five");
  EXPECT_TRUE(throws_error([&] { obj.set(5, nullptr, 3); }, ODB_E_BAD_PARAMETER,
                           "ODB_obj_set_attribute"));
  EXPECT_EQ(obj.get_string(5), "five");
  obj.erase(5);
  EXPECT_FALSE(obj.contains(5));
  obj.erase(5);  // deleting a missing attribute is no failure
  obj.erase(1);
  EXPECT_FALSE(obj.contains(1));
  EXPECT_TRUE(obj.contains(2));
}

TEST(CppValues, ReadIntoTheCallersBuffer) {
  scratch_folder folder;
  database db = database::create(folder.file("read.xdb"));
  object obj = db.new_object(2);
  obj.set(1, "0123456789");
  struct {
    std::size_t capacity;
    const char* expected;  // the buffer after the read, '#' where untouched
  } cases[] = {
      {16, "0123456789######"},
      {10, "0123456789######"},
      {4, "0123############"},
      {0, "################"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(obj.read(1, buffer, c.capacity), 10u);  // the full size, also when cut
    EXPECT_EQ(std::string(buffer, sizeof buffer), c.expected);
  }
  EXPECT_EQ(obj.read(1, nullptr, 0), 10u);  // the size alone
  EXPECT_EQ(obj.read(1, nullptr, 99), 10u);
#ifdef __cpp_lib_span
  std::byte bytes[6];
  std::fill(std::begin(bytes), std::end(bytes), std::byte{'#'});
  EXPECT_EQ(obj.read(1, std::span<std::byte>(bytes)), 10u);
  EXPECT_EQ(std::memcmp(bytes, "012345", 6), 0);
  EXPECT_EQ(obj.read(1, std::span<std::byte>()), 10u);
  EXPECT_FALSE(obj.read(2, std::span<std::byte>(bytes)));
  // Byte spans for writes.
  const std::byte value[] = {std::byte{0}, std::byte{0xFF}, std::byte{7}};
  obj.set(3, std::span<const std::byte>(value));
  EXPECT_EQ(obj.get(3), std::vector<std::byte>(std::begin(value), std::end(value)));
  std::vector<std::byte> from_vector(3, std::byte{9});
  obj.set(4, from_vector);
  EXPECT_EQ(obj.get(4), from_vector);
  obj.set(5, std::span<const std::byte>());
  EXPECT_EQ(obj.size(5), 0u);
#endif
}

TEST(CppValues, GetIntoABufferReusesIt) {
  scratch_folder folder;
  database db = database::create(folder.file("reuse.xdb"));
  object obj = db.new_object(2);
  obj.set(1, "short");
  obj.set(2, std::string(3000, 'L'));
  obj.set(3, "");
  std::string text;
  ASSERT_TRUE(obj.get(1, text));
  EXPECT_EQ(text, "short");
  ASSERT_TRUE(obj.get(2, text));  // grows
  EXPECT_EQ(text, std::string(3000, 'L'));
  const char* storage = text.data();
  ASSERT_TRUE(obj.get(1, text));  // shrinks, in the same storage
  EXPECT_EQ(text, "short");
  EXPECT_EQ(text.data(), storage);
  ASSERT_TRUE(obj.get(3, text));
  EXPECT_EQ(text, "");
  text = "left over";
  EXPECT_FALSE(obj.get(9, text));
  EXPECT_TRUE(text.empty());
  std::vector<std::byte> bytes(10000, std::byte{1});
  ASSERT_TRUE(obj.get(2, bytes));
  ASSERT_EQ(bytes.size(), 3000u);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{'L'}; }));
  std::vector<std::byte> empty;
  ASSERT_TRUE(obj.get(1, empty));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty.data()), empty.size()), "short");
  EXPECT_FALSE(obj.get(9, bytes));
  EXPECT_TRUE(bytes.empty());
}

// --- Walks --------------------------------------------------------------------

TEST(CppWalks, ObjectsComeNewestFirstBeforeAndAfterReopening) {
  scratch_folder folder;
  const std::string path = folder.file("walk.xdb");
  {
    database db = database::create(path);
    EXPECT_TRUE(ids_of(db, 2).empty());
    for (int i = 0; i < 3; ++i) db.new_object(2);
    db.import_object(2, 100);
    db.new_object(3);
    EXPECT_EQ(ids_of(db, 2), (std::vector<std::uint32_t>{100, 3, 2, 1}));
    EXPECT_EQ(ids_of(db, 3), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(ids_of(db, 0).empty());
  }
  database db = database::open(path);
  EXPECT_EQ(ids_of(db, 2), (std::vector<std::uint32_t>{100, 3, 2, 1}));
  // A range made by the iterators alone, and the postfix step.
  xferdb::object_range walk = db.objects(2);
  std::vector<std::uint32_t> copied(walk.begin(), walk.end());
  EXPECT_EQ(copied, (std::vector<std::uint32_t>{100, 3, 2, 1}));
  xferdb::object_range again = db.objects(2);
  auto it = again.begin();
  EXPECT_EQ(*it++, 100u);
  EXPECT_EQ(*it, 3u);
  EXPECT_FALSE(it == again.end());
}

TEST(CppWalks, ObjectWalksSeeChangesAsTheLibraryDoes) {
  scratch_folder folder;
  database db = database::create(folder.file("changes.xdb"));
  for (int i = 0; i < 4; ++i) db.new_object(2);  // ids 1 to 4; walk order 4 3 2 1
  std::vector<std::uint32_t> seen;
  for (std::uint32_t id : db.objects(2)) {
    seen.push_back(id);
    if (id == 4) db.new_object(2);   // appended after the walk began: not listed
    if (id == 3) db.remove(2, 3);    // the object just listed: the walk goes on
    if (id == 2) db.remove(2, 1);    // one not yet listed: skipped
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{4, 3, 2}));
  EXPECT_EQ(ids_of(db, 2), (std::vector<std::uint32_t>{5, 4, 2}));
  // Walks are independent: one nested in another, and one left early.
  std::vector<std::uint32_t> pairs;
  for (std::uint32_t outer : db.objects(2)) {
    for (std::uint32_t inner : db.objects(2)) pairs.push_back(outer * 10 + inner);
  }
  EXPECT_EQ(pairs, (std::vector<std::uint32_t>{55, 54, 52, 45, 44, 42, 25, 24, 22}));
  for (std::uint32_t id : db.objects(2)) {
    if (id == 5) break;
  }
  EXPECT_EQ(ids_of(db, 2), (std::vector<std::uint32_t>{5, 4, 2}));
}

TEST(CppWalks, AttributesComeNewestFirstWithTheirSizes) {
  scratch_folder folder;
  database db = database::create(folder.file("attributes.xdb"));
  object obj = db.new_object(2);
  EXPECT_TRUE(attributes_of(obj).empty());
  obj.set(10, "a");
  obj.set(20, "bb");
  obj.set(30, "");
  EXPECT_EQ(attributes_of(obj), infos({{30, 0}, {20, 2}, {10, 1}}));
  std::vector<std::uint32_t> sums;
  for (auto [id, size] : obj.attributes()) sums.push_back(id + size);
  EXPECT_EQ(sums, (std::vector<std::uint32_t>{30, 22, 11}));
  // The iterators alone, and a walk through another object on the same one.
  xferdb::attribute_range walk = db.find(2, 1)->attributes();
  std::vector<attribute_info> copied(walk.begin(), walk.end());
  EXPECT_EQ(copied, infos({{30, 0}, {20, 2}, {10, 1}}));
  xferdb::attribute_range stepped = obj.attributes();
  auto it = stepped.begin();
  EXPECT_EQ(it->id, 30u);
  EXPECT_EQ((*it++).id, 30u);
  EXPECT_EQ(it->id, 20u);
  // An object of another type and id is not listed.
  db.import_object(3, 1).set(10, "other");
  EXPECT_EQ(attributes_of(obj).size(), 3u);
}

TEST(CppWalks, AttributeWalksSeeChangesAsTheLibraryDoesAndStartAfresh) {
  scratch_folder folder;
  database db = database::create(folder.file("attribute-changes.xdb"));
  object obj = db.new_object(2);
  for (std::uint32_t id : {1u, 2u, 3u, 4u}) obj.set(id, std::string(id, 'v'));
  std::vector<std::uint32_t> seen;
  for (auto [id, size] : obj.attributes()) {
    seen.push_back(id);
    if (id == 4) obj.set(9, "appended");  // not listed by this walk
    if (id == 3) obj.erase(3);            // the attribute just listed
    if (id == 2) obj.erase(1);            // one not yet listed
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{4, 3, 2}));
  EXPECT_EQ(attributes_of(obj), infos({{9, 8}, {4, 4}, {2, 2}}));
  // A walk left early: the next one starts from the first attribute again.
  for (const attribute_info& info : obj.attributes()) {
    if (info.id == 9) break;
  }
  EXPECT_EQ(attributes_of(obj), infos({{9, 8}, {4, 4}, {2, 2}}));
  // Nested walks over one object.
  std::vector<std::uint32_t> pairs;
  for (const attribute_info& outer : obj.attributes()) {
    for (const attribute_info& inner : obj.attributes()) pairs.push_back(outer.id * 10 + inner.id);
  }
  EXPECT_EQ(pairs, (std::vector<std::uint32_t>{99, 94, 92, 49, 44, 42, 29, 24, 22}));
  // The C context's own walk is untouched by them.
  std::uint32_t id = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(ODB_obj_attribute_enum(obj.native_handle(), &id, &size), ODB_OK);
  EXPECT_EQ(id, 9u);
  // A removed object has nothing to list; id 0 lists every object's.
  object other = db.new_object(2);
  other.set(7, "seven");
  std::optional<object> every = db.find(2, 0);
  ASSERT_TRUE(every);
  EXPECT_EQ(attributes_of(*every), infos({{7, 5}, {9, 8}, {4, 4}, {2, 2}}));
  obj.remove();
  EXPECT_TRUE(attributes_of(obj).empty());
  EXPECT_EQ(attributes_of(*every), infos({{7, 5}}));
}

// --- Lifetimes ----------------------------------------------------------------

// An object that outlives its database, however the database ends: closed
// with it, never a dangling context.
TEST(CppLifetimes, ObjectsOutliveTheirDatabase) {
  scratch_folder folder;
  const std::string path = folder.file("outlive.xdb");
  struct {
    const char* how;
    void (*end)(std::optional<database>&);
  } endings[] = {
      {"close", [](std::optional<database>& db) { db->close(); }},
      {"destructor", [](std::optional<database>& db) { db.reset(); }},
      {"assignment", [](std::optional<database>& db) { *db = database(); }},
      {"destroy", [](std::optional<database>& db) { db->destroy(); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.how);
    std::optional<database> db(database::create(path));
    object made = db->new_object(2);
    made.set(1, "one");
    object found = *db->find(2, 1);
    object wildcard = *db->find(2, 0);
    ending.end(db);
    for (object* obj : {&made, &found, &wildcard}) {
      EXPECT_EQ(obj->type(), 2u);  // type and id are kept
      expect_every_object_call_throws_bad_object(*obj);
    }
    EXPECT_EQ(made.id(), 1u);
    EXPECT_EQ(wildcard.id(), 0u);
  }
}

TEST(CppLifetimes, WalksOutliveTheirDatabase) {
  scratch_folder folder;
  std::optional<database> db(database::create(folder.file("walks.xdb")));
  object obj = db->new_object(2);
  db->new_object(2);
  obj.set(1, "a");
  obj.set(2, "b");
  xferdb::object_range objects = db->objects(2);
  auto next_object = objects.begin();
  xferdb::attribute_range attributes = obj.attributes();
  auto next_attribute = attributes.begin();
  EXPECT_EQ(*next_object, 2u);
  EXPECT_EQ(next_attribute->id, 2u);
  // Moving the database keeps the walk on it.
  database moved = std::move(*db);
  db.reset();
  ++next_object;
  EXPECT_EQ(*next_object, 1u);
  moved.close();
  EXPECT_TRUE(throws_error([&] { ++next_object; }, ODB_E_BAD_HANDLE, "ODB_obj_enum"));
  EXPECT_TRUE(next_object == objects.end());
  EXPECT_TRUE(throws_error([&] { ++next_attribute; }, ODB_E_BAD_OBJECT, "ODB_obj_attribute_enum"));
  EXPECT_TRUE(next_attribute == attributes.end());
  // A walk made after the close fails at its first step.
  EXPECT_TRUE(throws_error([&] { moved.objects(2).begin(); }, ODB_E_BAD_HANDLE, "ODB_obj_enum"));
}

// Many objects made, moved about, closed in a random order, the rest closed
// with their database: each context released once (the sanitizers and
// valgrind see a double release or a leak).
TEST(CppLifetimes, ManyObjectsMovedAndClosedInAnyOrder) {
  scratch_folder folder;
  database db = database::create(folder.file("many.xdb"));
  std::vector<object> objects;
  for (std::uint32_t i = 0; i < 200; ++i) {
    objects.push_back(db.new_object(2));  // the vector moves them as it grows
    objects.back().set(1, std::to_string(objects.back().id()));
  }
  std::mt19937 random(25);
  std::shuffle(objects.begin(), objects.end(), random);
  for (std::size_t i = 0; i < objects.size(); i += 3) objects[i].close();
  std::vector<object> kept;
  for (std::size_t i = 0; i < objects.size(); i += 2) kept.push_back(std::move(objects[i]));
  for (object& obj : kept) {
    if (obj.is_open()) {
      EXPECT_EQ(obj.get_string(1), std::to_string(obj.id()));
    }
  }
  objects.erase(objects.begin(), objects.begin() + 50);
  db.close();
  for (const object& obj : objects) EXPECT_FALSE(obj.is_open());
  for (const object& obj : kept) EXPECT_FALSE(obj.is_open());
  EXPECT_EQ(ids_of(database::open(folder.file("many.xdb")), 2).size(), 200u);
}

}  // namespace
