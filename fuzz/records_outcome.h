// What reading a record stream gives, as texts that two reads (or two builds) can compare: each
// record in its written JSON form, then "end" or the error that finished the stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "krolib/error.h"
#include "krolib/records.h"

namespace kro_fuzz {
namespace {

// A stream that hands its bytes out in chunks of the sizes `sizes` cycles through, so that lines,
// values and multi-byte characters are cut where a file read might cut them.
class ChunkedBuf final : public std::streambuf {
 public:
  ChunkedBuf(std::string_view bytes, std::vector<std::size_t> sizes) : _bytes(bytes), _sizes(std::move(sizes)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (_pos >= _bytes.size()) return traits_type::eof();
    const std::size_t n = std::min(_sizes[_next++ % _sizes.size()], _bytes.size() - _pos);
    _chunk.assign(_bytes.data() + _pos, n);
    _pos += n;
    setg(_chunk.data(), _chunk.data(), _chunk.data() + _chunk.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::string_view _bytes;
  std::vector<std::size_t> _sizes;
  std::size_t _next = 0;
  std::size_t _pos = 0;
  std::string _chunk;
};

inline std::vector<std::string> outcome(krolib::RecordStream stream) {
  std::vector<std::string> out;
  try {
    krolib::Map record;
    while (stream.next(record)) out.push_back(krolib::to_json(krolib::Value(record)));
    out.emplace_back("end");
  } catch (const krolib::Error& e) {
    // The kind, not the type: the two builds' types live in namespaces of their own.
    const char* kind = dynamic_cast<const krolib::OsError*>(&e)      ? "OsError"
                       : dynamic_cast<const krolib::ValueError*>(&e)  ? "ValueError"
                       : dynamic_cast<const krolib::LookupError*>(&e) ? "LookupError"
                                                                       : "Error";
    out.push_back(std::string("error ") + kind + ": " + e.what());
  }
  return out;
}

// Stops the run, showing both sides, when two reads differ.
inline void require_same(const std::vector<std::string>& a, const std::vector<std::string>& b, const char* what) {
  if (a == b) return;
  std::fprintf(stderr, "%s differ\n", what);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    std::fprintf(stderr, "  %zu: %s\n   | %s\n", i, i < a.size() ? a[i].c_str() : "-", i < b.size() ? b[i].c_str() : "-");
  std::abort();
}

}  // namespace
}  // namespace kro_fuzz
