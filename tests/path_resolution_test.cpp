// SPDX-License-Identifier: MIT
// Where a database path leads: the text rules of path resolution, the limit
// of 259 UTF-16 units, paths that cannot be converted, and paths that name a
// directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "xferdb/platform/path_resolution.h"

using namespace odb_test;
namespace fs = std::filesystem;

namespace {

using ustr = std::basic_string<odb_wchar>;

// Never dereferenced: tells whether a failed call wrote its handle output.
odb_database* const kUntouched = reinterpret_cast<odb_database*>(static_cast<uintptr_t>(0x5A5A5A50));

// Copies unit by unit with no transcoding, so a surrogate pair stays two units and an unpaired
// surrogate passes through unchanged. The tests' counts of units rely on that.
ustr units(std::u16string_view text) { return ustr(text.begin(), text.end()); }
std::u16string to_u16(const ustr& text) { return std::u16string(text.begin(), text.end()); }

// Level starts at -1 so the check proves that the call wrote it. The check also runs for calls
// that are meant to fail, so the level must be reported whatever the returned code.
uint32_t init_w(uint32_t flags, const ustr& path, odb_database** db) {
  int32_t level = -1;
  const uint32_t code = ODB_init_w(flags, path.c_str(), &level, db, 0);
  EXPECT_EQ(level, ODB_API_LEVEL);
  return code;
}

// Same contract as init_w for the 8-bit entry point: the API level is expected on failure too,
// while the handle is left for the caller to inspect.
uint32_t init_narrow(uint32_t flags, const std::string& path, odb_database** db) {
  int32_t level = -1;
  const uint32_t code = ODB_init(flags, path.c_str(), &level, db, 0);
  EXPECT_EQ(level, ODB_API_LEVEL);
  return code;
}

// The path field with room behind it, to see that resolution writes nothing
// past the 260 units.
struct guarded_path {
  // Both arrays hold char16_t, so guard follows path with no padding and the first unit written
  // past the field lands in guard[0].
  char16_t path[odb::ODB_PATH_UNITS];
  char16_t guard[32];
};

// Returns the result of odb_resolve_path and assigns out only on success, so after a failure out
// still holds its earlier text. The input must be shorter than ODB_PATH_UNITS, to leave room for
// its terminator.
bool resolve(const std::u16string& in, std::u16string& out) {
  guarded_path field;
  // Zeroing the whole field first is what terminates the input, since the copy below brings no
  // terminator of its own.
  for (char16_t& u : field.path) u = 0;
  // A nonzero fill makes even a stray terminator written behind the field visible.
  for (char16_t& u : field.guard) u = 0xAAAA;
  EXPECT_LT(in.size(), odb::ODB_PATH_UNITS);
  std::copy(in.begin(), in.end(), field.path);
  const bool ok = odb::odb_resolve_path(field.path);
  // Checked before looking at ok, because a refused path must not spill over either.
  for (char16_t u : field.guard) EXPECT_EQ(u, 0xAAAA);
  if (ok) {
    // The scan is bounded by the field, so a missing terminator ends with n equal to
    // ODB_PATH_UNITS and fails the check below instead of running on into the guard.
    std::size_t n = 0;
    while (n < odb::ODB_PATH_UNITS && field.path[n] != 0) ++n;
    EXPECT_LT(n, odb::ODB_PATH_UNITS) << "no terminator";
    out.assign(field.path, field.path + n);
  }
  return ok;
}

std::u16string executable_folder_u16() { return to_u16(widen(executable_folder())); }

// These files are created beside the executable rather than in a scratch directory, so the random
// number keeps them apart from other runs and leftovers. The four-unit ".xdb" ending is relied on
// by the test that strips it from the stem.
std::string random_name(const char* stem) {
  std::random_device rd;
  return std::string(stem) + std::to_string(rd()) + ".xdb";
}

}  // namespace

TEST(PathResolution, TextRules) {
  const std::u16string folder = executable_folder_u16();
  ASSERT_FALSE(folder.empty());
  // The folder must already end in the separator, as the expected results join folder and name
  // directly.
  ASSERT_EQ(folder.back(), static_cast<char16_t>(native_separator()));
#ifdef _WIN32
  // Over three units, the folder's own trailing backslash is removed.
  const std::u16string empty_resolved = folder.substr(0, folder.size() - 1);
#else
  // Here the folder ends in a slash, and a trailing slash is kept, as the "a/b/" row shows.
  const std::u16string empty_resolved = folder;
#endif
  struct resolve_case {
    const char* name;
    std::u16string in;
    std::u16string out;
  };
  // A name gets the folder in front only if it has no slash or backslash and no colon as its
  // second unit: "ab:c" is bare, "C:x" is not. One trailing backslash is dropped, and only from
  // more than three units: "abc\" has four and becomes "abc", "ab\" has three and stays. "C:\"
  // therefore survives, and "C:\\" loses just one backslash.
  const resolve_case cases[] = {
      {"bare name", u"data.xdb", folder + u"data.xdb"},
      {"bare name with a colon past the second unit", u"ab:c", folder + u"ab:c"},
      {"bare name of one unit", u"x", folder + u"x"},
      {"empty path", u"", empty_resolved},
      {"relative with a slash", u"sub/data.xdb", u"sub/data.xdb"},
      {"relative with a backslash", u"sub\\data.xdb", u"sub\\data.xdb"},
      {"dot slash", u"./data.xdb", u"./data.xdb"},
      {"absolute slash", u"/data.xdb", u"/data.xdb"},
      {"drive relative", u"C:x", u"C:x"},
      {"drive alone", u"C:", u"C:"},
      {"drive absolute", u"C:\\dir\\data.xdb", u"C:\\dir\\data.xdb"},
      {"two leading backslashes", u"\\\\server\\share\\x", u"\\\\server\\share\\x"},
      {"two leading backslashes, no more", u"\\\\x", u"\\\\x"},
      {"two leading backslashes with a trailing one", u"\\\\server\\share\\", u"\\\\server\\share"},
      {"trailing backslash", u"a\\b\\", u"a\\b"},
      {"two trailing backslashes", u"a\\b\\\\", u"a\\b\\"},
      {"trailing slash", u"a/b/", u"a/b/"},
      {"trailing slash then backslash", u"a/b/\\", u"a/b/"},
      {"drive root", u"C:\\", u"C:\\"},
      {"drive root with two backslashes", u"C:\\\\", u"C:\\"},
      {"three units ending in a backslash", u"ab\\", u"ab\\"},
      {"four units ending in a backslash", u"abc\\", u"abc"},
      {"drive relative ending in a backslash", u"a:b\\", u"a:b"},
      {"lone backslash", u"\\", u"\\"},
      {"lone slash", u"/", u"/"},
  };
  for (const resolve_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string out;
    // Must be fatal: after a failure out would be empty and the comparison would only add noise.
    ASSERT_TRUE(resolve(c.in, out));
    EXPECT_EQ(out, c.out);
  }
}

TEST(PathResolution, BareNameMustFitBesideTheExecutable) {
  const std::u16string folder = executable_folder_u16();
  ASSERT_LT(folder.size(), 250u) << "the executable's folder leaves no room for the test";
  // The field holds 259 units plus the terminator. With a folder of 40 units, a name of 219 fits
  // exactly and one of 220 is refused.
  const std::size_t fits = 259 - folder.size();
  std::u16string out;
  const std::u16string longest(fits, u'n');
  ASSERT_TRUE(resolve(longest, out));
  EXPECT_EQ(out, folder + longest);
  EXPECT_EQ(out.size(), 259u);
  EXPECT_FALSE(resolve(longest + u"n", out));
  // This name fits the field by itself, so the refusal has to come from counting the folder as
  // well.
  EXPECT_FALSE(resolve(std::u16string(258, u'n'), out));
}

// A bare name is created beside the executable, from both entry points.
TEST(PathResolution, BareNameOpensBesideTheExecutable) {
  const std::string folder = executable_folder();
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "ODB_init_w" : "ODB_init");
    const std::string name = random_name("xferdb-bare-");
    const std::string full = folder + name;
    // Shows that the file read back below comes from this create and not from an earlier run.
    ASSERT_FALSE(file_exists(full));
    odb_database* db = nullptr;
    const uint32_t code = wide ? init_w(ODB_INIT_CREATE, widen(name), &db)
                               : init_narrow(ODB_INIT_CREATE, name, &db);
    ASSERT_EQ(code, ODB_OK);
    ASSERT_EQ(ODB_close(db), ODB_OK);
    EXPECT_EQ(read_file(full), new_file_header());
    // Reopening through the narrow entry point, whichever one created the file, shows that both
    // resolve the name to the same place.
    ASSERT_EQ(init_narrow(0, name, &db), ODB_OK);
    // The handle still has to be closed after the destroy, and the file's absence is checked only
    // once both calls are done.
    EXPECT_EQ(ODB_destroy(db), ODB_OK);
    EXPECT_EQ(ODB_close(db), ODB_OK);
    EXPECT_FALSE(file_exists(full));
  }
}

TEST(PathResolution, BareNameTooLongBesideTheExecutable) {
  const std::string folder = executable_folder();
  const std::size_t folder_units = widen(folder).size();
  ASSERT_LT(folder_units, 150u) << "the executable's folder leaves no room for the test";
  // 260 units once resolved; the name alone fits easily.
  const std::string stem = random_name("xferdb-long-");
  // With a folder of 60 units and a stem of 26, 174 letters are added to reach 260. The stem has
  // at most 26 units and the folder fewer than 150, so the unsigned subtraction cannot wrap.
  const std::string name = stem + std::string(260 - folder_units - stem.size(), 'q');
  ASSERT_EQ(folder_units + name.size(), 260u);
  for (const uint32_t flags : {static_cast<uint32_t>(ODB_INIT_CREATE), 0u}) {
    SCOPED_TRACE(flags);
    odb_database* db = kUntouched;
    // The create flag alone selects the expected error; the cause, a path that is too long, is the
    // same for both.
    EXPECT_EQ(init_narrow(flags, name, &db), flags != 0 ? ODB_E_CREATE_FAILED : ODB_E_OPEN_FAILED);
    EXPECT_EQ(db, kUntouched);
    EXPECT_EQ(init_w(flags, widen(name), &db), flags != 0 ? ODB_E_CREATE_FAILED : ODB_E_OPEN_FAILED);
    EXPECT_EQ(db, kUntouched);
  }
  // Nothing was made under any part of the name.
  for (const auto& item : fs::directory_iterator(folder)) {
    // A result of 0 from rfind with start 0 means "begins with". Comparing against the stem
    // without ".xdb" also catches a file whose name was cut short.
    EXPECT_NE(item.path().filename().string().rfind(stem.substr(0, stem.size() - 4), 0), 0u)
        << item.path().string();
  }
}

TEST(PathResolution, EmptyPathNamesTheExecutableFolder) {
  const std::string folder = executable_folder();
  for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_READ_ONLY),
                               static_cast<uint32_t>(ODB_INIT_CREATE),
                               static_cast<uint32_t>(ODB_INIT_CREATE | ODB_INIT_READ_ONLY)}) {
    SCOPED_TRACE(flags);
    // Create decides the code even when combined with read-only.
    const uint32_t expected = (flags & ODB_INIT_CREATE) != 0 ? ODB_E_CREATE_FAILED : ODB_E_OPEN_FAILED;
    odb_database* db = kUntouched;
    EXPECT_EQ(init_narrow(flags, "", &db), expected);
    EXPECT_EQ(db, kUntouched);
    EXPECT_EQ(init_w(flags, ustr(), &db), expected);
    EXPECT_EQ(db, kUntouched);
  }
  // The failed creates must not have removed or replaced the folder.
  EXPECT_TRUE(fs::is_directory(folder));
}

namespace {

// A path of exactly `total` UTF-16 units below base: directory components of
// 90 units, then a last component of filler characters (each `width` units)
// that ends in 'x'. folder receives the folder of the last component, which
// the caller makes.
ustr long_path(const ustr& base, std::size_t total, const ustr& filler, ustr& folder) {
  const ustr separator(1, static_cast<odb_wchar>(native_separator()));
  // The filler is repeated only as a whole, so a two-unit character is not split across
  // components.
  const std::size_t width = filler.size();
  ustr path = base;
  // Units left for everything after the next separator. The base must be at least two units
  // shorter than total, or this and the later rest - 1 would wrap.
  std::size_t rest = total - base.size() - 1;
  // Each round uses 91 units, a separator and 90 of filler. From a base of 30 and a total of 259,
  // rest goes 228, 137, 46 and stops. A round starts with at least 101, so at least 10 units
  // remain for the last component.
  while (rest > 100) {
    ustr component;
    // 90 units are 45 repeats of a two-unit filler. Such components stay at 180 UTF-8 bytes for
    // the non-ASCII fillers, below the usual limit of 255 bytes for a file name.
    for (std::size_t i = 0; i < 90 / width; ++i) component += filler;
    path += separator + component;
    rest -= 91;
  }
  folder = path;
  ustr name;
  for (std::size_t i = 0; i < (rest - 1) / width; ++i) name += filler;
  // Pads what whole fillers cannot cover. With rest 46 and width 2, 22 fillers give 44 units, one
  // 'y' makes 45 and the final 'x' 46.
  name += ustr((rest - 1) % width, static_cast<odb_wchar>('y'));
  // A one-unit ending matters to the caller: cutting a 260-unit path to 259 removes just this 'x'
  // and cannot split a surrogate pair.
  name += static_cast<odb_wchar>('x');
  path += separator + name;
  return path;
}

}  // namespace

// A path of 259 units opens; one of 260 fails, and neither opens nor creates
// the file that its first 259 units name. Units are UTF-16 units.
TEST(PathResolution, PathLimitIsCountedInUtf16Units) {
  struct limit_case {
    const char* name;
    std::u16string filler;
    bool narrow;  // also through ODB_init
  };
  const limit_case cases[] = {
      {"ascii", u"a", true},
#ifdef _WIN32
      {"e acute", u"\u00e9", false},
      {"outside the BMP", u"\U0001F600", false},
#else
      {"e acute (2 UTF-8 bytes)", u"\u00e9", true},
      {"outside the BMP (2 units, 4 UTF-8 bytes)", u"\U0001F600", true},
#endif
  };
  // The wider fillers tell units from other measures: a limit counted in UTF-8 bytes would refuse
  // the 259-unit paths, and one counted in code points would accept 260 units of two-unit
  // characters.
  for (const limit_case& c : cases) {
    for (const std::size_t total : {259u, 260u}) {
      for (const bool narrow : {false, true}) {
        if (narrow && !c.narrow) continue;
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(total) + " units, " +
                     (narrow ? "ODB_init" : "ODB_init_w"));
        scratch_dir dir;
        const ustr base = widen(dir.path());
        ustr folder;
        const ustr path = long_path(base, total, units(c.filler), folder);
        ASSERT_EQ(path.size(), total);
        // Only the folders are made, so a failed open or create is not explained by a missing
        // parent.
        ASSERT_TRUE(make_directories_w(folder));
        // For a total of 259 this is the whole path; it differs only in the 260 case.
        const ustr shortened = path.substr(0, 259);
        const bool fits = total <= 259;

        auto call = [&](uint32_t flags, odb_database** db) {
          return narrow ? init_narrow(flags, odb_test::narrow(path), db) : init_w(flags, path, db);
        };
        odb_database* db = kUntouched;
        if (fits) {
          ASSERT_EQ(call(ODB_INIT_CREATE, &db), ODB_OK);
          odb_object_ctx* ctx = nullptr;
          // The object marks this database, so finding it after reopening shows that the same file
          // was reached.
          ASSERT_EQ(ODB_obj_import(db, 3, 1, &ctx), ODB_OK);
          ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
          ASSERT_EQ(ODB_close(db), ODB_OK);
          EXPECT_TRUE(file_exists_w(path));
          // Exactly one file rules out a second one under a shortened or differently converted
          // name.
          EXPECT_EQ(files_under(dir.path()).size(), 1u);
          for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_READ_ONLY)}) {
            db = kUntouched;
            ASSERT_EQ(call(flags, &db), ODB_OK);
            EXPECT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &ctx), ODB_OK);
            EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
            EXPECT_EQ(ODB_close(db), ODB_OK);
          }
          continue;
        }

        // A database under the first 259 units: the long path must not reach it.
        ASSERT_EQ(init_w(ODB_INIT_CREATE, shortened, &db), ODB_OK);
        odb_object_ctx* ctx = nullptr;
        ASSERT_EQ(ODB_obj_import(db, 3, 1, &ctx), ODB_OK);
        ASSERT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
        ASSERT_EQ(ODB_close(db), ODB_OK);
        // Taken after the close and before the failing calls, to compare the names afterwards.
        const std::vector<std::string> before = files_under(dir.path());
        ASSERT_EQ(before.size(), 1u);

        db = kUntouched;
        EXPECT_EQ(call(0, &db), ODB_E_OPEN_FAILED);
        EXPECT_EQ(call(ODB_INIT_READ_ONLY, &db), ODB_E_OPEN_FAILED);
        EXPECT_EQ(call(ODB_INIT_CREATE, &db), ODB_E_CREATE_FAILED);
        EXPECT_EQ(call(ODB_INIT_CREATE | ODB_INIT_READ_ONLY, &db), ODB_E_CREATE_FAILED);
        // One check covers all four calls, since none of them may write the handle.
        EXPECT_EQ(db, kUntouched);
        EXPECT_EQ(files_under(dir.path()), before);

        // The database under the shortened name still holds its object.
        ASSERT_EQ(init_w(ODB_INIT_READ_ONLY, shortened, &db), ODB_OK);
        EXPECT_EQ(ODB_obj_create_ctx(db, 3, 1, 0, &ctx), ODB_OK);
        EXPECT_EQ(ODB_obj_close_ctx(ctx), ODB_OK);
        EXPECT_EQ(ODB_close(db), ODB_OK);
      }
    }
  }
}

// A path that names a directory is no database, in any mode.
TEST(PathResolution, DirectoryIsNotADatabase) {
  scratch_dir dir;
  const std::string folder = dir.file("folder");
  fs::create_directory(folder);
  // Gives the folder content, so the checks at the end can show that no mode altered what is
  // inside.
  write_file((fs::path(folder) / "inside.txt").string(), {1, 2, 3});
  const std::string with_separator = folder + native_separator();
  for (const std::string* path : {&folder, &with_separator}) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_READ_ONLY),
                                 static_cast<uint32_t>(ODB_INIT_CREATE),
                                 static_cast<uint32_t>(ODB_INIT_CREATE | ODB_INIT_READ_ONLY)}) {
      SCOPED_TRACE(*path + " flags " + std::to_string(flags));
      const uint32_t expected =
          (flags & ODB_INIT_CREATE) != 0 ? ODB_E_CREATE_FAILED : ODB_E_OPEN_FAILED;
      odb_database* db = kUntouched;
      EXPECT_EQ(init_narrow(flags, *path, &db), expected);
      EXPECT_EQ(init_w(flags, widen(*path), &db), expected);
      EXPECT_EQ(db, kUntouched);
    }
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(files_under(dir.path()), std::vector<std::string>{"folder/inside.txt"});
  EXPECT_EQ(read_file((fs::path(folder) / "inside.txt").string()), (bytes{1, 2, 3}));
}

#ifndef _WIN32
namespace {

// A complete database with one object and no data. Opening it would succeed, so a trap file that
// is wrongly reached shows up as ODB_OK instead of as some other failure.
bytes database_with_object() {
  return concat({new_file_header(), record(3, 1, ODB_ATTR_OBJECT, {})});
}

}  // namespace

// On Linux the 8-bit path is UTF-8 and the UTF-16 path is turned into UTF-8:
// text that is not well formed cannot be converted, and no file is opened or
// made under it or under a substitute for it.
TEST(PathResolution, IllFormedUtf8IsRefused) {
  struct text_case {
    const char* name;
    std::string sequence;
    std::string lenient;  // what a lenient decoder would make of it, if a name
  };
  // Two rows traced: C1 A1 carries the bits of 0x61, the letter 'a', in a longer form than
  // allowed. ED A0 BD and ED B8 80 encode D83D and DE00, which together mean U+1F600, properly
  // written F0 9F 98 80.
  const text_case cases[] = {
      {"lead byte without continuation", "\xC3\x28", ""},
      {"overlong slash", "\xC0\xAF", ""},
      {"overlong letter", "\xC1\xA1", "a"},
      {"overlong three bytes", "\xE0\x81\xA1", "a"},
      {"encoded high surrogate", "\xED\xA0\x80", ""},
      {"encoded low surrogate", "\xED\xBF\xBF", ""},
      {"surrogate pair encoded one by one", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", ""},
      {"five-byte form", "\xF8\x88\x80\x80\x80", ""},
      {"lone continuation byte", "\x80", ""},
      {"byte FF", "\xFF", ""},
      {"truncated sequence", "\xE2\x82", ""},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string path = dir.file("bad" + c.sequence + ".xdb");
    for (const uint32_t flags : {static_cast<uint32_t>(ODB_INIT_CREATE),
                                 static_cast<uint32_t>(ODB_INIT_CREATE | ODB_INIT_READ_ONLY)}) {
      odb_database* db = kUntouched;
      EXPECT_EQ(init_narrow(flags, path, &db), ODB_E_CREATE_FAILED);
      EXPECT_EQ(db, kUntouched);
    }
    // Has to come before the traps are written, while the directory is still expected to be empty.
    EXPECT_TRUE(files_under(dir.path()).empty());

    // Files under the very bytes, under replacement characters and under the
    // lenient reading exist; none is opened.
    std::vector<std::string> traps = {path, dir.file("bad\xEF\xBF\xBD.xdb"),
                                      dir.file("bad\xEF\xBF\xBD\xEF\xBF\xBD.xdb")};
    if (!c.lenient.empty()) traps.push_back(dir.file("bad" + c.lenient + ".xdb"));
    // One and two replacement characters are both covered, because decoders differ in how many
    // they substitute for a bad sequence.
    for (const std::string& trap : traps) write_file(trap, database_with_object());
    for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_READ_ONLY)}) {
      odb_database* db = kUntouched;
      EXPECT_EQ(init_narrow(flags, path, &db), ODB_E_OPEN_FAILED);
      EXPECT_EQ(db, kUntouched);
    }
    // The names are distinct, so an equal count means that the refused opens neither added nor
    // removed a file.
    EXPECT_EQ(files_under(dir.path()).size(), traps.size());
  }
}

TEST(PathResolution, UnpairedSurrogateIsRefused) {
  struct text_case {
    const char* name;
    ustr units;
  };
  // The reversed pair holds both halves, so checking only that each kind is present would not be
  // enough; order counts too.
  const text_case cases[] = {
      {"high surrogate", ustr{0xD800}},
      {"low surrogate", ustr{0xDC00}},
      {"pair in reverse order", ustr{0xDC00, 0xD800}},
      {"two high surrogates", ustr{0xD83D, 0xD83D}},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const ustr path = widen(dir.file("bad")) + c.units + units(u".xdb");
    // Here the surrogate is the last unit, so a high one is followed by the terminator instead of
    // by another character.
    const ustr at_end = widen(dir.file("bad")) + c.units;
    for (const ustr* p : {&path, &at_end}) {
      for (const uint32_t flags : {static_cast<uint32_t>(ODB_INIT_CREATE),
                                   static_cast<uint32_t>(ODB_INIT_CREATE | ODB_INIT_READ_ONLY)}) {
        odb_database* db = kUntouched;
        EXPECT_EQ(init_w(flags, *p, &db), ODB_E_CREATE_FAILED);
        EXPECT_EQ(db, kUntouched);
      }
    }
    EXPECT_TRUE(files_under(dir.path()).empty());

    // The same units written as three bytes each, and the replacement
    // character, name existing files; neither is opened.
    write_file(narrow(path), database_with_object());
    write_file(dir.file("bad\xEF\xBF\xBD.xdb"), database_with_object());
    write_file(dir.file("bad\xEF\xBF\xBD\xEF\xBF\xBD.xdb"), database_with_object());
    // The name that would result if the bad units were simply dropped.
    write_file(dir.file("bad.xdb"), database_with_object());
    for (const uint32_t flags : {0u, static_cast<uint32_t>(ODB_INIT_READ_ONLY)}) {
      odb_database* db = kUntouched;
      EXPECT_EQ(init_w(flags, path, &db), ODB_E_OPEN_FAILED);
      EXPECT_EQ(db, kUntouched);
    }
    EXPECT_EQ(files_under(dir.path()).size(), 4u);
  }
}
#endif
