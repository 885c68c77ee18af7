// SPDX-License-Identifier: MIT
#include "model/reference_model.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace odb_model {

namespace {

// Reads two bytes as a little-endian number. There is no bounds check, so the caller must know
// that at + 1 lies within b; open and scan test the length first.
uint16_t get16(const std::vector<uint8_t>& b, int64_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t get32(const std::vector<uint8_t>& b, int64_t at) {
  // Each byte is widened before its shift: a byte of 0x80 or more, promoted only to int, would
  // reach the sign bit when shifted by 24.
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void set16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
}

// Lowest byte first, the inverse of get32: 0x01020304 is stored as 04 03 02 01.
void set32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Lays the fields out at the offsets scan reads them from, so the two must change together. It
// fills 22 bytes whatever e.header_size says; that field is only stored.
void encode_record_header(const entry& e, uint8_t out[22]) {
  set16(out + 0, e.tag);
  set16(out + 2, e.header_size);
  set16(out + 4, e.flags);
  set32(out + 6, e.object_type);
  set32(out + 10, e.object_id);
  set32(out + 14, e.attribute_id);
  set32(out + 18, e.data_size);
}

// ---------------------------------------------------------------------------
// Creating and opening

model_db model_db::create() {
  // Builds the file header alone. Its own size is stored at offset 16, where a scan begins, so the
  // new file scans as one with no records.
  model_db m;
  m.file_.assign(kFileHeaderSize, 0);
  std::memcpy(m.file_.data(), kFileSignature, 16);
  set16(m.file_.data() + 16, kFileHeaderSize);
  set16(m.file_.data() + 18, kFileVersion);
  m.header_size_ = kFileHeaderSize;
  m.version_ = kFileVersion;
  // Lets the first obj_new of type 1 take the id 0xFFFFFFFF. An opened file never has this set.
  m.fresh_ = true;
  return m;
}

// The load scan: from the file header's header_size, one record after the
// other up to the end of the file. Every record must carry the tag, move the
// walk forward, end within 2^31 - 1 and within the file.
uint32_t model_db::scan(const std::vector<uint8_t>& image, uint16_t header_size,
                        std::vector<entry>& out) {
  const int64_t length = static_cast<int64_t>(image.size());
  int64_t position = header_size;
  while (position < length) {
    // A tail too short for a whole header is a read error, while a header that is there but wrong
    // is a bad record. Testing this first also keeps the reads below within the image.
    if (length - position < kRecordHeaderSize) return ODB_E_READ;
    entry e;
    e.tag = get16(image, position + 0);
    if (e.tag != kBlockTag) return ODB_E_BAD_RECORD;
    e.header_size = get16(image, position + 2);
    e.flags = get16(image, position + 4);
    e.object_type = get32(image, position + 6);
    e.object_id = get32(image, position + 10);
    e.attribute_id = get32(image, position + 14);
    e.data_size = get32(image, position + 18);
    const int64_t data_offset = position + e.header_size;
    const int64_t end = data_offset + e.data_size;
    // Both sizes are unsigned, so this holds only when header and data are both 0 bytes long; the
    // loop would then stay at the same position forever.
    if (end <= position) return ODB_E_BAD_RECORD;       // cannot move the walk
    if (end > kMaxFileLength) return ODB_E_BAD_RECORD;  // beyond the 2^31 - 1 bound
    if (data_offset > length || end > length) return ODB_E_BAD_RECORD;  // runs past the end
    // The casts lose nothing: both offsets are at most end, which was just bounded by 2^31 - 1.
    e.record_offset = static_cast<int32_t>(position);
    e.data_offset = static_cast<int32_t>(data_offset);
    out.push_back(e);
    position = end;
  }
  return ODB_OK;
}

// The order of the checks decides which code a file with several defects gets. `out` is assigned
// only at the end, so a refused image leaves the caller's model as it was.
uint32_t model_db::open(const std::vector<uint8_t>& image, bool read_only, model_db& out) {
  // Must come first: the signature and version bytes read below lie within the file header.
  if (image.size() < kFileHeaderSize) return ODB_E_READ;
  if (std::memcmp(image.data(), kFileSignature, 16) != 0) return ODB_E_BAD_FORMAT;
  // Byte 19 is the high byte of the little-endian version at offset 18. Any low byte passes, so
  // versions 0x0100 to 0x01FF open, and version_ keeps the full value.
  if (image[19] != 0x01) return ODB_E_BAD_FORMAT;
  if (static_cast<int64_t>(image.size()) > kMaxFileLength) return ODB_E_BAD_FORMAT;
  const uint16_t header_size = get16(image, 16);
  if (header_size > image.size()) return ODB_E_BAD_FORMAT;
  std::vector<entry> entries;
  const uint32_t code = scan(image, header_size, entries);
  if (code != ODB_OK) return code;
  model_db m;
  m.file_ = image;
  m.entries_ = std::move(entries);
  m.header_size_ = header_size;
  m.version_ = get16(image, 18);
  m.read_only_ = read_only;
  m.fresh_ = false;
  out = std::move(m);
  return ODB_OK;
}

// Only an earlier close is refused: a destroyed handle can still be closed, once.
uint32_t model_db::close() {
  if (released_) return ODB_E_BAD_HANDLE;
  released_ = true;
  return ODB_OK;
}

uint32_t model_db::destroy() {
  if (released_ || destroyed_) return ODB_E_BAD_HANDLE;
  destroyed_ = true;
  // The index is left as it is and no longer matches the emptied file, which is why self_check
  // skips a destroyed model.
  file_.clear();
  return ODB_OK;
}

// ---------------------------------------------------------------------------
// The record store

// The first live entry from `start` (walking towards the front) whose key
// matches; object id 0 and attribute id 0 match any.
int64_t model_db::find(int64_t start, uint32_t object_type, uint32_t object_id,
                       uint32_t attribute_id) const {
  // A negative start skips the loop and gives -1, so callers may pass head() of an empty index, or
  // i - 1 after a match at entry 0.
  for (int64_t i = start; i >= 0; --i) {
    const entry& e = entries_[i];
    if (!e.live()) continue;
    // The type has no wildcard: 0 here matches type 0 only.
    if (e.object_type != object_type) continue;
    if (object_id != 0 && e.object_id != object_id) continue;
    if (attribute_id != 0 && e.attribute_id != attribute_id) continue;
    return i;
  }
  return -1;
}

// Writes over what is there and grows the file when the range runs past its end; any gap is filled
// with zeros. A count of 0 returns before the resize, so it never lengthens the file.
void model_db::put_bytes(int64_t offset, const uint8_t* data, uint32_t count) {
  if (count == 0) return;
  if (static_cast<int64_t>(file_.size()) < offset + count) file_.resize(offset + count, 0);
  std::memcpy(file_.data() + offset, data, count);
}

void model_db::put_zeros(int64_t offset, uint32_t count) {
  if (count == 0) return;
  if (static_cast<int64_t>(file_.size()) < offset + count) file_.resize(offset + count, 0);
  std::memset(file_.data() + offset, 0, count);
}

// Always writes 22 bytes, even for an entry whose header_size is smaller, where they would run
// over its data. Callers therefore pass only entries with a header of at least 22 bytes.
void model_db::put_header(const entry& e) {
  uint8_t bytes[22];
  encode_record_header(e, bytes);
  put_bytes(e.record_offset, bytes, 22);
}

// A free slot is a deleted entry with exactly the size and a 22-byte header,
// nearest the end of the file first; otherwise the record is appended and its
// entry becomes the head.
// A record that begins within the 22 bytes after the start of the record
// before it shares bytes with that record's header: rewriting its own header
// would change the other one.
bool model_db::inside_earlier_header(int64_t index) const {
  // The first entry has no record before it. For the others, take a record at 32 with a 10-byte
  // header and no data: the next begins at 42, and 32 + 22 = 54 is beyond 42, so the two share
  // bytes.
  if (index == 0) return false;
  return int64_t{entries_[index - 1].record_offset} + kRecordHeaderSize >
         entries_[index].record_offset;
}

uint32_t model_db::write_record(uint32_t object_type, uint32_t object_id, uint32_t attribute_id,
                                const uint8_t* data, uint32_t size) {
  if (read_only_) {
    ++counters_.refused_read_only;
    return ODB_E_WRITE;
  }
  // Must precede the search for a slot, which compares sizes: without data, only an empty slot
  // fits.
  if (data == nullptr) size = 0;
  for (int64_t i = head(); i >= 0; --i) {
    entry& slot = entries_[i];
    if (slot.live() || slot.data_size != size || slot.header_size != kRecordHeaderSize) continue;
    // Passes over this slot but goes on looking; another one nearer the front may still fit.
    if (inside_earlier_header(i)) continue;
    slot.tag = kBlockTag;
    slot.header_size = kRecordHeaderSize;
    slot.flags = 0;
    slot.object_type = object_type;
    slot.object_id = object_id;
    slot.attribute_id = attribute_id;
    slot.data_size = size;
    put_header(slot);
    if (data != nullptr) put_bytes(slot.data_offset, data, size);
    // The entry keeps its place in the index, so a record in a reused slot is met later in a walk
    // from the head than records appended before it.
    ++counters_.slot_reuses;
    return ODB_OK;
  }
  const int64_t at = static_cast<int64_t>(file_.size());
  // Summed in 64 bits, since a size near 2^32 would wrap in 32. Nothing has been written yet, so a
  // refusal leaves file and index unchanged.
  if (at + kRecordHeaderSize + static_cast<int64_t>(size) > kMaxFileLength) return ODB_E_WRITE;
  entry e;
  e.tag = kBlockTag;
  e.header_size = kRecordHeaderSize;
  e.flags = 0;
  e.object_type = object_type;
  e.object_id = object_id;
  e.attribute_id = attribute_id;
  e.data_size = size;
  e.record_offset = static_cast<int32_t>(at);
  e.data_offset = static_cast<int32_t>(at + kRecordHeaderSize);
  put_header(e);
  put_zeros(e.data_offset, size);
  if (data != nullptr) put_bytes(e.data_offset, data, size);
  entries_.push_back(e);
  ++counters_.appends;
  return ODB_OK;
}

// Deletion keeps the record's own header_size, so its extent stays; a record
// whose header is shorter than 22 bytes overlaps its data and is refused.
uint32_t model_db::delete_record(int64_t index) {
  if (read_only_) {
    ++counters_.refused_read_only;
    return ODB_E_WRITE;
  }
  entry& e = entries_[index];
  // Tested before any field changes, so a refused record stays live and whole.
  if (e.header_size < kRecordHeaderSize || inside_earlier_header(index)) {
    ++counters_.refused_short_header;
    return ODB_E_BAD_RECORD;
  }
  ++counters_.deletions;
  if (e.header_size > kRecordHeaderSize) ++counters_.deletions_long_header;
  e.tag = kBlockTag;
  // Other flag bits stay as they were. data_size is kept too: scan needs it to step over the
  // record, and write_record to match the slot.
  e.flags = static_cast<uint16_t>(e.flags | kRecordDeleted);
  e.object_type = 0;
  e.object_id = 0;
  e.attribute_id = 0;
  put_header(e);
  // Clears the data only. With a header of 30 bytes, bytes 22 to 29 belong to neither write and
  // keep their values.
  put_zeros(e.data_offset, e.data_size);
  return ODB_OK;
}

// ---------------------------------------------------------------------------
// Contexts and objects

uint32_t model_db::check_context(ctx_ref c) const {
  if (c == kNullContext || c == kJunkContext) return ODB_E_BAD_OBJECT;
  // References count from 1, so c stands for contexts_[c - 1]. A bad context is reported ahead of
  // a bad handle: a closed context on a destroyed handle gives ODB_E_BAD_OBJECT.
  if (c < 0 || c > static_cast<ctx_ref>(contexts_.size()) || !contexts_[c - 1].open)
    return ODB_E_BAD_OBJECT;  // a closed context: the caller may not pass it
  if (destroyed_ || released_) return ODB_E_BAD_HANDLE;
  return ODB_OK;
}

// Always appends, and obj_close_ctx resets an element without erasing it, so a reference is never
// given out twice and the others keep their meaning.
ctx_ref model_db::new_context(uint32_t object_type, uint32_t object_id) {
  context c;
  c.open = true;
  c.object_type = object_type;
  c.object_id = object_id;
  contexts_.push_back(c);
  return static_cast<ctx_ref>(contexts_.size());
}

uint32_t model_db::obj_new(uint32_t object_type, uint32_t* object_id, ctx_ref* ctx) {
  if (destroyed_ || released_) return ODB_E_BAD_HANDLE;
  if (object_id == nullptr || ctx == nullptr) return ODB_E_BAD_PARAMETER;
  // A new object always needs its record written: a read-only handle refuses
  // before the id is chosen.
  if (read_only_) {
    ++counters_.refused_read_only;
    return ODB_E_WRITE;
  }
  uint32_t id;
  if (object_type == 1 && fresh_) {
    id = 0xFFFFFFFFu;
    fresh_ = false;  // cleared before the write, whatever follows
    ++counters_.fresh_ids;
  } else {
    // Takes one more than the highest live id of the type, leaving 0xFFFFFFFF out so that the
    // addition cannot wrap. Live ids 3, 7 and 0xFFFFFFFF give 8; a type without objects gives 1.
    id = 0;
    for (int64_t i = find(head(), object_type, 0, ODB_ATTR_OBJECT); i >= 0;
         i = find(i - 1, object_type, 0, ODB_ATTR_OBJECT)) {
      const uint32_t other = entries_[i].object_id;
      if (other != 0xFFFFFFFFu && other >= id) id = other + 1;
    }
    if (id == 0) id = 1;
  }
  // The chosen id can be taken in two ways: 0xFFFFFFFF was imported before the first obj_new of
  // type 1, or it follows a live 0xFFFFFFFE while 0xFFFFFFFF is live as well.
  if (find(head(), object_type, id, ODB_ATTR_OBJECT) >= 0) {
    ++counters_.duplicate_new;
    return ODB_E_OBJECT_EXISTS;
  }
  *object_id = id;
  // When the write fails, *object_id already holds the chosen id while *ctx is untouched.
  const uint32_t code = write_record(object_type, id, ODB_ATTR_OBJECT, nullptr, 0);
  if (code != ODB_OK) return code;
  *ctx = new_context(object_type, id);
  return ODB_OK;
}

uint32_t model_db::obj_import(uint32_t object_type, uint32_t object_id, ctx_ref* ctx) {
  if (destroyed_ || released_) return ODB_E_BAD_HANDLE;
  if (ctx == nullptr) return ODB_E_BAD_PARAMETER;
  // Comes before the read-only refusal, so an existing id gives ODB_E_OBJECT_EXISTS on a read-only
  // handle too. Id 0 matches any object here, and so is refused as soon as the type has one.
  if (find(head(), object_type, object_id, ODB_ATTR_OBJECT) >= 0) return ODB_E_OBJECT_EXISTS;
  // A read-only handle refuses in write_record, before anything changes.
  const uint32_t code = write_record(object_type, object_id, ODB_ATTR_OBJECT, nullptr, 0);
  if (code != ODB_OK) return code;
  *ctx = new_context(object_type, object_id);
  return ODB_OK;
}

uint32_t model_db::obj_create_ctx(uint32_t object_type, uint32_t object_id, ctx_ref* ctx) {
  // Cleared ahead of every check, so each failure leaves a null context; obj_new and obj_import
  // leave *ctx alone when they fail.
  if (ctx != nullptr) *ctx = kNullContext;
  if (destroyed_ || released_) return ODB_E_BAD_HANDLE;
  if (ctx == nullptr) return ODB_E_BAD_PARAMETER;
  // Id 0 finds any object of the type, and the context keeps that 0, so its later lookups match
  // any object as well.
  if (find(head(), object_type, object_id, ODB_ATTR_OBJECT) < 0) return ODB_E_OBJECT_NOT_FOUND;
  *ctx = new_context(object_type, object_id);
  return ODB_OK;
}

uint32_t model_db::obj_close_ctx(ctx_ref c) {
  if (c == kNullContext || c == kJunkContext) return ODB_E_BAD_OBJECT;
  if (c < 0 || c > static_cast<ctx_ref>(contexts_.size()) || !contexts_[c - 1].open)
    return ODB_E_BAD_OBJECT;
  // The contexts of a destroyed handle are closed all the same.
  contexts_[c - 1] = context{};
  return ODB_OK;
}

// Deletes the object's live records from the head towards the front, its own record included. The
// context stays open; set_attribute through it then finds no object record.
uint32_t model_db::obj_remove(ctx_ref c) {
  const uint32_t check = check_context(c);
  if (check != ODB_OK) return check;
  const context& x = contexts_[c - 1];
  for (int64_t i = find(head(), x.object_type, x.object_id, 0); i >= 0;
       i = find(i - 1, x.object_type, x.object_id, 0)) {
    const uint32_t code = delete_record(i);
    // Stops at the first refusal without undoing anything: records nearer the end of the file are
    // already deleted.
    if (code != ODB_OK) return code;
  }
  return ODB_OK;
}

// ---------------------------------------------------------------------------
// Attributes

uint32_t model_db::get_attribute(ctx_ref c, uint32_t attribute_id, uint32_t reserved,
                                 uint8_t* buffer, uint32_t* size) {
  const uint32_t check = check_context(c);
  if (check != ODB_OK) return check;
  if (reserved != 0 || size == nullptr) return ODB_E_BAD_PARAMETER;
  const context& x = contexts_[c - 1];
  // Attribute id 0 matches any, so it reads the live record nearest the head.
  const int64_t i = find(head(), x.object_type, x.object_id, attribute_id);
  if (i < 0) return ODB_E_ATTRIBUTE_NOT_FOUND;
  const entry& e = entries_[i];
  if (buffer != nullptr) {
    // *size is the buffer's capacity on the way in and the record's full size on the way out. With
    // room for 4 bytes and a record of 10, 4 are copied, *size becomes 10 and the call succeeds. A
    // null buffer asks for the size alone.
    const uint32_t count = std::min(*size, e.data_size);
    if (static_cast<int64_t>(e.data_offset) + count > static_cast<int64_t>(file_.size())) {
      const int64_t available =
          std::max<int64_t>(0, static_cast<int64_t>(file_.size()) - e.data_offset);
      if (available > 0) std::memcpy(buffer, file_.data() + e.data_offset, available);
      // The bytes that exist have been copied, but *size still holds the caller's value.
      return ODB_E_READ;
    }
    if (count > 0) std::memcpy(buffer, file_.data() + e.data_offset, count);
  }
  *size = e.data_size;
  return ODB_OK;
}

uint32_t model_db::set_attribute(ctx_ref c, uint32_t attribute_id, uint32_t reserved,
                                 const uint8_t* data, uint32_t size) {
  const uint32_t check = check_context(c);
  if (check != ODB_OK) return check;
  if (reserved != 0) return ODB_E_BAD_PARAMETER;
  const context& x = contexts_[c - 1];
  // Ids of 0 would match any record in find, and the object's own record is left to obj_new,
  // obj_import and obj_remove.
  if (attribute_id == 0 || attribute_id == ODB_ATTR_OBJECT || x.object_id == 0)
    return ODB_E_BAD_PARAMETER;
  // An object without a live object record (removed) takes no writes; a
  // read-only handle refuses them first.
  if (find(head(), x.object_type, x.object_id, ODB_ATTR_OBJECT) < 0) {
    return read_only_ ? ODB_E_WRITE : ODB_E_OBJECT_NOT_FOUND;
  }
  const int64_t i = find(head(), x.object_type, x.object_id, attribute_id);
  if (data == nullptr) {
    // Reached before delete_record, so it succeeds on a read-only handle too.
    if (i < 0) return ODB_OK;  // deleting an absent attribute
    return delete_record(i);
  }
  if (i < 0) {
    return write_record(x.object_type, x.object_id, attribute_id, data, size);
  }
  entry& e = entries_[i];
  if (e.data_size == size) {
    // Also ahead of the read-only test: setting an empty attribute to empty succeeds on any handle
    // that has the object.
    if (size == 0) return ODB_OK;  // nothing to write
    if (read_only_) {
      ++counters_.refused_read_only;
      return ODB_E_WRITE;
    }
    // The data of such a record begins inside its 22 header bytes. With a header_size of 10,
    // writing the data would change the object id stored at offset 10.
    if (e.header_size < kRecordHeaderSize) {
      ++counters_.refused_short_header;
      return ODB_E_BAD_RECORD;
    }
    put_bytes(e.data_offset, data, size);
    ++counters_.overwrites;
    return ODB_OK;
  }
  // A resize deletes first: delete_record refuses a read-only handle before
  // anything changes, and a short header before the old record is touched.
  const uint32_t deleted = delete_record(i);
  if (deleted != ODB_OK) return deleted;
  // The slot just freed has the old size and cannot match, so the record goes to another free slot
  // or to the end. If the append would pass the length bound, this returns ODB_E_WRITE with the
  // old value already gone.
  return write_record(x.object_type, x.object_id, attribute_id, data, size);
}

// ---------------------------------------------------------------------------
// Enumeration

uint32_t model_db::obj_enum(cursor* position, uint32_t object_type, uint32_t* object_id) {
  if (destroyed_ || released_) return ODB_E_BAD_HANDLE;
  if (position == nullptr) return ODB_E_BAD_PARAMETER;
  // A null object_id is the way to reset a walk; the cursor's old value is not examined.
  if (object_id == nullptr) {
    *position = kNoCursor;
    return ODB_OK;
  }
  const cursor at = *position;
  // Only the range is checked. The entry under the cursor may have been deleted since, as the walk
  // uses its index and not its contents.
  if (at != kNoCursor && (at < 0 || at > head())) return ODB_E_BAD_PARAMETER;
  // Continues just in front of the last entry returned. After entry 0 the start is -1, find gives
  // nothing, and the cursor returns to none, so the call after ODB_E_NO_MORE begins again at the
  // head.
  const int64_t start = at == kNoCursor ? head() : at - 1;
  const int64_t i = find(start, object_type, 0, ODB_ATTR_OBJECT);
  *position = i < 0 ? kNoCursor : i;
  if (i < 0) return ODB_E_NO_MORE;
  *object_id = entries_[i].object_id;
  return ODB_OK;
}

uint32_t model_db::attribute_enum(ctx_ref c, uint32_t* attribute_id, uint32_t* data_size) {
  const uint32_t check = check_context(c);
  if (check != ODB_OK) return check;
  if (attribute_id == nullptr || data_size == nullptr) return ODB_E_BAD_PARAMETER;
  // The position lives in the context, so two contexts of one object walk independently.
  context& x = contexts_[c - 1];
  for (;;) {
    const int64_t start = x.position == kNoCursor ? head() : x.position - 1;
    const int64_t i = find(start, x.object_type, x.object_id, 0);
    x.position = i < 0 ? kNoCursor : i;
    if (i < 0) return ODB_E_NO_MORE;
    // The position has already moved to this record, so the next round goes on in front of it.
    if (entries_[i].attribute_id == ODB_ATTR_OBJECT) continue;  // the object's own record
    *attribute_id = entries_[i].attribute_id;
    *data_size = entries_[i].data_size;
    return ODB_OK;
  }
}

// ---------------------------------------------------------------------------
// Helpers for drivers

std::vector<std::pair<uint32_t, uint32_t>> model_db::live_objects() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // Head first, with no check for repeats: an object with two live object records is listed twice.
  for (int64_t i = head(); i >= 0; --i) {
    const entry& e = entries_[i];
    if (e.live() && e.attribute_id == ODB_ATTR_OBJECT) out.emplace_back(e.object_type, e.object_id);
  }
  return out;
}

bool model_db::context_open(ctx_ref c) const {
  return c > 0 && c <= static_cast<ctx_ref>(contexts_.size()) && contexts_[c - 1].open;
}

// Does not ask whether the context is open; a reference out of range makes at() throw.
uint32_t model_db::context_type(ctx_ref c) const { return contexts_.at(c - 1).object_type; }
uint32_t model_db::context_id(ctx_ref c) const { return contexts_.at(c - 1).object_id; }

int64_t model_db::find_size(uint32_t object_type, uint32_t object_id,
                            uint32_t attribute_id) const {
  const int64_t i = find(head(), object_type, object_id, attribute_id);
  // -1 tells an absent record from an empty one, which gives 0; the 64-bit result has room for
  // both -1 and every 32-bit size.
  return i < 0 ? -1 : static_cast<int64_t>(entries_[i].data_size);
}

// Scans the file afresh, as open does, and compares the result with the index kept in step by the
// writes and deletes. Deleted records count too. An empty string means they agree; otherwise the
// text names the first difference.
std::string model_db::self_check() const {
  if (destroyed_) return {};
  std::vector<entry> rescanned;
  const uint32_t code = scan(file_, header_size_, rescanned);
  std::ostringstream out;
  if (code != ODB_OK) {
    out << "the model's file does not scan: code 0x" << std::hex << code;
    return out.str();
  }
  if (rescanned.size() != entries_.size()) {
    out << "the model's file holds " << rescanned.size() << " records, its index "
        << entries_.size();
    return out.str();
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!(rescanned[i] == entries_[i])) {
      out << "entry " << i << " at offset " << entries_[i].record_offset
          << " differs from the record on file";
      return out.str();
    }
  }
  return {};
}

}  // namespace odb_model
