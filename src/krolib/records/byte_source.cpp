#include "records/byte_source.h"

#include <fmt/format.h>

#include "krolib/error.h"

namespace krolib::records_detail {

std::size_t IstreamByteSource::read(char* buf, std::size_t n) {
  try {
    _in.read(buf, static_cast<std::streamsize>(n));
  } catch (const std::ios_base::failure& e) {
    if (_in.bad()) throw OsError(fmt::format("cannot read {}: {}", _name, e.what()));
  }
  if (_in.bad()) throw OsError(fmt::format("cannot read {}", _name));
  return static_cast<std::size_t>(_in.gcount());
}

void LineReader::_refill() {
  std::size_t pending = _end - _begin;
  if (_begin > 0) {
    std::memmove(_buf.get(), _buf.get() + _begin, pending);
    _begin = 0;
    _end = pending;
  }
  if (_end == _capacity) {
    std::size_t capacity = _capacity * 2;
    std::unique_ptr<char[]> buf(new char[capacity + 1]);
    std::memcpy(buf.get(), _buf.get(), _end);
    _buf = std::move(buf);
    _capacity = capacity;
  }
  std::size_t got = _src.read(_buf.get() + _end, _capacity - _end);
  if (got == 0) _eof = true;
  _end += got;
  _stale = true;
}

}  // namespace krolib::records_detail
