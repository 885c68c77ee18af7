// SPDX-License-Identifier: MIT
// The xferdb command-line tool, run as a program: usage and input errors,
// dump and load round trips, check on every damaged shape an open refuses and
// on what it accepts but warns of, stat's figures, salvage of torn and
// damaged files, compact, and salvage after a writer killed at random moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "tool_fixture.h"
#include "tool_process.h"
#include "xferdb/result_names.h"

using namespace odb_test;

namespace {

// Runs the tool as a child process on files built byte by byte or through the library, and holds
// its exit codes, output and result files against expectations. The hand-built images fix offsets
// and counts exactly; the library-built ones bring reused and free slots. Two readers check the
// results independently of the tool: show asks the library for walks and values, whole_records
// reads the raw bytes. The expected tables rest on the same record layout and walk order as these
// readers, so they change together. The later tests draw databases, damage and kill moments at
// random and put the seed in the trace.
bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// What the library shows of a database: for each type asked, the objects in
// walk order, each with its attributes in walk order and their values.
struct shown_object {
  // Both stay 0 until show fills them in, and 0 is also a valid type and a valid id, so a default
  // object equals a shown object (0, 0) without attributes.
  uint32_t type = 0;
  uint32_t id = 0;
  // Pairs of attribute id and value in walk order. An object of id 0 keeps this empty, since show
  // opens no context for it.
  std::vector<std::pair<uint32_t, bytes>> attributes;
  // Vectors compare element by element, so the same attributes in another walk order make two
  // objects unequal. The round-trip tests rely on this to check order as well as content.
  bool operator==(const shown_object& o) const {
    return type == o.type && id == o.id && attributes == o.attributes;
  }
};
using shown_db = std::vector<shown_object>;

// Used by googletest when a comparison of shown_db fails. Values appear by length alone, so two
// objects that differ just in the bytes of a value print alike.
std::ostream& operator<<(std::ostream& os, const shown_object& o) {
  os << "(" << o.type << ", " << o.id << ") {";
  for (const auto& [a, v] : o.attributes) os << " " << a << ":" << v.size() << "B";
  return os << " }";
}

// Opens the file read-only and follows the object walk of each type in the order the caller gives.
// Types not listed are not looked at, so a caller must name each type whose loss it wants to
// notice. Failures are EXPECTs because googletest's ASSERTs cannot be used in a function that
// returns a value.
shown_db show(const std::string& path, const std::vector<uint32_t>& types) {
  shown_db out;
  handle db;
  const uint32_t rc = db.open(path, ODB_INIT_READ_ONLY);
  EXPECT_EQ(rc, ODB_OK) << path;
  // After a failed open the result is empty, and so would be that of a second failed open. The
  // EXPECT above keeps such a pair from passing as equal.
  if (rc != ODB_OK) return out;
  for (const uint32_t type : types) {
    for (const uint32_t id : object_walk(db, type)) {
      shown_object o;
      o.type = type;
      o.id = id;
      // Id 0 is listed by the walk but gets no context here, so it is shown with its type and id
      // alone.
      if (id != 0) {
        odb_object_ctx* ctx = nullptr;
        EXPECT_EQ(ODB_obj_create_ctx(db, type, id, 0, &ctx), ODB_OK);
        // Without a context the object is left out of the result altogether, so a later comparison
        // with a complete list differs too.
        if (ctx == nullptr) continue;
        for (const attribute_item& item : attribute_walk(ctx)) {
          // The attribute walk gives the id first and the value's length second; the buffer is
          // made exactly that long before the value is asked for.
          bytes value(item.second);
          uint32_t size = item.second;
          EXPECT_EQ(ODB_obj_get_attribute(ctx, item.first, 0, value.data(), &size), ODB_OK);
          o.attributes.push_back({item.first, value});
        }
        ODB_obj_close_ctx(ctx);
      }
      out.push_back(o);
    }
  }
  return out;
}

// The records of an image as an open walks them, up to the first that
// cannot be read whole.
struct image_record {
  // The first byte of the record, and in end the byte after its last one. A record at 170 with 3
  // data bytes has end 170 + 22 + 3 = 195, which is where the next one starts.
  size_t offset = 0;
  size_t end = 0;
  // Bit 0 marks a deleted record, that is a free slot; the tests mask it with 1 to tell live
  // records from free ones.
  uint16_t flags = 0;
  uint32_t type = 0, id = 0, attribute = 0, size = 0;
};
// Collects live and deleted records alike, in file order. stop receives the offset where the walk
// ended: it equals the image's size when the whole file could be read, and otherwise points at the
// first bytes that are not a whole record.
std::vector<image_record> whole_records(const bytes& image, size_t* stop = nullptr) {
  std::vector<image_record> out;
  // The walk starts at the header_size stored at byte 16, not at a fixed 148. An image too short
  // for a file header starts at its own end, so it yields no records and a stop equal to its size.
  size_t p = image.size() >= 148 ? get_u16(image, 16) : image.size();
  // The room for 22 bytes is tested before the tag, so none of the header fields read below can
  // lie outside the image.
  while (p + 22 <= image.size() && get_u16(image, p) == 0x5BFB) {
    image_record r;
    r.offset = p;
    r.flags = get_u16(image, p + 4);
    r.type = get_u32(image, p + 6);
    r.id = get_u32(image, p + 10);
    r.attribute = get_u32(image, p + 14);
    r.size = get_u32(image, p + 18);
    // The record's own header_size is added rather than 22, so a record with a longer header is
    // stepped over correctly: at 170 with header_size 30 and 2 data bytes it ends at 202.
    r.end = p + get_u16(image, p + 2) + static_cast<size_t>(r.size);
    // A header_size and data size of 0 would leave p where it is and loop for ever; a size
    // reaching past the image would have callers read outside it. In both cases p stays on the bad
    // record and becomes the stop offset.
    if (r.end <= p || r.end > image.size()) break;
    out.push_back(r);
    p = r.end;
  }
  if (stop != nullptr) *stop = p;
  return out;
}

// A code the library has no name for becomes, say, "code 99", so that a comparison still has a
// text to show instead of a null pointer.
std::string result_name_for_test(uint32_t code) {
  const char* name = odb::odb_result_name(code);
  return name != nullptr ? name : "code " + std::to_string(code);
}

class ToolTest : public tool_fixture {};

// A small valid image: object (2, 1) with attributes 10 = "abc" and 11 = "xy".
bytes small_image() {
  // The records start at 148, 170 and 195 and the image ends at 219. Tests below damage it by
  // these numbers, so changing a value's length here moves their targets: the tag at 170, the data
  // size at 195 + 18, the cut at 200.
  return concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {}), record(2, 1, 10, as_bytes("abc")),
                 record(2, 1, 11, as_bytes("xy"))});
}

// --- Usage -----------------------------------------------------------------

TEST_F(ToolTest, WrongArgumentsAreUsageErrors) {
  // A valid database, so that a refusal can come from the arguments alone and not from the file.
  const std::string db = write("db.xdb", small_image());
  struct usage_case {
    std::vector<std::string> args;
    std::string message;
  };
  // The type 4294967296 is 2^32, one more than a 32-bit type can hold, so it must be refused
  // rather than wrapped to 0. The option --type is tried as the last word, where no value follows,
  // and in both its spellings, "--type N" and "--type=N".
  const usage_case cases[] = {
      {{}, "usage: xferdb COMMAND"},
      {{"frobnicate", db}, "unknown command 'frobnicate'"},
      {{"stat"}, "stat takes one FILE"},
      {{"stat", db, db}, "stat takes one FILE"},
      {{"check", "--bogus", db}, "unknown option '--bogus'"},
      {{"dump", db, "--type"}, "--type needs a type number"},
      {{"dump", "--type", "x1", db}, "--type takes a decimal number"},
      {{"dump", "--type=4294967296", db}, "--type takes a decimal number"},
      {{"stat", "--text", db}, "unknown option '--text'"},
      {{"load", db}, "load takes a DUMP and a FILE"},
      {{"salvage", db}, "salvage takes a FILE and an OUT"},
      {{"compact", db, file("a"), file("b")}, "compact takes a FILE and an OUT"},
  };
  for (const usage_case& c : cases) {
    const process_result r = tool(c.args);
    SCOPED_TRACE(describe_run(r));
    // Wrong arguments have an exit code apart from those the other tests expect: 1 for findings, 2
    // for an unusable database, 3 for a bad dump and 4 for a refused output.
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_TRUE(contains(r.err, c.message)) << "expected: " << c.message;
    // The message belongs on stderr; stdout is where dump writes its data, so it has to stay empty
    // on an error.
    EXPECT_EQ(r.out, "");
  }
}

// Goes from the general help to the help of each listed command, so a command added to the tool
// needs its name in this list to be covered.
TEST_F(ToolTest, EveryCommandHasHelpWithItsExitCodes) {
  const process_result top = tool({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  for (const char* name : {"stat", "dump", "load", "check", "salvage", "compact", "view"}) {
    // The blanks around the name make it match as a whole word in the command list, not as part of
    // a sentence or of a longer word.
    EXPECT_TRUE(contains(top.out, std::string("  ") + name + " ")) << name << " not in:\n" << top.out;
    const process_result r = tool({name, "--help"});
    SCOPED_TRACE(describe_run(r));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, std::string("usage: xferdb ") + name + " "));
    EXPECT_TRUE(contains(r.out, "Exit codes: 0 "));
    EXPECT_TRUE(contains(r.out, "--quiet"));
  }
}

// --- Inputs that are missing, not a database, or damaged ---------------------

TEST_F(ToolTest, BadInputsAreNamedWithTheReasonAndTheLibraryCode) {
  const std::string missing = file("missing.xdb");
  bytes foreign = small_image();
  // One changed byte at the start is enough to spoil the signature while all the records behind it
  // stay intact.
  foreign[0] = 'm';
  const std::string not_db = write("foreign.xdb", foreign);
  bytes torn = small_image();
  // The file header is left whole, so the open gets as far as the records and fails with
  // ODB_E_BAD_RECORD, not with ODB_E_BAD_FORMAT as for the foreign file.
  torn[170] = 0;  // the tag of the second record
  const std::string damaged = write("damaged.xdb", torn);
  const std::string out = file("out.xdb");

  struct input_case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> messages;  // in stderr
  };
  // A missing file gives 2 where a database is read but 3 for load, whose input is a dump. The
  // damaged file is not given to salvage here because salvage can rescue its other records; for
  // the directory no more than the path in front of the reason is expected.
  const input_case cases[] = {
      {{"stat", missing}, 2, {missing, "No such file"}},
      {{"dump", missing}, 2, {missing, "No such file"}},
      {{"check", missing}, 2, {missing, "No such file"}},
      {{"salvage", missing, out}, 2, {missing, "No such file"}},
      {{"compact", missing, out}, 2, {missing, "No such file"}},
      {{"load", missing, out}, 3, {missing, "No such file"}},
      {{"stat", not_db}, 2, {not_db, "not a database", "ODB_E_BAD_FORMAT"}},
      {{"dump", not_db}, 2, {not_db, "ODB_E_BAD_FORMAT"}},
      {{"salvage", not_db, out}, 2, {not_db, "bad signature", "nothing to salvage"}},
      {{"stat", damaged}, 2, {damaged, "damaged", "ODB_E_BAD_RECORD", "xferdb check"}},
      {{"dump", damaged}, 2, {damaged, "ODB_E_BAD_RECORD"}},
      {{"compact", damaged, out}, 2, {damaged, "ODB_E_BAD_RECORD"}},
      {{"check", dir_.path()}, 2, {dir_.path() + ": "}},
      {{"stat", dir_.path()}, 2, {dir_.path() + ": "}},
  };
  for (const input_case& c : cases) {
    const process_result r = tool(c.args);
    SCOPED_TRACE(c.args[0] + "\n" + describe_run(r));
    EXPECT_EQ(r.exit_code, c.exit_code);
    for (const std::string& m : c.messages) EXPECT_TRUE(contains(r.err, m)) << "expected: " << m;
    // All cases share one output name and nothing removes it in between, so a file left by one
    // failing command would make the following cases fail as well.
    EXPECT_FALSE(file_exists(out));
  }
}

// --- Dump and load -------------------------------------------------------------

// A database made through the library whose walks are not simply the order of
// creation: slots of removed objects and deleted values are reused, and one
// object of id 0 comes first in its type's walk.
void build_varied_database(const std::string& path) {
  // The order of the calls below decides which slots are free at each moment, and so the walks the
  // round-trip test asserts. ASSERTs here end just this function, so callers must look at
  // HasFatalFailure before they use the file.
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  auto set = [](odb_object_ctx* ctx, uint32_t attribute, const bytes& value) {
    // An empty value needs a non-null pointer, because a null pointer with size 0 deletes the
    // attribute, as done near the end of this function. The data() of an empty vector may be null,
    // so the address of this byte is passed instead.
    static const uint8_t empty = 0;
    ASSERT_EQ(ODB_obj_set_attribute(ctx, attribute, 0, value.empty() ? &empty : value.data(),
                                    static_cast<uint32_t>(value.size())),
              ODB_OK);
  };
  // Holds each byte value from 0 to 255 once, so both dump encodings have to carry the whole
  // range, including quotes, line ends and NUL.
  bytes every_byte(256);
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<uint8_t>(i);

  odb_object_ctx* ctx = nullptr;
  uint32_t id = 0;
  // The first type-1 object of a new file gets id 0xFFFFFFFF.
  ASSERT_EQ(ODB_obj_new(db, 1, &id, &ctx), ODB_OK);
  ASSERT_EQ(id, 0xFFFFFFFFu);
  set(ctx, 1, every_byte);
  set(ctx, 2, {});
  set(ctx, 0xFFFFFFFE, as_bytes("quote \" backslash \\ newline \n tab \t cr \r end"));
  // One ctx variable serves all the objects, and the next call overwrites it, so each context is
  // closed before the next object is made.
  ODB_obj_close_ctx(ctx);
  // Ids on both sides of the sign bit, 0x7FFFFFFF and 0x80000000, and in no sorted order: code
  // that treated ids as signed or sorted them would give another walk or another number. Each
  // object's value spells its id, so a mix-up shows.
  for (const uint32_t big : {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFEu, 1u, 2u}) {
    ASSERT_EQ(ODB_obj_import(db, 1, big, &ctx), ODB_OK);
    set(ctx, 0x80000000u, as_bytes("id " + std::to_string(big)));
    ODB_obj_close_ctx(ctx);
  }
  // Type 0 with its object 0 first made, then others.
  ASSERT_EQ(ODB_obj_import(db, 0, 0, &ctx), ODB_OK);
  ODB_obj_close_ctx(ctx);
  ASSERT_EQ(ODB_obj_import(db, 0, 5, &ctx), ODB_OK);
  set(ctx, 7, bytes(300, 0xAB));
  ODB_obj_close_ctx(ctx);
  // A spare object whose slot is given to a later object of type 9.
  ASSERT_EQ(ODB_obj_import(db, 4, 1, &ctx), ODB_OK);
  ODB_obj_close_ctx(ctx);
  // The new objects get the ids 1 to 4, and attribute 10 is i + 1 bytes long: 2 bytes in object 2
  // and 3 bytes in object 3. The later steps on type 7 depend on these lengths.
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(ODB_obj_new(db, 7, &id, &ctx), ODB_OK);
    set(ctx, 10, bytes(i + 1, static_cast<uint8_t>(i)));
    set(ctx, 20, every_byte);
    set(ctx, 30, {});
    ODB_obj_close_ctx(ctx);
  }
  // Type 9: object 0 appended, then object 3 in the earlier slot of (4, 1):
  // the walk lists 0 before 3.
  ASSERT_EQ(ODB_obj_import(db, 9, 0, &ctx), ODB_OK);
  ODB_obj_close_ctx(ctx);
  ASSERT_EQ(ODB_obj_create_ctx(db, 4, 1, 0, &ctx), ODB_OK);
  // Frees the slot of (4, 1), which lies before that of (9, 0). No other slot is free at this
  // point, so the next object made lands there.
  ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
  ODB_obj_close_ctx(ctx);
  ASSERT_EQ(ODB_obj_import(db, 9, 3, &ctx), ODB_OK);
  set(ctx, 8, as_bytes("seven b"));
  ODB_obj_close_ctx(ctx);
  // Type 7: remove object 2, resize a value of object 3 into a free slot of
  // object 2's, make object 5 which takes object 2's own slot.
  ASSERT_EQ(ODB_obj_create_ctx(db, 7, 2, 0, &ctx), ODB_OK);
  // Leaves free slots for the object record itself and for its values of 2, 256 and 0 bytes; the
  // calls that follow take slots of these sizes again.
  ASSERT_EQ(ODB_obj_remove(ctx), ODB_OK);
  ODB_obj_close_ctx(ctx);
  // Attribute 10 shrinks from 3 bytes to 2, the length of object 2's deleted value, and the new
  // attribute 40 has the 256 bytes of object 2's attribute 20. Both therefore have a free slot of
  // their exact size.
  ASSERT_EQ(ODB_obj_create_ctx(db, 7, 3, 0, &ctx), ODB_OK);
  set(ctx, 10, bytes(2, 0x55));
  set(ctx, 40, every_byte);
  ODB_obj_close_ctx(ctx);
  // Id 2 is not given out again: the new object is number 5 although it sits in the place of
  // object 2. Its 3-byte value has the length that object 3's attribute 10 had before it shrank.
  ASSERT_EQ(ODB_obj_new(db, 7, &id, &ctx), ODB_OK);
  set(ctx, 10, as_bytes("new"));
  ODB_obj_close_ctx(ctx);
  // The greatest type is in use too.
  ASSERT_EQ(ODB_obj_import(db, 0xFFFFFFFFu, 0xFFFFFFFFu, &ctx), ODB_OK);
  set(ctx, 0xFFFFFFFE, as_bytes("last"));
  ODB_obj_close_ctx(ctx);
  // Free slots that stay free: an empty value and a 300-byte one deleted.
  ASSERT_EQ(ODB_obj_create_ctx(db, 1, 0xFFFFFFFFu, 0, &ctx), ODB_OK);
  // A null pointer with size 0 deletes the attribute. Nothing is written afterwards, so this slot
  // and the one freed next are still free when the file is closed, which the compact test needs.
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 2, 0, nullptr, 0), ODB_OK);
  ODB_obj_close_ctx(ctx);
  ASSERT_EQ(ODB_obj_create_ctx(db, 0, 5, 0, &ctx), ODB_OK);
  ASSERT_EQ(ODB_obj_set_attribute(ctx, 7, 0, nullptr, 0), ODB_OK);
  ODB_obj_close_ctx(ctx);
  // The close is checked here because the tool, another process, reads the file next.
  ASSERT_EQ(db.close(), ODB_OK);
}

// Must name each type that build_varied_database uses, as show sees no others. Type 4 is listed
// although its one object was removed: its walk has to stay empty in the copies too.
const std::vector<uint32_t> kVariedTypes = {0, 1, 4, 7, 9, 0xFFFFFFFFu};

// The database goes through dump, load and a second dump. Equal dump texts show that the tool
// agrees with itself; show and the raw records then confirm it without the tool's help.
TEST_F(ToolTest, DumpThenLoadGivesTheSameDatabaseInBothEncodings) {
  const std::string original = file("original.xdb");
  build_varied_database(original);
  // An ASSERT that failed inside the builder has returned to this point, and without this line the
  // test would go on with a half-made file.
  ASSERT_FALSE(HasFatalFailure());
  const shown_db before = show(original, kVariedTypes);
  {
    // The fixture is what it claims: id 0 first in the walk of type 9, a
    // reused slot in the middle of type 7's walk and of object (7, 3)'s.
    handle db;
    // Opened in a block of its own so that the handle's life ends before the tool opens the same
    // file.
    ASSERT_EQ(db.open(original, ODB_INIT_READ_ONLY), ODB_OK);
    ASSERT_EQ(object_walk(db, 9), (std::vector<uint32_t>{0, 3}));
    // The walk runs from the end of the file to its start. In the file type 7 stands as 1, 5 (in
    // object 2's place), 3, 4, which read backwards gives 4, 3, 5, 1.
    ASSERT_EQ(object_walk(db, 7), (std::vector<uint32_t>{4, 3, 5, 1}));
  }

  for (const bool text : {false, true}) {
    SCOPED_TRACE(text ? "--text" : "hex");
    std::vector<std::string> dump_args = {"dump", original};
    // The option goes in right behind the command so that the path remains the last word; the
    // second dump replaces that last word with the loaded file.
    if (text) dump_args.insert(dump_args.begin() + 1, "--text");
    const process_result first = tool(dump_args);
    ASSERT_EQ(first.exit_code, 0) << describe_run(first);
    // Nothing on stderr: no warning, and no progress bar when it is no terminal.
    EXPECT_EQ(first.err, "");
    const std::string dump_path = write(text ? "text.dump" : "hex.dump", as_bytes(first.out));
    const std::string loaded = file(text ? "text.xdb" : "hex.xdb");
    const process_result load = tool({"load", dump_path, loaded});
    ASSERT_EQ(load.exit_code, 0) << describe_run(load);
    EXPECT_EQ(load.err, "");

    dump_args.back() = loaded;
    const process_result second = tool(dump_args);
    EXPECT_EQ(second.exit_code, 0);
    // The lines come in walk order, so equal texts require load to have restored the order of
    // objects and attributes and not just their contents.
    EXPECT_EQ(second.out, first.out);
    // Independently of the dump: the library shows the same walks and values.
    const shown_db after = show(loaded, kVariedTypes);
    EXPECT_EQ(after, before);
    // And the loaded file holds nothing but those records.
    const bytes image = read_file(loaded);
    size_t stop = 0;
    const std::vector<image_record> records = whole_records(image, &stop);
    // The walk must reach the end of the file. Without this check a broken record would cut the
    // list short and the loop below would pass on the records before it.
    EXPECT_EQ(stop, image.size());
    for (const image_record& r : records) EXPECT_EQ(r.flags & 1, 0) << "deleted record at " << r.offset;
  }
  // Both encodings describe one database.
  const process_result hex_of_text = tool({"dump", file("text.xdb")});
  const process_result hex_of_hex = tool({"dump", file("hex.xdb")});
  EXPECT_EQ(hex_of_text.out, hex_of_hex.out);
}

// The records are placed so that walk order and file order differ: object (2, 7) is the last
// record and yet comes first in the dump, and attribute 11 comes before 10.
TEST_F(ToolTest, DumpWritesTheDocumentedLines) {
  const std::string db = write("db.xdb", concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {}),
                                                 record(2, 1, 10, as_bytes("a\"\\\n\x01\xFF")),
                                                 record(2, 1, 11, {}),
                                                 record(3, 4294967295u, 0xFFFFFFFF, {}),
                                                 record(2, 7, 0xFFFFFFFF, {})}));
  struct dump_case {
    std::vector<std::string> options;
    std::vector<std::string> lines;
  };
  // The 6-byte value is a, a quote, a backslash, a newline, 01 and FF: 61 22 5c 0a 01 ff in hex.
  // The end line counts the objects and attributes actually written, so --type 3 ends with 1 0,
  // and a type that does not occur gives 0 0 and still succeeds.
  const dump_case cases[] = {
      {{},
       {"xferdb-dump 1", "object 2 7", "object 2 1", "attribute 11 0 hex",
        "attribute 10 6 hex 61225c0a01ff", "object 3 4294967295", "end 3 2"}},
      {{"--text"},
       {"xferdb-dump 1", "object 2 7", "object 2 1", "attribute 11 0 text \"\"",
        "attribute 10 6 text \"a\\\"\\\\\\n\\x01\\xff\"", "object 3 4294967295", "end 3 2"}},
      {{"--type", "3"}, {"xferdb-dump 1", "object 3 4294967295", "end 1 0"}},
      {{"--type=5"}, {"xferdb-dump 1", "end 0 0"}},
  };
  for (const dump_case& c : cases) {
    std::vector<std::string> args = {"dump"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(db);
    const process_result r = tool(args);
    SCOPED_TRACE(describe_run(r));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.out), c.lines);
  }
}

// These files open without an error but hold something the dump cannot express. The dump must
// still be complete in itself, with an end line that counts what was written, while a warning and
// exit code 1 report the rest.
TEST_F(ToolTest, DumpNamesWhatTheLibraryCannotReadApart) {
  const bytes object = record(2, 1, 0xFFFFFFFF, {});
  struct odd_case {
    const char* name;
    bytes image;
    std::vector<std::string> lines;
    std::string warning;
  };
  // In the first case the value "a" of object (3, 0) is left out, so two objects and one attribute
  // remain: end 2 1. With two records of one attribute the later wins: 6e6577 is "new". The
  // repeated object is written once and counted once.
  const odd_case cases[] = {
      {"attributes of an object of id 0",
       concat({new_file_header(), record(3, 0, 0xFFFFFFFF, {}), record(3, 0, 5, as_bytes("a")),
               record(3, 8, 0xFFFFFFFF, {}), record(3, 8, 5, as_bytes("b"))}),
       {"xferdb-dump 1", "object 3 8", "attribute 5 1 hex 62", "object 3 0", "end 2 1"},
       "object (3, 0) has attributes"},
      {"two object records of one object", concat({new_file_header(), object, object}),
       {"xferdb-dump 1", "object 2 1", "end 1 0"}, "object (2, 1) has a second object record"},
      {"two records of one attribute",
       concat({new_file_header(), object, record(2, 1, 7, as_bytes("old")), record(2, 1, 7, as_bytes("new"))}),
       {"xferdb-dump 1", "object 2 1", "attribute 7 3 hex 6e6577", "end 1 1"},
       "attribute 7 of object (2, 1) has a second record"},
      {"an attribute record of id 0", concat({new_file_header(), object, record(2, 1, 0, as_bytes("?"))}),
       {"xferdb-dump 1", "object 2 1", "end 1 0"}, "object (2, 1) has an attribute record of id 0"},
  };
  for (const odd_case& c : cases) {
    const std::string path = write("odd.xdb", c.image);
    const process_result r = tool({"dump", path});
    SCOPED_TRACE(std::string(c.name) + "\n" + describe_run(r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.out), c.lines);
    EXPECT_TRUE(contains(r.err, "warning: " + c.warning)) << "expected: " << c.warning;
  }
}

// The first load takes its dump from stdin, named "-", and that dump has "\r\n" line ends, which
// must be accepted like plain "\n".
TEST_F(ToolTest, LoadReadsStdinAndRefusesToReplaceAFileUnlessForced) {
  const std::string dump = write("in.dump", as_bytes("xferdb-dump 1\r\nobject 6 2\r\n"
                                                     "attribute 3 2 text \"hi\"\r\nend 1 1\r\n"));
  const std::string out = file("out.xdb");
  const process_result first = tool({"load", "-", out}, dump);
  ASSERT_EQ(first.exit_code, 0) << describe_run(first);
  shown_object expected;
  expected.type = 6;
  expected.id = 2;
  expected.attributes = {{3, as_bytes("hi")}};
  EXPECT_EQ(show(out, {6}), shown_db{expected});

  // The bytes are kept for the comparison after the refusal: an exit code of 4 is not enough if
  // the file was already emptied or touched.
  const bytes kept = read_file(out);
  const std::string other = write("other.dump", as_bytes("xferdb-dump 1\nobject 6 9\nend 1 0\n"));
  const process_result refused = tool({"load", other, out});
  EXPECT_EQ(refused.exit_code, 4) << describe_run(refused);
  EXPECT_TRUE(contains(refused.err, "exists already"));
  EXPECT_EQ(read_file(out), kept);
  const process_result forced = tool({"load", "--force", other, out});
  EXPECT_EQ(forced.exit_code, 0) << describe_run(forced);
  // The forced load must leave object (6, 9) alone. As the comparison is with a list of one
  // object, it would fail if the new dump had been merged into the old file and (6, 2) were still
  // there.
  expected.id = 9;
  expected.attributes.clear();
  EXPECT_EQ(show(out, {6}), shown_db{expected});
}

// Each dump has one fault that should be reported at the line where it is found, counting the
// version line as 1. A missing end line is reported at the last line there is, and wrong totals at
// the end line itself.
TEST_F(ToolTest, MalformedDumpsAreRejectedWithTheirLineNumber) {
  struct bad_dump {
    std::string text;
    size_t line;  // 0: no line number
    std::string message;
  };
  // The number 4294967296 is 2^32 and does not fit an id. Attribute 4294967295 does fit but is
  // refused: it is 0xFFFFFFFF, the value that marks an object's own record in the file. The value
  // 0g1 is both of odd length and not hex, and the odd length is what must be named.
  const bad_dump cases[] = {
      {"", 0, "the dump is empty"},
      {"object 1 1\nend 1 0\n", 1, "the first line must be 'xferdb-dump 1'"},
      {"xferdb-dump 2\nend 0 0\n", 1, "dump version '2' is not known"},
      {"xferdb-dump 1\nobject 1\nend 1 0\n", 2, "'object TYPE ID'"},
      {"xferdb-dump 1\nobject 1 4294967296\nend 1 0\n", 2, "object id '4294967296'"},
      {"xferdb-dump 1\nobject -1 2\nend 1 0\n", 2, "object type '-1'"},
      {"xferdb-dump 1\nobject 1 2\nobject 1 2\nend 2 0\n", 3, "appears a second time"},
      {"xferdb-dump 1\nattribute 5 1 hex 00\nend 0 1\n", 2, "before any object line"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 2 hex 0g1\nend 1 1\n", 3, "odd number of digits"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 2 hex 0g11\nend 1 1\n", 3, "not a hex digit"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 3 hex 0011\nend 1 1\n", 3, "says 3 bytes but its value has 2"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 2 text \"ab\nend 1 1\n", 3, "no closing quote"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 2 text \"a\\q\"\nend 1 1\n", 3, "unknown escape \\q"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 1 text \"\\x4\"\nend 1 1\n", 3, "\\x without two hex digits"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 1 text \"a\" b\nend 1 1\n", 3, "after its closing quote"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 1 base64 QQ==\nend 1 1\n", 3, "'base64' is not 'hex' or 'text'"},
      {"xferdb-dump 1\nobject 1 2\nattribute 0 1 hex 00\nend 1 1\n", 3, "attribute id 0 is reserved"},
      {"xferdb-dump 1\nobject 1 2\nattribute 4294967295 0 hex\nend 1 1\n", 3, "is reserved"},
      {"xferdb-dump 1\nobject 1 2\nattribute 5 0 hex\nattribute 5 0 hex\nend 1 2\n", 4, "appears a second time in one object"},
      {"xferdb-dump 1\nobject 1 2\nend 2 0\n", 3, "counts 2 objects and 0 attributes, the dump holds 1 and 0"},
      {"xferdb-dump 1\nobject 1 2\n", 2, "ends without its end line"},
      {"xferdb-dump 1\nobject 1 2\nend 1 0\nobject 1 3\n", 4, "text after the end line"},
      {"xferdb-dump 1\nthing 1 2\nend 0 0\n", 2, "unknown line kind 'thing'"},
      {"xferdb-dump 1\nobject 1 0\nattribute 5 0 hex\nend 1 1\n", 3, "no attribute of an object of id 0"},
  };
  for (const bad_dump& c : cases) {
    const std::string dump = write("bad.dump", as_bytes(c.text));
    const std::string out = file("out.xdb");
    const process_result r = tool({"load", dump, out});
    SCOPED_TRACE(c.text + "\n" + describe_run(r));
    EXPECT_EQ(r.exit_code, 3);
    const std::string where = c.line > 0 ? dump + ":" + std::to_string(c.line) + ": " : dump + ": ";
    EXPECT_TRUE(contains(r.err, where)) << "expected: " << where;
    EXPECT_TRUE(contains(r.err, c.message)) << "expected: " << c.message;
    // A fault in the last line has to leave no output behind either, although valid objects may
    // have been read before it.
    EXPECT_FALSE(file_exists(out)) << "a malformed dump made a file";
  }
}

// --- check -------------------------------------------------------------------

TEST_F(ToolTest, CheckReportsEveryShapeAnOpenRefusesAtItsOffset) {
  const bytes good = small_image();  // records at 148, 170, 195; 219 bytes
  // Gives a copy of the good image with the values written from offset on. The copy keeps its
  // length, and at() throws when an offset lies outside it, so a mistyped offset cannot write
  // beyond the buffer.
  auto with = [&](size_t offset, std::initializer_list<uint8_t> values) {
    bytes b = good;
    size_t i = offset;
    for (const uint8_t v : values) b.at(i++) = v;
    return b;
  };
  bytes long_header = good;
  // The image is 219 bytes long, so 220 is the smallest header_size that points past its end.
  put_u16(long_header, 16, 220);
  // A deleted record at 170 with header_size 0 and no data: the next record would start at 170
  // again. Its 22 header bytes are all present and tagged, so the failure to advance is the one
  // thing wrong.
  bytes no_advance = concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {}),
                             record_header(0, 0, 0, 0, 1, 0)});
  bytes past_end = good;
  // The data size lies 18 bytes into the record header. The record now claims to end at 195 + 22 +
  // 3 = 220, one byte past the file's 219.
  put_u32(past_end, 195 + 18, 3);  // "xy" said to be 3 bytes
  bytes stray_short = concat({good, bytes(10, 0x11)});
  // With 22 bytes there is room for a header, so the tag is looked at and found missing. The 10
  // bytes above are too few for that, which is why the two tails give different result codes.
  bytes stray_long = concat({good, bytes(22, 0)});

  struct shape {
    const char* name;
    bytes image;
    int exit_code;
    size_t offset;
    std::string code;
    std::string words;
  };
  // Faults in the file header exit with 2 and faults in the records with 1. The offset is where
  // the field or record begins, not the changed byte: byte 15 is reported under the signature at
  // 0, and byte 19, the high byte of the version, turns 0x0100 into 0x0200 and is reported at 18.
  const shape cases[] = {
      {"short header", bytes(good.begin(), good.begin() + 147), 2, 0, "ODB_E_READ", "the file is 147 bytes long, shorter than the 148-byte file header"},
      {"signature", with(15, {'b'}), 2, 0, "ODB_E_BAD_FORMAT", "bad signature (bytes 0-15 read 4D 6F"},
      {"major version", with(19, {2}), 2, 18, "ODB_E_BAD_FORMAT", "unknown format version 0x0200"},
      {"header past the end", long_header, 2, 16, "ODB_E_BAD_FORMAT", "the file header's header_size 220 points past the end of the file (219 bytes)"},
      {"no tag", with(170, {0xFB, 0x5C}), 1, 170, "ODB_E_BAD_RECORD", "record without its tag (found FB 5C"},
      {"cannot advance", no_advance, 1, 170, "ODB_E_BAD_RECORD", "record that cannot advance the walk (header_size 0, data_size 0)"},
      {"past the end", past_end, 1, 195, "ODB_E_BAD_RECORD", "record running past the end of the file (header_size 22, data_size 3, ends at 220"},
      {"stray tail bytes", stray_short, 1, 219, "ODB_E_READ", "only 10 bytes left at the end of the file, too few for a record header"},
      {"stray tail without a tag", stray_long, 1, 219, "ODB_E_BAD_RECORD", "record without its tag (found 00 00"},
  };
  for (const shape& c : cases) {
    const std::string path = write("damaged.xdb", c.image);
    const process_result r = tool({"check", path});
    SCOPED_TRACE(std::string(c.name) + "\n" + describe_run(r));
    EXPECT_EQ(r.exit_code, c.exit_code);
    const std::string line = "error at offset " + std::to_string(c.offset) + ": ";
    EXPECT_TRUE(contains(r.out, line + c.words)) << "expected: " << line << c.words;
    EXPECT_TRUE(contains(r.out, "an open fails with " + c.code));
    // What the library itself answers is printed, and agrees.
    EXPECT_TRUE(contains(r.out, "the library's open answers " + c.code));
    odb_database* db = nullptr;
    // Asks the library directly. The table's code is thereby compared with a real open as well as
    // with what the tool prints about it.
    EXPECT_EQ(result_name_for_test(open_db(path, ODB_INIT_READ_ONLY, &db)), c.code);
    if (db != nullptr) ODB_close(db);
    EXPECT_EQ(read_file(path), c.image) << "check changed the file";
  }
}

// Each image opens with ODB_OK and holds one oddity, so the summary must read exactly 0 errors and
// 1 warning. Any further warning from a new check would show up here.
TEST_F(ToolTest, CheckWarnsOfWhatAnOpenAcceptsButTheLibraryDoesNotWrite) {
  const bytes object = record(2, 1, 0xFFFFFFFF, {});  // 22 bytes, at 148
  // A deleted record of 3 data bytes whose middle byte is 7. Its key is all zero, so the data is
  // the one thing to warn of.
  bytes dirty_deleted = record_header(0, 0, 0, 3, 1);
  dirty_deleted.insert(dirty_deleted.end(), {0, 7, 0});
  bytes keyed_deleted = record_header(2, 1, 10, 0, 1);
  // The header is 30 bytes: the usual 22 and 8 more, filled with 9s, and then the 2 data bytes
  // "ok". The record stays valid because its header_size says where the data begins.
  bytes long_record = record_header(2, 1, 12, 2, 0, 30);
  long_record.insert(long_record.end(), {9, 9, 9, 9, 9, 9, 9, 9, 'o', 'k'});
  bytes long_file_header = new_file_header();
  // The records then start at 150, so the image gets two filler bytes after the 148-byte header.
  // The warning belongs to the field at offset 16, not to the first record.
  put_u16(long_file_header, 16, 150);

  struct warning_case {
    const char* name;
    bytes image;
    size_t offset;
    std::string words;
  };
  // The second record of attribute 10 starts at 170 + 22 + 1 = 193, and its warning points back to
  // the first one at 170. The two attributes of the absent object (5, 6) share one warning, placed
  // at the first of them.
  const warning_case cases[] = {
      {"deleted record with data", concat({new_file_header(), object, dirty_deleted}), 170,
       "deleted record whose 3 data bytes are not all zero"},
      {"deleted record with a key", concat({new_file_header(), object, keyed_deleted}), 170,
       "deleted record with a non-zero key (attribute 10 of object (2, 1))"},
      {"two live records of one key",
       concat({new_file_header(), object, record(2, 1, 10, as_bytes("a")), record(2, 1, 10, as_bytes("b"))}),
       193, "second live record of attribute 10 of object (2, 1) (the first is at offset 170"},
      {"two object records", concat({new_file_header(), object, object}), 170,
       "second live record of object (2, 1)"},
      {"attributes without their object",
       concat({new_file_header(), object, record(5, 6, 10, as_bytes("x")), record(5, 6, 11, {})}), 170,
       "attributes of object (5, 6) without its object record"},
      {"record header_size 30", concat({new_file_header(), object, long_record}), 170,
       "record header_size 30, not 22"},
      {"file header_size 150", concat({long_file_header, bytes(2, 0), object}), 16,
       "file header_size 150, not 148"},
      {"object record with data", concat({new_file_header(), record(2, 1, 0xFFFFFFFF, as_bytes("zz"))}), 148,
       "object record with 2 data bytes"},
  };
  for (const warning_case& c : cases) {
    const std::string path = write("warn.xdb", c.image);
    const process_result r = tool({"check", path});
    SCOPED_TRACE(std::string(c.name) + "\n" + describe_run(r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "warning at offset " + std::to_string(c.offset) + ": " + c.words))
        << "expected: warning at offset " << c.offset << ": " << c.words;
    // The line end in the expected text also rules out the plural "1 warnings".
    EXPECT_TRUE(contains(r.out, "0 errors, 1 warning\n"));
    EXPECT_TRUE(contains(r.out, "the library's open answers ODB_OK"));
  }

  // The library's own files, with deleted values and reused slots, are clean.
  const std::string clean = file("clean.xdb");
  build_varied_database(clean);
  const process_result r = tool({"check", clean});
  EXPECT_EQ(r.exit_code, 0) << describe_run(r);
  EXPECT_TRUE(contains(r.out, "0 errors, 0 warnings"));
}

TEST_F(ToolTest, CheckGoesOnAfterDamageAndReportsTheNextToo) {
  // Records at 148 (22), 170 (25, tag broken), 195 (24), 219 (22, past the end).
  bytes image = concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {}), record(2, 1, 10, as_bytes("abc")),
                        record(2, 1, 11, as_bytes("xy")), record_header(2, 2, 0xFFFFFFFF, 5)});
  // Zeroes the low byte of the tag: FB 5B becomes 00 5B, the bytes the message quotes. The
  // record's size fields stay plausible but must not be trusted, so the tool has to search for the
  // next record at 195.
  image[170] = 0x00;
  const std::string path = write("twice.xdb", image);
  const process_result r = tool({"check", path});
  SCOPED_TRACE(describe_run(r));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.out, "error at offset 170: record without its tag (found 00 5B"));
  EXPECT_TRUE(contains(r.out, "bytes 170 to 194 cannot be read as records; the next plausible record is at offset 195"));
  // The last record claims 5 data bytes and has none: 219 + 22 + 5 = 246, while the file ends at
  // 241. Finding this error shows that the check resumed after the first.
  EXPECT_TRUE(contains(r.out, "error at offset 219: record running past the end"));
  EXPECT_TRUE(contains(r.out, "2 errors, 0 warnings"));
}

// --- stat ----------------------------------------------------------------------

TEST_F(ToolTest, StatCountsTheRecordsOfABuiltFile) {
  // Mixes live records, free slots of two sizes, an attribute without its object and an empty
  // value, so that each count printed by stat differs from the simple number of records.
  const bytes image = concat({
      new_file_header(),
      record(2, 1, 0xFFFFFFFF, {}),
      record(2, 1, 10, as_bytes("abc")),
      record(0, 0, 0, bytes(3, 0), 1),  // a free slot of 3
      record(2, 2, 0xFFFFFFFF, {}),
      record(9, 4, 0xFFFFFFFF, {}),
      record(9, 4, 10, bytes(40, 1)),
      record(0, 0, 0, bytes(3, 0), 1),
      record(0, 0, 0, {}, 1),  // a free slot of 0
      record(9, 5, 10, as_bytes("orphan")),
      record(2, 2, 11, {}),
  });
  const std::string path = write("stat.xdb", image);
  const process_result r = tool({"stat", path});
  SCOPED_TRACE(describe_run(r));
  EXPECT_EQ(r.exit_code, 0);
  // Seven records are live: 3 objects and 4 attributes, whose values take 3 + 40 + 6 + 0 = 49
  // bytes. The orphan is among those 4 and is counted again on its own line. The free slots take 2
  // x 25 + 22 = 72 bytes, headers included.
  const std::vector<std::string> expected = {
      "file: " + path,
      "length: " + std::to_string(image.size()) + " bytes",
      "header_size: 148",
      "version: 0x0100",
      "records: 10 (7 live, 3 deleted)",
      "objects: 3 in 2 types",
      "  type 2: 2 objects",
      "  type 9: 1 object",
      "attributes: 4 (49 bytes of values)",
      "attributes without their object: 1",
      "deleted records: 3 (72 bytes)",
      "  data size 0: 1 record (22 bytes)",
      "  data size 3: 2 records (50 bytes)",
      "largest value: 40 bytes (attribute 10 of object (9, 4) at offset 264)",
  };
  // Compares the whole list, so an additional line or another order fails as well as a wrong
  // figure.
  EXPECT_EQ(lines_of(r.out), expected);
}

// --- salvage -------------------------------------------------------------------

TEST_F(ToolTest, SalvageCutsATornTailBackToTheLastWholeRecord) {
  // Records at 148 (22 bytes), 170 (25), 195 (24), 219 (30): 249 bytes.
  const bytes full = concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {}), record(2, 1, 10, as_bytes("abc")),
                             record(2, 1, 11, as_bytes("xy")), record(2, 1, 12, as_bytes("12345678"))});
  struct cut {
    size_t length;  // the torn file's length
    size_t kept;    // the salvaged file's length
  };
  // The last record needs 219 + 22 + 8 = 249 bytes. At 241 its header is whole but its data is
  // missing, so the record goes and 219 bytes stay. The cut at 148 leaves a database without
  // records, which is complete as it stands.
  const cut cases[] = {
      {249, 249},  // nothing torn
      {248, 219},  // the last value one byte short
      {241, 219},  // the last header whole, no data
      {230, 219},  // inside the last header
      {220, 219},  // one byte of it
      {171, 170},  // one byte of the second record
      {148, 148},  // the header alone
  };
  for (const cut& c : cases) {
    SCOPED_TRACE("torn at " + std::to_string(c.length));
    const bytes torn(full.begin(), full.begin() + static_cast<long>(c.length));
    const std::string path = write("torn.xdb", torn);
    const std::string out = file("salvaged.xdb");
    // The output of the previous case is removed first, because salvage refuses to write over an
    // existing file unless it is given --force.
    remove_file_w(widen(out));
    const process_result r = tool({"salvage", path, out});
    SCOPED_TRACE(describe_run(r));
    // Exit code 1 says that something was dropped. A file that was whole gives 0 and an identical
    // copy.
    EXPECT_EQ(r.exit_code, c.kept == c.length ? 0 : 1);
    EXPECT_EQ(read_file(path), torn) << "salvage changed its input";
    ASSERT_TRUE(file_exists(out));
    EXPECT_EQ(read_file(out), bytes(full.begin(), full.begin() + static_cast<long>(c.kept)));
    if (c.kept != c.length) {
      const size_t dropped = c.length - c.kept;
      // The range names its last byte, not the one after it: cut at 241 it reads 219 to 240 (22
      // bytes), and cut at 220 it reads 219 to 219 (1 byte), with the singular.
      EXPECT_TRUE(contains(r.out, "dropped bytes " + std::to_string(c.kept) + " to " +
                                      std::to_string(c.length - 1) + " (" +
                                      std::to_string(dropped) + (dropped == 1 ? " byte)" : " bytes)")));
      EXPECT_TRUE(contains(r.out, "; dropped 1 stretch (")) << "the count's noun";
    }
    handle db;
    EXPECT_EQ(db.open(out, ODB_INIT_READ_ONLY), ODB_OK);
  }
}

TEST_F(ToolTest, SalvageSkipsDamageInTheMiddleAndKeepsWhatFollows) {
  // Records at 148 (22), 170 (25), 195 (24), 219 (22), 241 (25).
  const std::vector<bytes> records = {record(2, 1, 0xFFFFFFFF, {}), record(2, 1, 10, as_bytes("abc")),
                                      record(2, 1, 11, as_bytes("xy")), record(2, 2, 0xFFFFFFFF, {}),
                                      record(2, 2, 10, as_bytes("def"))};
  struct middle_case {
    const char* name;
    size_t damaged_at;  // a byte set to zero
    // Both ends are inclusive: 170 to 194 is the 25-byte second record.
    size_t dropped_from, dropped_to;
    std::vector<size_t> kept;  // indexes of the records kept
  };
  // The first case loses record 1 alone. In the second, records 1 and 2 lie side by side and must
  // be reported as one stretch, from 170 to the byte before the record at 219.
  const middle_case cases[] = {
      {"a tag", 170, 170, 194, {0, 2, 3, 4}},
      {"two records", 195, 170, 218, {0, 3, 4}},  // the second's data_size made huge below
  };
  for (const middle_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes image = new_file_header();
    for (const bytes& r : records) image.insert(image.end(), r.begin(), r.end());
    // Clears the first byte of a record's tag. In the second case this already hits the third
    // record; the block below adds the second record's tag and a huge data size.
    image[c.damaged_at] = 0;
    if (c.damaged_at == 195) {
      image[170] = 0;               // the second record loses its tag...
      // Were this size believed, the search would jump past the two good records that follow. They
      // have to be found by looking on from inside the damaged stretch.
      put_u32(image, 195 + 18, 0x7FFF0000);  // ...and the third runs far past the end
    }
    const std::string path = write("middle.xdb", image);
    const std::string out = file("salvaged.xdb");
    remove_file_w(widen(out));
    const process_result r = tool({"salvage", path, out});
    SCOPED_TRACE(describe_run(r));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "dropped bytes " + std::to_string(c.dropped_from) + " to " +
                                    std::to_string(c.dropped_to) + " "));
    bytes expected = new_file_header();
    for (const size_t i : c.kept) expected.insert(expected.end(), records[i].begin(), records[i].end());
    // The kept records must follow one another without a gap and unchanged, so the expected file
    // is simply the header and those records joined.
    EXPECT_EQ(read_file(out), expected);
    EXPECT_EQ(read_file(path), image);
    handle db;
    ASSERT_EQ(db.open(out, ODB_INIT_READ_ONLY), ODB_OK);
    // Both object records survive in either case, and the walk lists the later one in the file
    // first.
    EXPECT_EQ(object_walk(db, 2), (std::vector<uint32_t>{2, 1}));
  }
}

TEST_F(ToolTest, SalvageLooksForRecordsAfterAFileHeaderPointingPastTheEnd) {
  bytes image = small_image();
  // The stored header_size is useless here, since it points far beyond the 219 bytes. The records
  // themselves are undamaged and start at the usual 148.
  put_u16(image, 16, 5000);
  const std::string path = write("far.xdb", image);
  const std::string out = file("salvaged.xdb");
  const process_result r = tool({"salvage", path, out});
  SCOPED_TRACE(describe_run(r));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.out, "header_size 5000 points past the end; looking for records from offset 148"));
  // The output equals the undamaged image, header included, so salvage must have written 148 back
  // into the header_size field.
  EXPECT_EQ(read_file(out), small_image());
}

TEST_F(ToolTest, SalvageAndCompactNeverWriteTheirInput) {
  bytes torn = small_image();
  // The cut falls inside the header of the record at 195, which needs 22 bytes and has 5. Salvage
  // therefore has real work to do and would change the file if it wrote to it.
  torn.resize(200);
  const std::string path = write("torn.xdb", torn);
  const std::string good = write("good.xdb", small_image());
  const std::string existing = write("existing.xdb", as_bytes("keep me"));
  struct refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string folder = dir_.path();
  // The option --force lifts the refusal to replace another file but not the one to overwrite the
  // input. The path with "/./" names the input in another spelling, so comparing the two path
  // texts would not be enough to notice it.
  const refusal cases[] = {
      {{"salvage", path, path}, "the output is the input file"},
      {{"salvage", "--force", path, path}, "the output is the input file"},
      {{"salvage", path, folder + "/./torn.xdb"}, "the output is the input file"},
      {{"salvage", path, existing}, "exists already"},
      {{"compact", good, good}, "the output is the input file"},
      {{"compact", good, existing}, "exists already"},
  };
  for (const refusal& c : cases) {
    const process_result r = tool(c.args);
    SCOPED_TRACE(describe_run(r));
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(contains(r.err, c.message)) << "expected: " << c.message;
  }
  // Read after all the cases have run, so that one comparison for each file covers every refusal
  // in the table.
  EXPECT_EQ(read_file(path), torn);
  EXPECT_EQ(read_file(good), small_image());
  EXPECT_EQ(read_file(existing), as_bytes("keep me"));
}

// --- compact -------------------------------------------------------------------

TEST_F(ToolTest, CompactKeepsBothWalksEveryValueAndIdAndDropsFreeSlots) {
  // Compares the compacted file in two ways: through the library for walks and values, and record
  // by record for file order, size and the absence of free slots.
  const std::string original = file("original.xdb");
  build_varied_database(original);
  ASSERT_FALSE(HasFatalFailure());
  const std::string out = file("compact.xdb");
  const process_result r = tool({"compact", original, out});
  ASSERT_EQ(r.exit_code, 0) << describe_run(r);

  EXPECT_EQ(show(out, kVariedTypes), show(original, kVariedTypes));
  const bytes before = read_file(original);
  const bytes after = read_file(out);
  size_t deleted_bytes = 0, deleted = 0;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> live_before, live_after;
  for (const image_record& rec : whole_records(before)) {
    if (rec.flags & 1) {
      ++deleted;
      // A free slot costs its header as well as its data, so the whole record is counted; the file
      // must shrink by exactly this sum.
      deleted_bytes += rec.end - rec.offset;
    } else {
      // The offset is left out on purpose: removing free slots moves the records behind them,
      // while type, id, attribute and size must stay as they were.
      live_before.push_back({rec.type, rec.id, rec.attribute, rec.size});
    }
  }
  size_t stop = 0;
  for (const image_record& rec : whole_records(after, &stop)) {
    EXPECT_EQ(rec.flags, 0) << "a deleted record at " << rec.offset;
    live_after.push_back({rec.type, rec.id, rec.attribute, rec.size});
  }
  EXPECT_EQ(stop, after.size());
  // With no deleted record in the original the size comparison and the message would hold without
  // compact doing anything.
  ASSERT_GT(deleted, 0u) << "the fixture has no free slot";
  EXPECT_EQ(after.size(), before.size() - deleted_bytes);
  // The live records in their file order.
  EXPECT_EQ(live_after, live_before);
  EXPECT_TRUE(contains(r.out, "removed " + std::to_string(deleted) + " deleted records (" +
                                  std::to_string(deleted_bytes) + " bytes)"));
}

TEST_F(ToolTest, CompactKeepsTheFileOrderOfHandBuiltFiles) {
  const bytes deleted3 = record(0, 0, 0, bytes(3, 0), 1);
  const bytes deleted0 = record(0, 0, 0, {}, 1);
  struct order_case {
    const char* name;
    std::vector<bytes> records;  // after the file header
    // When true, the output must equal the live records joined in their original order. When
    // false, the order in the file may change as long as show gives the same result.
    bool same_bytes;  // false: only the walks are the same
  };
  // The first three cases begin with the object (1, 1), so an object precedes the attributes that
  // stand before their own object. The last one starts with an attribute, and that is the
  // difference that costs it the byte-for-byte comparison.
  const order_case cases[] = {
      {"attributes of one size before their object",
       {record(1, 1, 0xFFFFFFFF, {}), record(3, 5, 10, as_bytes("aa")), record(3, 5, 11, as_bytes("bb")),
        record(3, 5, 12, as_bytes("c")), record(3, 5, 13, as_bytes("dd")), record(3, 5, 0xFFFFFFFF, {})},
       true},
      {"an object with attributes before the id 0 of its type",
       {record(1, 1, 0xFFFFFFFF, {}), record(4, 2, 0xFFFFFFFF, {}), record(4, 2, 10, as_bytes("x")),
        record(4, 3, 0xFFFFFFFF, {}), record(4, 2, 11, as_bytes("y")), record(4, 0, 0xFFFFFFFF, {}),
        record(4, 3, 10, as_bytes("z"))},
       true},
      {"free slots between empty values before their object",
       {record(1, 1, 0xFFFFFFFF, {}), deleted3, record(2, 7, 10, {}), deleted0, record(2, 7, 11, {}),
        record(2, 7, 0xFFFFFFFF, {}), record(1, 1, 5, as_bytes("abc")), deleted3},
       true},
      // Before any object is written an attribute cannot hold its place; it
      // and the later attributes of its object follow the object.
      {"attributes before any object",
       {record(5, 1, 1, as_bytes("a")), record(6, 1, 0xFFFFFFFF, {}), record(5, 1, 2, as_bytes("b")),
        record(5, 1, 3, as_bytes("b")), record(5, 1, 0xFFFFFFFF, {}), record(5, 1, 4, as_bytes("c"))},
       false},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes image = new_file_header();
    // Built alongside the image as the file that compact should produce: the header and then the
    // records whose deleted bit, in the flags at offset 4, is clear.
    bytes live = new_file_header();
    for (const bytes& r : c.records) {
      image.insert(image.end(), r.begin(), r.end());
      if ((get_u16(r, 4) & 1) == 0) live.insert(live.end(), r.begin(), r.end());
    }
    const std::string path = write("hand.xdb", image);
    const std::string out = file("hand-compact.xdb");
    // Each case writes to the same output name, and compact without --force would refuse the file
    // left by the case before.
    remove_file_w(widen(out));
    const process_result r = tool({"compact", path, out});
    SCOPED_TRACE(describe_run(r));
    EXPECT_EQ(r.exit_code, 0);
    // The types 1 to 6 cover all that the table uses; a case with a new type needs it added in
    // both calls.
    EXPECT_EQ(show(out, {1, 2, 3, 4, 5, 6}), show(path, {1, 2, 3, 4, 5, 6}));
    // The live records, byte for byte, in their order.
    if (c.same_bytes) {
      EXPECT_EQ(read_file(out), live);
    }
  }
}

TEST_F(ToolTest, CompactNamesTheRecordsTheLibraryCannotCarryOver) {
  // The records lie at 148, 170, 195 and 223. The key (2, 1, 10) occurs at 170 and again at 223,
  // and object (5, 6) has an attribute at 195 but no object record.
  const bytes image = concat({new_file_header(), record(2, 1, 0xFFFFFFFF, {}), record(2, 1, 10, as_bytes("old")),
                              record(5, 6, 10, as_bytes("orphan")), record(2, 1, 10, as_bytes("new!"))});
  const std::string path = write("odd.xdb", image);
  const std::string out = file("out.xdb");
  const process_result r = tool({"compact", path, out});
  SCOPED_TRACE(describe_run(r));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "attribute 10 of object (2, 1) at offset 170 left out: a later live record has the same key"));
  EXPECT_TRUE(contains(r.err, "attribute 10 of object (5, 6) at offset 195 left out: its object has no object record"));
  shown_object expected;
  expected.type = 2;
  expected.id = 1;
  expected.attributes = {{10, as_bytes("new!")}};
  // The later value "new!" is kept, as it is by dump. Type 5 is asked for as well, to show that no
  // object was invented for the orphan.
  EXPECT_EQ(show(out, {2, 5}), shown_db{expected});
}

// --- Databases made by random calls ---------------------------------------------

// Objects of a few types and ids (0 and 0xFFFFFFFF among them) made, removed
// and made again, values of a few sizes written, resized and deleted: free
// slots are reused all the time, so the walks are far from creation order.
// Object (100, 1) is made first and kept.
void build_random_database(const std::string& path, std::mt19937& random) {
  handle db;
  ASSERT_EQ(db.open(path, ODB_INIT_CREATE), ODB_OK);
  odb_object_ctx* ctx = nullptr;
  // The random steps use types 0 to 2, so this object is not touched again and its record stays
  // first in the file. Compact can hold the file order just when an object comes before the
  // attributes, and the test compares that order byte for byte.
  ASSERT_EQ(ODB_obj_import(db, 100, 1, &ctx), ODB_OK);
  ODB_obj_close_ctx(ctx);
  const uint32_t ids[] = {0, 1, 2, 3, 0x80000000u, 0xFFFFFFFFu};
  // The length 3 stands twice and is drawn twice as often, so that freed slots and new values
  // match in size more frequently.
  const uint32_t sizes[] = {0, 1, 3, 3, 8, 40};
  for (int step = 0; step < 300; ++step) {
    const uint32_t type = random() % 3;
    const uint32_t id = ids[random() % 6];
    const uint32_t what = random() % 10;
    // Out of ten draws three import an object, one makes a new one, one removes, one deletes an
    // attribute and four write a value. The last three kinds apply to an object that can be opened
    // and whose id is not 0; otherwise the step does nothing.
    if (what < 3) {
      // The import may fail, for instance for an object that is there already, and that is no
      // error of the test. A context is closed just when the call gave one.
      if (ODB_obj_import(db, type, id, &ctx) == ODB_OK) ODB_obj_close_ctx(ctx);
    } else if (what == 3) {
      uint32_t fresh = 0;
      if (ODB_obj_new(db, type, &fresh, &ctx) == ODB_OK) ODB_obj_close_ctx(ctx);
    } else if (id != 0 && ODB_obj_create_ctx(db, type, id, 0, &ctx) == ODB_OK) {
      if (what == 4) {
        EXPECT_EQ(ODB_obj_remove(ctx), ODB_OK);
      } else if (what == 5) {
        // The attribute may not exist at this moment; deleting it is still expected to answer
        // ODB_OK.
        EXPECT_EQ(ODB_obj_set_attribute(ctx, 1 + random() % 5, 0, nullptr, 0), ODB_OK);
      } else {
        bytes value(sizes[random() % 6]);
        for (uint8_t& b : value) b = static_cast<uint8_t>(random());
        EXPECT_EQ(ODB_obj_set_attribute(ctx, 1 + random() % 5, 0, value.data(),
                                        static_cast<uint32_t>(value.size())),
                  ODB_OK);
      }
      // Reached after a removal too: the context of a removed object still has to be closed.
      ODB_obj_close_ctx(ctx);
    }
  }
  ASSERT_EQ(db.close(), ODB_OK);
}

TEST_F(ToolTest, RandomDatabasesSurviveCompactAndDumpLoad) {
#ifdef _WIN32
  const int databases = 2;
#else
  const int databases = 12;
#endif
  // A new seed for each run widens what is covered over time. It is put in the trace, so a failure
  // can be repeated by setting this seed; all databases draw from one generator, so the run must
  // start again from database 0.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<uint32_t> types = {0, 1, 2, 100};
  for (int n = 0; n < databases; ++n) {
    SCOPED_TRACE("database " + std::to_string(n));
    const std::string path = file("random.xdb");
    const std::string compacted = file("random-compact.xdb");
    const std::string loaded = file("random-load.xdb");
    build_random_database(path, random);
    ASSERT_FALSE(HasFatalFailure());
    const shown_db expected = show(path, types);

    // The output names are the same in each round, hence --force here and for load. An exit code
    // of 0 means that no record had to be left out.
    const process_result compact = tool({"compact", "--force", path, compacted});
    ASSERT_EQ(compact.exit_code, 0) << describe_run(compact);
    EXPECT_EQ(show(compacted, types), expected);
    bytes live = new_file_header();
    const bytes image = read_file(path);
    for (const image_record& r : whole_records(image)) {
      // Gathers the live records from the original's raw bytes. The compacted file has to equal
      // this, which checks file order, something show cannot see.
      if ((r.flags & 1) == 0) live.insert(live.end(), image.begin() + static_cast<long>(r.offset),
                                          image.begin() + static_cast<long>(r.end));
    }
    EXPECT_EQ(read_file(compacted), live) << "the live records are not in their file order";

    const process_result dump = tool({"dump", path});
    ASSERT_EQ(dump.exit_code, 0) << describe_run(dump);
    const std::string dump_path = write("random.dump", as_bytes(dump.out));
    const process_result load = tool({"load", "--force", dump_path, loaded});
    ASSERT_EQ(load.exit_code, 0) << describe_run(load);
    EXPECT_EQ(show(loaded, types), expected);
  }
}

// --- Any damage at all ------------------------------------------------------------

TEST_F(ToolTest, RandomlyDamagedFilesAreReportedNeverCrashOn) {
#ifdef _WIN32
  const int images = 5;
#else
  const int images = 25;
#endif
  const std::string original = file("original.xdb");
  build_varied_database(original);
  ASSERT_FALSE(HasFatalFailure());
  // The damage is applied to a copy of this image each time, so the images do not build on one
  // another.
  const bytes good = read_file(original);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int n = 0; n < images; ++n) {
    bytes image = good;
    // The kind of damage goes round with n, so each kind gets its share: 25 images make 7 of the
    // first and 6 of each other kind.
    switch (n % 4) {
      case 0:  // bytes overwritten anywhere, header included
        for (int k = 0; k < 4; ++k) image[random() % image.size()] = static_cast<uint8_t>(random());
        break;
      case 1:  // a cut
        // The new length is at least one byte less than the old and may be 0, so empty files and
        // files shorter than the file header can occur.
        image.resize(random() % image.size());
        break;
      case 2:  // a field of a record header made huge or zero
        // The offset lies between 148 and the image's size less 23, so the four bytes written stay
        // inside. It is not aligned to a record, so it may hit a value as well as a header field.
        put_u32(image, 148 + (random() % (image.size() - 170)), random() % 2 ? 0xFFFFFFF0u : 0);
        break;
      default:  // junk put in
        // Inserts 1 to 40 copies of one byte, not before offset 148. The file header stays whole
        // while everything behind the insertion shifts.
        image.insert(image.begin() + static_cast<long>(148 + random() % (image.size() - 148)),
                     static_cast<size_t>(1 + random() % 40), static_cast<uint8_t>(random()));
    }
    SCOPED_TRACE("image " + std::to_string(n));
    const std::string path = write("random.xdb", image);
    const std::string out = file("random-out.xdb");
    remove_file_w(widen(out));
    odb_database* db = nullptr;
    // The library's own answer is taken first and the database closed again, so that the tool's
    // statements can be compared with it.
    const uint32_t opens = open_db(path, ODB_INIT_READ_ONLY, &db);
    if (db != nullptr) ODB_close(db);

    const process_result check = tool({"check", path});
    SCOPED_TRACE(describe_run(check));
    // A child that crashed has exit code -1 in process_result, so listing the allowed codes is
    // what catches a crash.
    EXPECT_TRUE(check.exit_code == 0 || check.exit_code == 1 || check.exit_code == 2);
    EXPECT_TRUE(contains(check.out, "the library's open answers " + result_name_for_test(opens)));
    // The tool's own walk expects what the library answers.
    EXPECT_FALSE(contains(check.out, "note: the walk above expected"));
    // A refused open must not be reported as a good file. The reverse is not asked: damage may
    // leave a file that opens and still deserves a warning and exit code 1.
    if (opens != ODB_OK) {
      EXPECT_NE(check.exit_code, 0);
    }

    const process_result salvage = tool({"salvage", path, out});
    SCOPED_TRACE(describe_run(salvage));
    EXPECT_TRUE(salvage.exit_code == 0 || salvage.exit_code == 1 || salvage.exit_code == 2);
    // Exit code 2 means there was nothing to salvage. With any other code the output must exist
    // and open, however bad the input was.
    if (salvage.exit_code != 2) {
      handle saved;
      EXPECT_EQ(saved.open(out, ODB_INIT_READ_ONLY), ODB_OK);
    }
    // Dump reads through the library, so it is run just on the images the library opens; damage
    // may still make it warn, hence the 1.
    if (opens == ODB_OK) {
      const process_result dump = tool({"dump", path});
      EXPECT_TRUE(dump.exit_code == 0 || dump.exit_code == 1) << describe_run(dump);
    }
    EXPECT_EQ(read_file(path), image);
  }
}

// --- A writer killed at random moments ------------------------------------------

#ifdef XFERDB_CRASH_WRITER_PATH
TEST_F(ToolTest, SalvageAfterAKilledWriterKeepsEveryWholeRecord) {
#ifdef _WIN32
  const int kills = 6;  // every process start under Wine is slow
  const int max_delay_ms = 150;
#else
  const int kills = 30;
  const int max_delay_ms = 40;
#endif
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  size_t records_checked = 0;
  int torn_files = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    // The names carry k, so a ready file from an earlier round cannot end the wait for this
    // round's writer too soon.
    const std::string db_path = file("crash" + std::to_string(k) + ".xdb");
    const std::string ready = file("ready" + std::to_string(k));
    const std::string out = file("salvaged" + std::to_string(k) + ".xdb");
    {
      child_process writer;
      ASSERT_TRUE(writer.start(XFERDB_CRASH_WRITER_PATH, {db_path, ready, std::to_string(random())}));
      // Wait until the database exists (bounded), then let it write a while.
      for (int waited = 0; !file_exists(ready) && waited < 60000; waited += 2) sleep_ms(2);
      ASSERT_TRUE(file_exists(ready)) << "the writer did not start";
      // A delay from 0 to max_delay_ms, both included, so that the kills fall at different points
      // of the writer's work.
      sleep_ms(static_cast<int>(random() % (max_delay_ms + 1)));
      // Also waits until the process is gone. Reading the file earlier could catch it while it
      // still changes, and the image would not match what salvage sees.
      writer.kill_and_wait();
    }
    const bytes image = read_file(db_path);
    ASSERT_GE(image.size(), 148u);
    size_t stop = 0;
    const std::vector<image_record> whole = whole_records(image, &stop);

    if (stop != image.size()) ++torn_files;
    const process_result r = tool({"salvage", "--quiet", db_path, out});
    SCOPED_TRACE(describe_run(r));
    // The expected exit code comes from this test's own walk: if it reached the end of the file
    // there is nothing to drop, otherwise the tail must be cut.
    EXPECT_EQ(r.exit_code, stop == image.size() ? 0 : 1);
    // The writer only ever cuts its file short, so the salvaged file is the
    // torn file up to its last whole record, byte for byte.
    const bytes salvaged = read_file(out);
    // An ASSERT, because the comparison below reads as many bytes from the image as the salvaged
    // file holds.
    ASSERT_EQ(salvaged.size(), stop);
    EXPECT_TRUE(std::equal(salvaged.begin(), salvaged.end(), image.begin()));

    // It opens, and the library finds every whole record with its value.
    handle db;
    ASSERT_EQ(db.open(out, ODB_INIT_READ_ONLY), ODB_OK);
    // One context for each object, opened at its first live record and shared by the rest. All are
    // closed by hand below, before db itself is destroyed.
    std::map<std::pair<uint32_t, uint32_t>, odb_object_ctx*> contexts;
    for (const image_record& rec : whole) {
      if (rec.flags & 1) continue;
      const std::pair<uint32_t, uint32_t> key{rec.type, rec.id};
      if (contexts.count(key) == 0) {
        odb_object_ctx* ctx = nullptr;
        EXPECT_EQ(ODB_obj_create_ctx(db, rec.type, rec.id, 0, &ctx), ODB_OK)
            << "object (" << rec.type << ", " << rec.id << ") is lost";
        // Stored even when it is null, so a lost object is reported once and its further records
        // are skipped.
        contexts[key] = ctx;
      }
      // The attribute 0xFFFFFFFF marks the object's own record, which has no value to read;
      // opening the context was its check.
      if (rec.attribute == 0xFFFFFFFF || contexts[key] == nullptr) continue;
      bytes value(rec.size);
      uint32_t size = rec.size;
      ASSERT_EQ(ODB_obj_get_attribute(contexts[key], rec.attribute, 0, value.data(), &size), ODB_OK);
      EXPECT_EQ(size, rec.size);
      // The value is compared with the raw bytes of the torn file, which begin 22 bytes into the
      // record. Salvage and library are thus both held to what the writer left.
      EXPECT_TRUE(std::equal(value.begin(), value.end(), image.begin() + static_cast<long>(rec.offset + 22)))
          << "attribute " << rec.attribute << " of (" << rec.type << ", " << rec.id << ") differs";
      ++records_checked;
    }
    for (auto& [key, ctx] : contexts) {
      if (ctx != nullptr) ODB_obj_close_ctx(ctx);
    }
    remove_file_w(widen(db_path));
    remove_file_w(widen(out));
  }
  // The kills left data to check at all.
  EXPECT_GT(records_checked, 0u);
  // Recorded and not asserted, since it is left to chance whether a kill falls in the middle of a
  // write.
  RecordProperty("torn_files", torn_files);
}
#endif

}  // namespace
