#include "records/byte_source.h"

#include <fmt/format.h>

#include "krolib/error.h"
#include "records/values.h"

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
  _stale = true;
  if (_end == _capacity && !_make_room()) return;
  std::size_t got = _src.read(_buf.get() + _end, _capacity - _end);
  if (got == 0) _eof = true;
  _end += got;
}

// The buffer is full with one unfinished line (its only line end, if any, a CR as the last byte).
// Makes room by dropping what cannot belong to a record text, or by growing up to the limit; false
// when the line was too long and has been skipped instead.
bool LineReader::_make_room() {
  char* const buf = _buf.get();
  const auto* open = static_cast<const char*>(std::memchr(buf, '{', _end));
  std::size_t drop = 0;
  if (open == nullptr) {
    drop = _keep_incomplete_utf8(buf[_end - 1] == '\r' ? _end - 1 : _end);
  } else {
    drop = static_cast<std::size_t>(open - buf);
  }
  if (drop > 0) {
    if (!is_valid_text(buf, drop)) _fail("invalid UTF-8");
    std::memmove(buf, buf + drop, _end - drop);
    _end -= drop;
    return true;
  }
  if (open != nullptr && _capacity < _max_line + 2) {  // room for a whole record text and CR LF
    const std::size_t capacity = std::min(_capacity * 2, _max_line + 2);
    std::unique_ptr<char[]> grown(new char[capacity + 1]);
    std::memcpy(grown.get(), buf, _end);
    _buf = std::move(grown);
    _capacity = capacity;
    return true;
  }
  _skip_long_line();
  return false;
}

// The buffer holds the start of a line whose text from its first "{" (at the start) is past the
// limit. Reads on to the line's end without keeping it: a "}" makes it an error, else the line
// is left as an empty rest before its line end, which next_line hands out as the line.
void LineReader::_skip_long_line() {
  char* const buf = _buf.get();
  for (;;) {
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', _end));
    const auto* cr = static_cast<const char*>(std::memchr(buf, '\r', nl ? static_cast<std::size_t>(nl - buf) : _end));
    const char* stop = cr ? cr : nl;
    const std::size_t length = stop ? static_cast<std::size_t>(stop - buf) : _end;
    if (std::memchr(buf, '}', length) != nullptr)
      _fail(fmt::format("record text longer than {} bytes", _max_line));
    if (stop != nullptr || _eof) {
      if (!is_valid_text(buf, length)) _fail("invalid UTF-8");
      _begin = length;
      return;
    }
    const std::size_t keep = _keep_incomplete_utf8(_end);
    if (!is_valid_text(buf, keep)) _fail("invalid UTF-8");
    std::memmove(buf, buf + keep, _end - keep);
    _end -= keep;
    const std::size_t got = _src.read(buf + _end, _capacity - _end);
    if (got == 0) _eof = true;
    _end += got;
  }
}

// Where the last, unfinished UTF-8 sequence before `end` begins (`end` when there is none): the
// bytes from there on are kept for the next read to complete.
std::size_t LineReader::_keep_incomplete_utf8(std::size_t end) {
  const auto* b = reinterpret_cast<const unsigned char*>(_buf.get());
  std::size_t i = end;
  while (i > 0 && end - i < 3 && (b[i - 1] & 0xC0) == 0x80) --i;
  if (i == 0) return end;
  const unsigned char lead = b[i - 1];
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > end - (i - 1) ? i - 1 : end;
}

void LineReader::_fail(const std::string& what) const {
  throw ValueError(fmt::format("{}: line {}: {}", _src.name(), _line_number + 1, what));
}

}  // namespace krolib::records_detail
