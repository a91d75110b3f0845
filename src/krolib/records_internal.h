// Private pieces shared by the record-stream sources: byte sources (a file, a caller's stream, an
// xz decoder) and the record parsers that read from them. Not installed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "krolib/records.h"
#include "krolib/value.h"

namespace krolib::records_detail {

// Bytes in order, read in chunks. `read` fills up to `n` bytes and returns how many, 0 only at
// the end; it raises OsError / ValueError for a read that failed or data that does not decode.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // The name used in error messages: the file name, or "<stream>".
  virtual const std::string& name() const = 0;
};

// Owns a C stdio file and closes it when destroyed. Opening, reading and writing failures throw
// OsError with errno.
class StdioFile {
 public:
  StdioFile() = default;
  StdioFile(const std::string& path, const char* mode);
  StdioFile(StdioFile&& other) noexcept : _f(other._f), _path(std::move(other._path)) { other._f = nullptr; }
  StdioFile& operator=(StdioFile&& other) noexcept;
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;
  ~StdioFile();

  bool is_open() const noexcept { return _f != nullptr; }
  const std::string& path() const noexcept { return _path; }
  std::size_t read(char* buf, std::size_t n);
  void write(const char* data, std::size_t n);
  // Flushes and closes; throws when the data may not all have reached the file.
  void close();

 private:
  std::FILE* _f = nullptr;
  std::string _path;
};

// A file opened in binary mode at construction.
class FileByteSource final : public ByteSource {
 public:
  explicit FileByteSource(const std::string& path) : _file(path, "rb") {}
  std::size_t read(char* buf, std::size_t n) override { return _file.read(buf, n); }
  const std::string& name() const override { return _file.path(); }
  StdioFile& file() { return _file; }

 private:
  StdioFile _file;
};

// A stream the caller owns; it is neither opened nor closed here.
class IstreamByteSource final : public ByteSource {
 public:
  explicit IstreamByteSource(std::istream& in) : _in(in) {}
  std::size_t read(char* buf, std::size_t n) override;
  const std::string& name() const override { return _name; }

 private:
  std::istream& _in;
  std::string _name = "<stream>";
};

// The decompressed bytes of an xz (or .lzma) file, decoded on a thread of its own while the
// consumer parses. The file is opened by the constructor, in the caller's thread.
std::unique_ptr<ByteSource> open_xz_source(const std::string& path);

// How a reader gets its bytes at the first pull.
using ByteSourceFactory = std::function<std::unique_ptr<ByteSource>()>;

std::unique_ptr<RecordSource> make_json_source(ByteSourceFactory open);
std::unique_ptr<RecordSource> make_msgpack_source(ByteSourceFactory open);

// Appends the written form of `v` (`m`) to `out`.
void write_json(std::string& out, const Value& v);
void write_json(std::string& out, const Map& m);

// True when [data, data + n) is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool is_valid_utf8(const char* data, std::size_t n) noexcept;

// Containers nested deeper than this are refused by the readers: records are shallow, and the
// limit keeps a hostile line from exhausting the stack of the parser or of Value's destructor.
constexpr std::size_t max_nesting_depth = 256;

}  // namespace krolib::records_detail
