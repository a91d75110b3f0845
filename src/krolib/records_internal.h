// Private pieces shared by the record-stream sources: byte sources (a file, a caller's stream, an
// xz decoder) and the record parsers that read from them. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// A growing text buffer written through raw pointers: room(n) gives n writable bytes at the end,
// grown(p) takes the bytes up to p as written.
class JsonBuffer {
 public:
  const char* data() const noexcept { return _buf.get(); }
  std::size_t size() const noexcept { return _size; }
  void clear() noexcept { _size = 0; }
  void truncate(std::size_t n) noexcept { _size = n; }
  char* room(std::size_t n) {
    if (_capacity - _size < n) _grow(n);
    return _buf.get() + _size;
  }
  void grown(char* end) noexcept { _size = static_cast<std::size_t>(end - _buf.get()); }
  void append(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    _size += s.size();
  }

 private:
  void _grow(std::size_t n);
  std::unique_ptr<char[]> _buf;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
};

// Appends the written form of `v` (`m`) to `out`.
void write_json(JsonBuffer& out, const Value& v);
void write_json(JsonBuffer& out, const Map& m);

// True when [data, data + n) is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool is_valid_utf8(const char* data, std::size_t n) noexcept;

// ---------------------------------------------------------------------------------------------
// Filling records in place. A reader hands each record into the Map of the record before it
// (RecordSource::next), and records of one file mostly have the same names in the same order.
// So a member whose name matches the old map's member at its position is stored into that
// member: its name is kept, and a text, list or map in it reuses its storage. From the first name
// that differs on, the old members are dropped and new ones appended. Steady state: no allocation.

// Names are short: comparing them by two overlapping loads beats a call to memcmp.
inline bool same_text(const std::string& a, std::string_view b) noexcept {
  const std::size_t n = b.size();
  if (a.size() != n) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    std::uint64_t x1, x2, y1, y2;
    std::memcpy(&x1, x, 8);
    std::memcpy(&x2, x + n - 8, 8);
    std::memcpy(&y1, y, 8);
    std::memcpy(&y2, y + n - 8, 8);
    return ((x1 ^ y1) | (x2 ^ y2)) == 0;
  }
  if (n >= 4) {
    std::uint32_t x1, x2, y1, y2;
    std::memcpy(&x1, x, 4);
    std::memcpy(&x2, x + n - 4, 4);
    std::memcpy(&y1, y, 4);
    std::memcpy(&y2, y + n - 4, 4);
    return ((x1 ^ y1) | (x2 ^ y2)) == 0;
  }
  // 0 to 3 bytes: the first, middle and last cover them all.
  return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

class MapFiller {
 public:
  void begin(Map& m) noexcept {
    _map = &m;
    _pos = 0;
    _names = 0;
    _matching = true;
  }

  // The place of the member `key`, holding an old value to overwrite (or absent). A name given
  // twice keeps its first place; its last value wins.
  Value& member(std::string_view key) {
    if (Value* v = same_member(key)) return *v;
    return other_member(key);
  }

  // The fast half of member(): the old map's member at this position when it has this name (a
  // name the reader has checked before), else null, and then other_member() takes the name.
  Value* same_member(std::string_view key) noexcept {
    if (_matching && _pos < _map->size()) {
      auto& item = *(_map->begin() + static_cast<std::ptrdiff_t>(_pos));
      // The old map's names are unique, so a match here is a name not yet given.
      if (same_text(item.first, key)) {
        ++_pos;
        return &item.second;
      }
    }
    return nullptr;
  }
  Value& other_member(std::string_view key);

  // Drops what the old map had beyond the new one.
  void end() {
    if (_pos < _map->size()) _keep_first(_pos);
  }

 private:
  // A bit per name length and first letter: a name whose bit is still clear cannot have been
  // given before in this map, so only a name whose bit is taken needs a search.
  static std::uint64_t name_bit(std::string_view key) noexcept {
    return std::uint64_t{1} << ((key.size() * 7 + (key.empty() ? 0u : static_cast<unsigned char>(key[0]))) & 63);
  }

  // Keeps the first `n` members (the map has no truncation of its own).
  void _keep_first(std::size_t n);

  Map* _map = nullptr;
  std::size_t _pos = 0;      // members that belong to the new map
  std::uint64_t _names = 0;  // bits of the names given so far (kept once no longer matching)
  bool _matching = true;     // the new map has followed the old one's names so far
};

class ListFiller {
 public:
  void begin(List& l) noexcept {
    _list = &l;
    _index = 0;
  }
  Value& element() {
    if (_index < _list->size()) return (*_list)[_index++];
    ++_index;
    return _list->emplace_back();
  }
  void end() { _list->resize(_index); }

 private:
  List* _list = nullptr;
  std::size_t _index = 0;
};

inline void store_text(Value& slot, const char* s, std::size_t n) {
  if (slot.is_text()) {
    slot.as_text().assign(s, n);
  } else {
    slot = Value(std::string(s, n));
  }
}

inline List& store_list(Value& slot) {
  if (!slot.is_list()) slot = Value(List());
  return slot.as_list();
}

inline Map& store_map(Value& slot) {
  if (!slot.is_map()) slot = Value(Map());
  return slot.as_map();
}

// Containers nested deeper than this are refused by the readers: records are shallow, and the
// limit keeps a hostile line from exhausting the stack of the parser or of Value's destructor.
constexpr std::size_t max_nesting_depth = 256;

}  // namespace krolib::records_detail
