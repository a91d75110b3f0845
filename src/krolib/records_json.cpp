// JSON lines: the line reader, the record parser (RapidJSON's SAX reader building Values in place)
// and the writer of the record file form.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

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

}  // namespace

bool is_valid_utf8(const char* data, std::size_t n) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(data);
  const auto end = p + n;
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & high_bits) break;
      p += 8;
    }
    if (p == end) break;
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

  bool next_line(char*& line, std::size_t& length) {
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
      _refill();
    }
  }

  std::size_t line_number() const { return _line_number; }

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
  // as the bytes ED B0 80, which are no UTF-8.
  const char* end = s + n;
  for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xED', static_cast<std::size_t>(end - p))));
       ++p) {
    if (end - p >= 2 && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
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

// Builds one record from the parser's events. Finished values wait on a stack (`_values`, keys
// in `_keys`) until their container ends, when they move into a List or Map of the exact size:
// one allocation per container, none for the record itself, whose storage is reused.
class RecordBuilder {
 public:
  using Ch = char;

  void start(Map& target) {
    _target = &target;
    _values.clear();
    _keys.clear();
    _frames.clear();
    _error.clear();
  }
  const std::string& error() const { return _error; }

  bool Null() {
    _values.emplace_back();
    return true;
  }
  bool Bool(bool b) {
    _values.emplace_back(b);
    return true;
  }
  // Numbers arrive as text (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned i) { return Int64(i); }
  bool Int64(std::int64_t i) {
    _values.emplace_back(static_cast<long long>(i));
    return true;
  }
  bool Uint64(std::uint64_t) { return _fail("whole number out of 64-bit range"); }
  bool Double(double d) {
    _values.emplace_back(d);
    return true;
  }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::string_view text(s, n);
    const char lead = text[0] == '-' ? (n > 1 ? text[1] : '-') : text[0];
    if (lead == 'N' || lead == 'I') {
      if (text == "NaN") return Double(std::numeric_limits<double>::quiet_NaN());
      if (text == "Infinity") return Double(std::numeric_limits<double>::infinity());
      if (text == "-Infinity") return Double(-std::numeric_limits<double>::infinity());
      return _fail(fmt::format("invalid number {}", text));
    }
    if (text.find_first_of(".eE") == std::string_view::npos) {
      long long i = 0;
      auto res = std::from_chars(s, s + n, i);
      if (res.ec != std::errc() || res.ptr != s + n)
        return _fail(fmt::format("whole number {} out of 64-bit range", text));
      _values.emplace_back(i);
      return true;
    }
    double d = 0;
    auto res = std::from_chars(s, s + n, d);
    if (res.ec == std::errc::result_out_of_range) {
      if (leading_exponent(text) > 0) return _fail(fmt::format("number {} out of range", text));
      d = text[0] == '-' ? -0.0 : 0.0;  // below the smallest subnormal: rounds to zero
    } else if (res.ec != std::errc() || res.ptr != s + n) {
      return _fail(fmt::format("invalid number {}", text));
    }
    return Double(d);
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (has_lone_surrogate(s, n)) return _fail("lone surrogate escape in a text");
    _values.emplace_back(std::string(s, n));
    return true;
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (has_lone_surrogate(s, n)) return _fail("lone surrogate escape in a member name");
    // Insitu parsing decodes every text in its own place in the line, so the view stays valid
    // until the record is complete.
    _keys.emplace_back(s, n);
    return true;
  }

  bool StartObject() { return _push(); }
  bool StartArray() { return _push(); }

  bool EndObject(rapidjson::SizeType n) {
    Frame f = _frames.back();
    _frames.pop_back();
    if (_frames.empty()) {
      _fill(*_target, f, n);
      return true;
    }
    Map m;
    _fill(m, f, n);
    _values.resize(f.values);
    _keys.resize(f.keys);
    _values.emplace_back(std::move(m));
    return true;
  }

  bool EndArray(rapidjson::SizeType n) {
    Frame f = _frames.back();
    _frames.pop_back();
    List l;
    l.reserve(n);
    for (std::size_t i = f.values; i < f.values + n; ++i) l.push_back(std::move(_values[i]));
    _values.resize(f.values);
    _values.emplace_back(std::move(l));
    return true;
  }

 private:
  struct Frame {
    std::size_t values;
    std::size_t keys;
  };

  bool _push() {
    if (_frames.size() >= max_nesting_depth)
      return _fail(fmt::format("containers nested deeper than {}", max_nesting_depth));
    _frames.push_back({_values.size(), _keys.size()});
    return true;
  }

  void _fill(Map& m, const Frame& f, std::size_t n) {
    m.clear();
    m.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view key = _keys[f.keys + i];
      Value& v = _values[f.values + i];
      // A name given twice keeps its first place and its last value.
      if (Value* present = m.find(key)) {
        *present = std::move(v);
      } else {
        m.append_unique(std::string(key), std::move(v));
      }
    }
  }

  bool _fail(std::string message) {
    _error = std::move(message);
    return false;
  }

  Map* _target = nullptr;
  std::vector<Value> _values;
  std::vector<std::string_view> _keys;
  std::vector<Frame> _frames;
  std::string _error;
};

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
    while (_lines->next_line(line, length)) {
      // Record text: from the first "{" to the last "}"; what stands around it is ignored, but
      // it must still be UTF-8 (the whole file is text).
      char* first = static_cast<char*>(std::memchr(line, '{', length));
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
  void _parse(Map& record, char* text, std::size_t length) {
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
    throw ValueError(fmt::format("{}: line {}: {}", _src->name(), _lines->line_number(), what));
  }

  ByteSourceFactory _open;
  std::unique_ptr<ByteSource> _src;
  std::unique_ptr<LineReader> _lines;
  rapidjson::Reader _reader;
  RecordBuilder _builder;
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

void write_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char hex[] = "0123456789abcdef";
  char esc[6] = {'\\', 'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF], hex[unit & 0xF]};
  out.append(esc, sizeof esc);
}

void write_text(std::string& out, std::string_view s) {
  out += '"';
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = p + s.size();
  while (p < end) {
    auto run = p;
    while (p < end && escape_table[*p] == 0) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    char kind = escape_table[*p];
    if (kind != 'u') {
      out += '\\';
      out += kind;
      ++p;
    } else if (*p < 0x80) {
      write_u_escape(out, *p++);
    } else {
      std::int32_t cp = decode_utf8(p, end);
      if (cp < 0) throw ValueError(fmt::format("text is not valid UTF-8: {}", to_debug_string(Value(s))));
      auto u = static_cast<std::uint32_t>(cp);
      if (u >= 0x10000) {
        u -= 0x10000;
        write_u_escape(out, 0xD800 + (u >> 10));
        write_u_escape(out, 0xDC00 + (u & 0x3FF));
      } else {
        write_u_escape(out, u);
      }
    }
  }
  out += '"';
}

void write_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
  } else {
    out += repr_double(d);
  }
}

}  // namespace

void write_json(std::string& out, const Map& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ", ";
    first = false;
    write_text(out, key);
    out += ": ";
    write_json(out, value);
  }
  out += '}';
}

void write_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::absent: out += "null"; break;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::integer: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v.as_int()));
      out.append(buf, static_cast<std::size_t>(res.ptr - buf));
      break;
    }
    case Value::Kind::real: write_double(out, v.as_double()); break;
    case Value::Kind::text: write_text(out, v.as_text()); break;
    case Value::Kind::list: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        write_json(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::map: write_json(out, v.as_map()); break;
  }
}

}  // namespace krolib::records_detail
