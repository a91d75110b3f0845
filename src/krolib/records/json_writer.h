// The written form of records and values (to_json, the lines of save_to_jsons and
// append_to_jsons), appended to a growing buffer. A text that is not UTF-8 throws ValueError with
// part of the value appended already (the callers truncate back). Private to krolib.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "krolib/value.h"

namespace krolib::records_detail {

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

}  // namespace krolib::records_detail
