// JSON lines: the line reader, the record parser (simdjson where it is built in, with RapidJSON's
// SAX reader for the lines it refuses and where it is not; both build Values in place) and the
// writer of the record file form.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#ifdef KRO_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "krolib/error.h"
#include "records_internal.h"

namespace krolib::records_detail {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point of the sequence at `p` (advancing past it), or -1 for a malformed one:
//   "\xc5\x99" => U+0159   "\xc0\x80" (overlong) => -1   "\xed\xa0\x80" (surrogate) => -1
std::int32_t decode_utf8(const unsigned char*& p, const unsigned char* end) noexcept {
  unsigned c = *p;
  if (c < 0x80) {
    ++p;
    return static_cast<std::int32_t>(c);
  }
  std::ptrdiff_t left = end - p;
  if (c < 0xC2) return -1;
  if (c < 0xE0) {
    if (left < 2 || !is_continuation(p[1])) return -1;
    std::int32_t cp = static_cast<std::int32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F));
    p += 2;
    return cp;
  }
  if (c < 0xF0) {
    if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return -1;
    if (c == 0xE0 && p[1] < 0xA0) return -1;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return -1;  // UTF-16 surrogate
    std::int32_t cp = static_cast<std::int32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
    p += 3;
    return cp;
  }
  if (c < 0xF5) {
    if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return -1;
    if (c == 0xF0 && p[1] < 0x90) return -1;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return -1;  // past U+10FFFF
    std::int32_t cp = static_cast<std::int32_t>(((c & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) |
                                                ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu));
    p += 4;
    return cp;
  }
  return -1;
}

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// For texts of up to 16 bytes: true when they are ASCII, told by two overlapping loads without a
// loop (most names and short texts are); false also when `n` is larger.
bool is_short_ascii(const unsigned char* p, std::size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) return false;
    std::uint64_t a, b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - sizeof b, sizeof b);
    return ((a | b) & high_bits) == 0;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - sizeof b, sizeof b);
    return ((a | b) & 0x80808080u) == 0;
  }
  // 0 to 3 bytes: the first, middle and last cover them all.
  return n == 0 || ((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0;
}

// Eight bytes of ASCII and two-byte sequences (Latin and Czech letters), told without a branch per
// byte: the mix of one- and two-byte letters in such texts defeats branch prediction.
// `lead_before` is 0x80 when the byte before the word was a lead byte (its continuation must come
// first). Returns false for anything else (three- and four-byte sequences included), which the
// byte-wise check then decides.
bool is_latin_word(std::uint64_t w, std::uint64_t& lead_before) noexcept {
  const std::uint64_t top = w & high_bits;
  const std::uint64_t bit6 = (w << 1) & high_bits;
  const std::uint64_t bit5 = (w << 2) & high_bits;
  const std::uint64_t cont = top & ~bit6;         // 10xxxxxx
  const std::uint64_t lead = top & bit6 & ~bit5;  // 110xxxxx
  const std::uint64_t wide = top & bit6 & bit5;   // 111xxxxx
  // 0xC0 and 0xC1 start only overlong forms: a lead byte needs one of its bits 1 to 4.
  const std::uint64_t payload = ((w & 0x1E1E1E1E1E1E1E1EULL) + 0x7E7E7E7E7E7E7E7EULL) & high_bits;
  const std::uint64_t expected_cont = (lead << 8) | lead_before;
  lead_before = lead >> 56;
  return (wide | (lead & ~payload) | (cont ^ expected_cont)) == 0;
}

bool is_latin_text(const unsigned char* p, std::size_t n) noexcept {
  if constexpr (std::endian::native != std::endian::little) return false;  // the shifts read bytes in order
  std::uint64_t lead_before = 0;
  std::uint64_t w;
  for (; n >= 8; p += 8, n -= 8) {
    std::memcpy(&w, p, sizeof w);
    if (!is_latin_word(w, lead_before)) return false;
  }
  if (n == 0) return lead_before == 0;
  // The rest padded with NULs: a lead byte at the very end then lacks its continuation.
  w = 0;
  std::memcpy(&w, p, n);
  return is_latin_word(w, lead_before);
}

}  // namespace

bool is_valid_utf8(const char* data, std::size_t n) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(data);
  const auto end = p + n;
  if (is_short_ascii(p, n)) return true;
  if (is_latin_text(p, n)) return true;
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      // Long runs of ASCII eight bytes at a time; short texts mix letters byte by byte.
      if (end - p >= 64) {
        std::uint64_t word;
        while (end - p >= 8 && (std::memcpy(&word, p, sizeof word), (word & high_bits) == 0)) p += 8;
      }
      continue;
    }
    // Two-byte sequences (Latin and Czech letters) inline; longer ones through the decoder.
    if (c - 0xC2 < 0x1E) {
      if (end - p < 2 || !is_continuation(p[1])) return false;
      p += 2;
      continue;
    }
    if (decode_utf8(p, end) < 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The first read block; a buffer grows (doubling) only for a line longer than it holds.
constexpr std::size_t json_read_block = 256 * 1024;

// Lines of a byte source, ended by LF, CR LF or a lone CR; the last line needs no line end. A
// line is handed out as a writable range of the buffer, valid until the next call, with at least
// one writable byte after it (the parser puts its terminating NUL there).
class LineReader {
 public:
  explicit LineReader(ByteSource& src) : _src(src), _capacity(json_read_block), _buf(new char[_capacity + 1]) {}

  // With `may_read` false, only a line already in the buffer is handed out (false otherwise).
  bool next_line(char*& line, std::size_t& length, bool may_read = true) {
    for (;;) {
      if (_stale || _nl < _begin) _nl = _find('\n');
      if (_stale || _cr < _begin) _cr = _find('\r');
      _stale = false;
      std::size_t stop = _nl < _cr ? _nl : _cr;
      if (stop < _end) {
        std::size_t next = stop + 1;
        if (stop == _cr) {
          // CR LF split across two reads: wait for the next byte before deciding.
          if (next == _end && !_eof) {
            if (!may_read) return false;
            _refill();
            continue;
          }
          if (next < _end && _buf[next] == '\n') ++next;
        }
        line = _buf.get() + _begin;
        length = stop - _begin;
        _begin = next;
        ++_line_number;
        return true;
      }
      if (_eof) {
        if (_begin == _end) return false;
        line = _buf.get() + _begin;
        length = _end - _begin;
        _begin = _end;
        ++_line_number;
        return true;
      }
      if (!may_read) return false;
      _refill();
    }
  }

  std::size_t line_number() const { return _line_number; }

  // A place in the buffered data to come back to: reset() hands the lines after it out again,
  // as long as no read came between (next_line with `may_read` false).
  struct Mark {
    std::size_t begin, nl, cr, line_number;
    bool stale;
  };
  Mark mark() const { return {_begin, _nl, _cr, _line_number, _stale}; }
  void reset(const Mark& m) {
    _begin = m.begin;
    _nl = m.nl;
    _cr = m.cr;
    _line_number = m.line_number;
    _stale = m.stale;
  }

 private:
  // Position of the first `c` in the unread data, or _end when there is none (valid until the
  // next refill, since the data before _end does not change).
  std::size_t _find(char c) const {
    const void* hit = std::memchr(_buf.get() + _begin, c, _end - _begin);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - _buf.get()) : _end;
  }

  void _refill() {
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

  ByteSource& _src;
  std::size_t _capacity;
  std::unique_ptr<char[]> _buf;  // _capacity + 1 bytes
  std::size_t _begin = 0;
  std::size_t _end = 0;
  // Positions of the next LF and CR at or after _begin (_end when none has been read yet); they
  // stay valid until a refill moves the data.
  std::size_t _nl = 0;
  std::size_t _cr = 0;
  bool _stale = true;
  bool _eof = false;
  std::size_t _line_number = 0;
};

bool has_lone_surrogate(const char* s, std::size_t n) {
  // RapidJSON pairs a high surrogate escape with its low half, but lets a lone "\udc00" through
  // as the bytes ED B0 80, which are no UTF-8 (and no ASCII).
  if (is_short_ascii(reinterpret_cast<const unsigned char*>(s), n)) return false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

// The decimal exponent of the leading digit of a number text: "123.4" => 2, "0.05e-3" => -5.
// Only used to tell an overflow from an underflow when the number is out of range.
long leading_exponent(std::string_view s) {
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  long int_digits = 0;
  long leading_zeros = 0;
  bool seen = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (!seen && s[i] == '0') ++leading_zeros;
      if (s[i] != '0') seen = true;
    }
  }
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size(); ++i) {
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (minus) exponent = -exponent;
  }
  return int_digits > 0 ? exponent + int_digits - 1 : exponent - leading_zeros - 1;
}

// The common number texts without a library call (RapidJSON has checked their syntax). A whole
// number of up to 18 digits cannot overflow. A decimal text whose digits form a whole number w
// below 2^53 with a decimal exponent q within 22 takes Clinger's fast path: w and 10^|q| are
// exact doubles, so one correctly rounded multiplication or division gives the correctly rounded
// result ("1712345678.125" => 1712345678125 / 1e3). Anything else returns false and is left to
// std::from_chars.
// Eight decimal digits at `p` as a number, three multiplications instead of eight steps; false
// when one of the eight bytes is no digit. "17123456" => 17123456.
bool eight_digits(const char* p, std::uint64_t& out) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if (std::endian::native != std::endian::little) return false;
  // Every byte 0x30..0x39: its high nibble is 3, and adding 6 does not carry out of the low one.
  if ((v & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
      ((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL)
    return false;
  v &= 0x0F0F0F0F0F0F0F0FULL;
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
  v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFULL;
  out = v;
  return true;
}

bool fast_number(std::string_view text, Value& out) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool minus = *p == '-';
  if (minus) ++p;
  std::uint64_t w = 0;
  int digits = 0;
  if (end - p >= 8 && eight_digits(p, w)) {
    p += 8;
    digits = 8;
  }
  for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits) w = w * 10 + static_cast<unsigned>(*p - '0');
  if (p == end) {
    if (digits > 18) return false;
    const auto i = static_cast<std::int64_t>(w);
    out.set_int(minus ? -i : i);
    return true;
  }
  int q = 0;
  if (*p == '.') {
    ++p;
    std::uint64_t eight = 0;
    if (end - p >= 8 && digits <= 11 && eight_digits(p, eight)) {
      w = w * 100000000 + eight;
      p += 8;
      digits += 8;
      q -= 8;
    }
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++digits, --q) w = w * 10 + static_cast<unsigned>(*p - '0');
  }
  if (digits > 19 || w >= exact_limit) return false;  // 19 digits cannot overflow 64 bits
  if (p < end) {  // the exponent
    ++p;
    const bool exp_minus = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int e = 0;
    for (; p < end; ++p) {
      if (e > 1000) return false;
      e = e * 10 + (*p - '0');
    }
    q += exp_minus ? -e : e;
  }
  if (q < -22 || q > 22) return false;
  double v = static_cast<double>(w);
  v = q < 0 ? v / powers[-q] : v * powers[q];
  out.set_double(minus ? -v : v);
  return true;
}

// The general case of a number text: NaN and the infinities, whole numbers of 19 digits and more
// (which must fit in 64 bits), and decimals beyond the fast path. Returns an error text, or ""
// when `out` holds the number.
std::string slow_number(std::string_view text, Value& out) {
  const char lead = text[0] == '-' ? (text.size() > 1 ? text[1] : '-') : text[0];
  if (lead == 'N' || lead == 'I') {
    if (text == "NaN") {
      out.set_double(std::numeric_limits<double>::quiet_NaN());
    } else if (text == "Infinity") {
      out.set_double(std::numeric_limits<double>::infinity());
    } else if (text == "-Infinity") {
      out.set_double(-std::numeric_limits<double>::infinity());
    } else {
      return fmt::format("invalid number {}", text);
    }
    return "";
  }
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    long long i = 0;
    auto res = std::from_chars(first, last, i);
    if (res.ec != std::errc() || res.ptr != last) return fmt::format("whole number {} out of 64-bit range", text);
    out.set_int(i);
    return "";
  }
  double d = 0;
  auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    if (leading_exponent(text) > 0) return fmt::format("number {} out of range", text);
    d = text[0] == '-' ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
  } else if (res.ec != std::errc() || res.ptr != last) {
    return fmt::format("invalid number {}", text);
  }
  out.set_double(d);
  return "";
}

// Builds one record from the parser's events, in place over the record it overwrites (see
// MapFiller). Insitu parsing decodes every text in its own place in the line, so member names
// can be kept as views until their value arrives.
class RecordBuilder {
 public:
  using Ch = char;

  void start(Map& target) {
    _target = &target;
    _depth = 0;
    _error.clear();
  }
  const std::string& error() const { return _error; }

  bool Null() {
    _slot().set_absent();
    return true;
  }
  bool Bool(bool b) {
    _slot().set_bool(b);
    return true;
  }
  // Numbers arrive as text (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned i) { return Int64(i); }
  bool Int64(std::int64_t i) {
    _slot().set_int(i);
    return true;
  }
  bool Uint64(std::uint64_t) { return _fail("whole number out of 64-bit range"); }
  bool Double(double d) {
    _slot().set_double(d);
    return true;
  }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::string_view text(s, n);
    Value& slot = _slot();
    if (fast_number(text, slot)) return true;
    std::string error = slow_number(text, slot);
    return error.empty() || _fail(std::move(error));
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (has_lone_surrogate(s, n)) return _fail("lone surrogate escape in a text");
    store_text(_slot(), s, n);
    return true;
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (has_lone_surrogate(s, n)) return _fail("lone surrogate escape in a member name");
    _top->key = std::string_view(s, n);
    return true;
  }

  bool StartObject() {
    Map& m = _depth == 0 ? *_target : store_map(_slot());
    if (!_push(true)) return false;
    _top->map.begin(m);
    return true;
  }

  bool StartArray() {
    List& l = store_list(_slot());
    if (!_push(false)) return false;
    _top->list.begin(l);
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    _top->map.end();
    _pop();
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    _top->list.end();
    _pop();
    return true;
  }

 private:
  struct Frame {
    bool is_map = false;
    MapFiller map;
    ListFiller list;
    std::string_view key;  // the name whose value comes next
  };

  bool _push(bool is_map) {
    if (_depth >= max_nesting_depth)
      return _fail(fmt::format("containers nested deeper than {}", max_nesting_depth));
    if (_depth == _frames.size()) _frames.emplace_back();
    _top = &_frames[_depth++];
    _top->is_map = is_map;
    return true;
  }

  void _pop() noexcept { _top = --_depth > 0 ? &_frames[_depth - 1] : nullptr; }

  // Where the value that has just begun goes, holding the old value it replaces.
  Value& _slot() { return _top->is_map ? _top->map.member(_top->key) : _top->list.element(); }

  bool _fail(std::string message) {
    _error = std::move(message);
    return false;
  }

  Map* _target = nullptr;
  std::vector<Frame> _frames;  // [0, _depth) in use; kept between records
  std::size_t _depth = 0;
  Frame* _top = nullptr;       // _frames[_depth - 1]
  std::string _error;
};

#ifdef KRO_HAVE_SIMDJSON
// The fast path: simdjson parses the record text into its tape, and the tape is copied into the
// record in place (MapFiller, ListFiller). simdjson is strict JSON, so it refuses what the record
// form adds (NaN and the infinities) and what we report as errors (lone surrogate escapes among
// them, so its texts need no second look); and it takes whole numbers past 2^63 as unsigned. Such
// a line returns false here and goes to RapidJSON's reader, which accepts the additions, and whose
// errors are the reader's errors: the outcome of every line is the same as with RapidJSON alone.
// GCC's flow analysis of simdjson's inlined tape walk sees a null tape that a parsed document
// never has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
class SimdTapeReader {
 public:
  // Fills `record` from a parsed document; false when the line must go to RapidJSON's path.
  bool fill(Map& record, simdjson::dom::element root) {
    if (root.type() != simdjson::dom::element_type::OBJECT) return false;
    // Each result is copied out before use: value_unsafe() of a temporary refers into it.
    const simdjson::dom::object obj = root.get_object().value_unsafe();
    return _fill_map(record, obj, 1);
  }

 private:
  bool _fill_map(Map& m, simdjson::dom::object obj, std::size_t depth) {
    MapFiller filler;
    filler.begin(m);
    for (simdjson::dom::key_value_pair field : obj) {
      if (!_fill(filler.member(field.key), field.value, depth)) return false;
    }
    filler.end();
    return true;
  }

  bool _fill(Value& slot, simdjson::dom::element e, std::size_t depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::NULL_VALUE: slot.set_absent(); return true;
      case element_type::BOOL: slot.set_bool(e.get_bool().value_unsafe()); return true;
      case element_type::INT64: slot.set_int(e.get_int64().value_unsafe()); return true;
      case element_type::DOUBLE: slot.set_double(e.get_double().value_unsafe()); return true;
      case element_type::UINT64: return false;  // past 2^63: RapidJSON's path reports it
      case element_type::STRING: {
        std::string_view s = e.get_string().value_unsafe();
        store_text(slot, s.data(), s.size());
        return true;
      }
      case element_type::ARRAY: {
        if (depth >= max_nesting_depth) return false;
        ListFiller filler;
        filler.begin(store_list(slot));
        const simdjson::dom::array items = e.get_array().value_unsafe();
        for (simdjson::dom::element item : items) {
          if (!_fill(filler.element(), item, depth + 1)) return false;
        }
        filler.end();
        return true;
      }
      case element_type::OBJECT: {
        if (depth >= max_nesting_depth) return false;
        const simdjson::dom::object members = e.get_object().value_unsafe();
        return _fill_map(store_map(slot), members, depth + 1);
      }
    }
    return false;
  }

};

// One record text at a time, from a padded copy.
class SimdRecordParser {
 public:
  SimdRecordParser() {
    // A container too deep is refused by simdjson too, and then reported by the RapidJSON path.
    if (_parser.allocate(json_read_block, max_nesting_depth + 1) != simdjson::SUCCESS) _parser_ok = false;
  }

  bool parse(Map& record, const char* text, std::size_t length) {
    if (!_parser_ok) return false;
    if (_capacity < length) {
      _capacity = length * 2;
      _buf.reset(new char[_capacity + simdjson::SIMDJSON_PADDING]);
    }
    std::memcpy(_buf.get(), text, length);
    std::memset(_buf.get() + length, 0, simdjson::SIMDJSON_PADDING);
    auto doc = _parser.parse(_buf.get(), length, false);
    if (doc.error() != simdjson::SUCCESS) return false;
    return _tape.fill(record, doc.value_unsafe());
  }

 private:
  simdjson::dom::parser _parser;
  bool _parser_ok = true;
  SimdTapeReader _tape;
  std::unique_ptr<char[]> _buf;
  std::size_t _capacity = 0;
};

// A run of consecutive lines that are each a record text from end to end (most files hold no
// other lines), copied from the read buffer and parsed as one stream of documents: simdjson's
// cost per call is most of its time on a record. A line is taken from the stream only when its
// document spans exactly the line; at the first line that is not (an error, NaN, two objects),
// the stream is dropped and that line and the rest of the run go through the line-by-line path.
class SimdBatch {
 public:
  static bool is_record_line(const char* line, std::size_t n) noexcept {
    return n >= 2 && line[0] == '{' && line[n - 1] == '}';
  }

  void begin(std::size_t first_line) {
    _size = 0;
    _lines.clear();
    _next = 0;
    _first_line = first_line;
    _streaming = false;
  }

  // Up to a block's worth of lines (those already read).
  bool full() const noexcept { return _size >= json_read_block; }

  void add(const char* line, std::size_t n) {
    const std::size_t need = _size + n + 1 + simdjson::SIMDJSON_PADDING;
    if (_capacity < need) {
      std::size_t capacity = need * 2;
      std::unique_ptr<char[]> buf(new char[capacity]);
      if (_size > 0) std::memcpy(buf.get(), _buf.get(), _size);
      _buf = std::move(buf);
      _capacity = capacity;
    }
    std::memcpy(_buf.get() + _size, line, n);
    _lines.push_back({_size, n});
    _size += n;
    _buf[_size++] = '\n';
  }

  void parse() {
    std::memset(_buf.get() + _size, 0, simdjson::SIMDJSON_PADDING);
    auto stream = _parser.parse_many(_buf.get(), _size, std::max(_size, simdjson::dom::MINIMAL_BATCH_SIZE));
    _streaming = std::move(stream).get(_stream) == simdjson::SUCCESS;
    if (_streaming) _it = _stream.begin();
  }

  bool has_line() const noexcept { return _next < _lines.size(); }

  // The next line of the run: true when `record` holds its record, else `text` (writable, with a
  // writable byte after it) is for the line-by-line path.
  bool next(Map& record, char*& text, std::size_t& length, std::size_t& line_number) {
    const std::size_t i = _next++;
    text = _buf.get() + _lines[i].first;
    length = _lines[i].second;
    line_number = _first_line + i;
    if (!_streaming) return false;
    _streaming = false;
    if (!(_it != _stream.end())) return false;
    auto doc = *_it;
    if (doc.error() != simdjson::SUCCESS) return false;
    const std::string_view source = _it.source();
    if (source.data() != text || source.size() != length) return false;
    if (!_tape.fill(record, doc.value_unsafe())) return false;
    ++_it;
    _streaming = true;
    return true;
  }

 private:
  simdjson::dom::parser _parser;
  SimdTapeReader _tape;
  std::unique_ptr<char[]> _buf;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
  std::vector<std::pair<std::size_t, std::size_t>> _lines;  // offset and length of each line
  std::size_t _next = 0;
  std::size_t _first_line = 0;
  simdjson::dom::document_stream _stream;
  simdjson::dom::document_stream::iterator _it;
  bool _streaming = false;
};
#pragma GCC diagnostic pop
#endif

constexpr unsigned json_parse_flags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                                      rapidjson::kParseNanAndInfFlag | rapidjson::kParseStopWhenDoneFlag |
                                      rapidjson::kParseNumbersAsStringsFlag;

class JsonSource final : public RecordSource {
 public:
  explicit JsonSource(ByteSourceFactory open) : _open(std::move(open)) {}

  bool next(Map& record) override {
    if (!_src) {
      _src = _open();
      _lines = std::make_unique<LineReader>(*_src);
    }
    char* line = nullptr;
    std::size_t length = 0;
#ifdef KRO_HAVE_SIMDJSON
    if (_batch.has_line()) return _next_batched(record);
#endif
    while (_lines->next_line(line, length)) {
      _line_number = _lines->line_number();
#ifdef KRO_HAVE_SIMDJSON
      if (SimdBatch::is_record_line(line, length)) {
        _batch.begin(_line_number);
        _batch.add(line, length);
        while (!_batch.full()) {
          const LineReader::Mark mark = _lines->mark();
          if (!_lines->next_line(line, length, false)) break;
          if (!SimdBatch::is_record_line(line, length)) {
            _lines->reset(mark);
            break;
          }
          _batch.add(line, length);
        }
        _batch.parse();
        return _next_batched(record);
      }
#endif
      // Record text: from the first "{" to the last "}"; what stands around it is ignored, but
      // it must still be UTF-8 (the whole file is text).
      char* first = length > 0 && line[0] == '{' ? line : static_cast<char*>(std::memchr(line, '{', length));
      char* last = line + length;
      if (first) {
        while (last > first && last[-1] != '}') --last;
      }
      if (!first || last == first) {
        if (!is_valid_utf8(line, length)) _fail("invalid UTF-8");
        continue;
      }
      if (!is_valid_utf8(line, static_cast<std::size_t>(first - line)) ||
          !is_valid_utf8(last, static_cast<std::size_t>(line + length - last)))
        _fail("invalid UTF-8");
      const std::size_t text_length = static_cast<std::size_t>(last - first);
      *last = '\0';
      _parse(record, first, text_length);
      return true;
    }
    return false;
  }

 private:
#ifdef KRO_HAVE_SIMDJSON
  bool _next_batched(Map& record) {
    char* text = nullptr;
    std::size_t length = 0;
    if (!_batch.next(record, text, length, _line_number)) {
      text[length] = '\0';
      _parse(record, text, length);
    }
    return true;
  }
#endif

  void _parse(Map& record, char* text, std::size_t length) {
#ifdef KRO_HAVE_SIMDJSON
    if (_simd.parse(record, text, length)) return;
#endif
    rapidjson::InsituStringStream in(text);
    _builder.start(record);
    rapidjson::ParseResult ok = _reader.Parse<json_parse_flags>(in, _builder);
    if (!ok) {
      if (ok.Code() == rapidjson::kParseErrorTermination && !_builder.error().empty()) _fail(_builder.error());
      _fail(fmt::format("{} at offset {}", rapidjson::GetParseError_En(ok.Code()), ok.Offset()));
    }
    if (in.Tell() != length) _fail(fmt::format("extra data after the object at offset {}", in.Tell()));
  }

  [[noreturn]] void _fail(const std::string& what) {
    throw ValueError(fmt::format("{}: line {}: {}", _src->name(), _line_number, what));
  }

  ByteSourceFactory _open;
  std::unique_ptr<ByteSource> _src;
  std::unique_ptr<LineReader> _lines;
  rapidjson::Reader _reader;
  RecordBuilder _builder;
  std::size_t _line_number = 0;  // of the line being read
#ifdef KRO_HAVE_SIMDJSON
  SimdRecordParser _simd;
  SimdBatch _batch;
#endif
};

}  // namespace

std::unique_ptr<RecordSource> make_json_source(ByteSourceFactory open) {
  return std::make_unique<JsonSource>(std::move(open));
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// For each byte: 0 when it is written as it is, else the letter of its short escape, or 'u'
// for a \u escape (control characters and DEL) or a non-ASCII lead byte (decoded first).
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = (c < 0x20 || c >= 0x7F) ? 'u' : 0;
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();

constexpr char hex_digits[] = "0123456789abcdef";

char* put_u_escape(char* p, std::uint32_t unit) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = hex_digits[(unit >> 12) & 0xF];
  p[3] = hex_digits[(unit >> 8) & 0xF];
  p[4] = hex_digits[(unit >> 4) & 0xF];
  p[5] = hex_digits[unit & 0xF];
  return p + 6;
}

// No byte of UTF-8 takes more than six characters to write ("\u00e9" for two bytes, a pair of
// escapes for four).
constexpr std::size_t max_escaped_per_byte = 6;

void write_text(JsonBuffer& out, std::string_view s) {
  char* p = out.room(2 + max_escaped_per_byte * s.size());
  *p++ = '"';
  auto in = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = in + s.size();
  while (in < end) {
    const unsigned char c = *in;
    const char kind = escape_table[c];
    if (kind == 0) {
      *p++ = static_cast<char>(c);
      ++in;
    } else if (kind != 'u') {
      p[0] = '\\';
      p[1] = kind;
      p += 2;
      ++in;
    } else if (c < 0x80) {
      p = put_u_escape(p, c);
      ++in;
    } else {
      std::int32_t cp = decode_utf8(in, end);
      if (cp < 0) throw ValueError(fmt::format("text is not valid UTF-8: {}", to_debug_string(Value(s))));
      auto u = static_cast<std::uint32_t>(cp);
      if (u >= 0x10000) {
        u -= 0x10000;
        p = put_u_escape(p, 0xD800 + (u >> 10));
        p = put_u_escape(p, 0xDC00 + (u & 0x3FF));
      } else {
        p = put_u_escape(p, u);
      }
    }
  }
  *p++ = '"';
  out.grown(p);
}

void write_double(JsonBuffer& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
  } else if (std::isinf(d)) {
    out.append(d < 0 ? "-Infinity" : "Infinity");
  } else {
    char* p = out.room(repr_double_max);
    out.grown(repr_double_to(p, d));
  }
}

}  // namespace


void JsonBuffer::_grow(std::size_t n) {
  std::size_t capacity = _capacity < 256 ? 256 : _capacity;
  while (capacity - _size < n) capacity *= 2;
  std::unique_ptr<char[]> buf(new char[capacity]);
  if (_size > 0) std::memcpy(buf.get(), _buf.get(), _size);
  _buf = std::move(buf);
  _capacity = capacity;
}

void write_json(JsonBuffer& out, const Map& m) {
  out.append("{");
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out.append(", ");
    first = false;
    write_text(out, key);
    out.append(": ");
    write_json(out, value);
  }
  out.append("}");
}

void write_json(JsonBuffer& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::absent: out.append("null"); break;
    case Value::Kind::boolean: out.append(v.as_bool() ? "true" : "false"); break;
    case Value::Kind::integer: {
      constexpr std::size_t max_digits = 20;  // -9223372036854775808
      char* p = out.room(max_digits);
      out.grown(std::to_chars(p, p + max_digits, static_cast<long long>(v.as_int())).ptr);
      break;
    }
    case Value::Kind::real: write_double(out, v.as_double()); break;
    case Value::Kind::text: write_text(out, v.as_text()); break;
    case Value::Kind::list: {
      out.append("[");
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out.append(", ");
        first = false;
        write_json(out, item);
      }
      out.append("]");
      break;
    }
    case Value::Kind::map: write_json(out, v.as_map()); break;
  }
}

}  // namespace krolib::records_detail
