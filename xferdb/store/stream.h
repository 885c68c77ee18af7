// The buffered file stream through which every byte of a database file goes.
//
// A thin layer over the platform's stdio stream that reports each operation's
// outcome plainly: a write is good only when every byte was accepted, a read
// only when every byte was read, a seek only when the stream reached the
// position (a seek hands pending writes to the file first, so a failed flush
// is a failed seek). Every operation passes the fault-injection seam, so
// tests can make any single one of them fail.
//
// The type is trivial: a zero-filled block holds a closed stream.
#ifndef XFERDB_STORE_STREAM_H_
#define XFERDB_STORE_STREAM_H_

#include <cstdint>
#include <cstdio>

namespace odb {

enum class odb_open_mode {
  create,     // "w+b": create or empty the file; read and write
  update,     // "r+b": existing file; read and write
  read_only,  // "rb": existing file; read only
};

class odb_stream {
 public:
  // Opens path. Returns false when the file cannot be opened; the stream then
  // stays closed.
  bool open(const char16_t* path, odb_open_mode mode);
  bool is_open() const { return file_ != nullptr; }

  // Moves to a position counted from the start of the file.
  bool seek(int64_t position);
  // Moves to the end of the file and tells its length, every byte written
  // through this stream included.
  bool seek_end(int64_t& length);
  // Reads exactly count bytes.
  bool read(void* buffer, uint32_t count);
  // Hands exactly count bytes to the stream.
  bool write(const void* data, uint32_t count);
  // Flushes and releases the file. The stream is closed afterwards whatever
  // the result; false means buffered bytes may not have reached the file.
  bool close();

 private:
  std::FILE* file_;
};

}  // namespace odb

#endif  // XFERDB_STORE_STREAM_H_
