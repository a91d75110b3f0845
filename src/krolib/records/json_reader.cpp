// JSON lines: the record reader on RapidJSON's SAX parser (building Values in place), behind the
// fast path where one is built in (json_fast_path.h), and the record number grammar.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "krolib/error.h"
#include "records/byte_source.h"
#include "records/json_fast_path.h"
#include "records/readers.h"
#include "records/values.h"
#include "text.h"

namespace krolib::records_detail {

namespace {

bool has_lone_surrogate(const char* s, std::size_t n) {
  // RapidJSON pairs a high surrogate escape with its low half, but lets a lone "\udc00" through
  // as the bytes ED B0 80, which are no UTF-8 (and no ASCII).
  if (is_short_ascii(s, n)) return false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  }
  return false;
}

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

// The common number texts without a library call (RapidJSON has checked their syntax). A whole
// number of up to 18 digits cannot overflow. A decimal text whose digits form a whole number w
// below 2^53 with a decimal exponent q within 22 takes Clinger's fast path: w and 10^|q| are
// exact doubles, so one correctly rounded multiplication or division gives the correctly rounded
// result ("1712345678.125" => 1712345678125 / 1e3). Anything else returns false and is left to
// slow_number.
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
  if (text.find_first_of(".eE") == std::string_view::npos) {
    const std::optional<std::int64_t> i = text::parse_int(text);
    if (!i) return fmt::format("whole number {} out of 64-bit range", text);
    out.set_int(*i);
    return "";
  }
  // Below the smallest subnormal a number rounds to zero; past the largest it is an error here.
  const std::optional<double> d = text::parse_float(text);
  if (!d) return fmt::format("invalid number {}", text);
  if (std::isinf(*d)) return fmt::format("number {} out of range", text);
  out.set_double(*d);
  return "";
}

// Builds one record from the parser's events, in place over the record it overwrites (see
// MapFiller). Insitu parsing decodes every text in its own place in the line, so member names
// can be kept as views until their value arrives.
class RecordBuilder : public RecordEvents {
 public:
  using Ch = char;

  void start(Map& target) {
    _target = &target;
    _stack.clear();
    _error.clear();
  }
  const std::string& error() const { return _error; }

  bool Null() { return _put(_slot(), nullptr); }
  bool Bool(bool b) { return _put(_slot(), b); }
  // Numbers arrive as text (kParseNumbersAsStringsFlag); these are never called.
  bool Int(int i) { return _put(_slot(), std::int64_t{i}); }
  bool Uint(unsigned i) { return _put(_slot(), std::int64_t{i}); }
  bool Int64(std::int64_t i) { return _put(_slot(), i); }
  bool Uint64(std::uint64_t) { return _fail("whole number out of 64-bit range"); }
  bool Double(double d) { return _put(_slot(), d); }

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
    _stack.top()->key = std::string_view(s, n);
    return true;
  }

  bool StartObject() {
    Map& m = _stack.depth() == 0 ? *_target : store_map(_slot());
    return _stack.push_map(m) || _fail_too_deep();
  }
  bool StartArray() { return _stack.push_list(store_list(_slot())) || _fail_too_deep(); }
  bool EndObject(rapidjson::SizeType) { return _end(); }
  bool EndArray(rapidjson::SizeType) { return _end(); }

 private:
  // Where the value that has just begun goes, holding the old value it replaces.
  Value& _slot() {
    FillerStack::Frame& top = *_stack.top();
    return top.is_map ? top.map.member(top.key) : top.list.element();
  }

  bool _fail_too_deep() { return _fail(fmt::format("containers nested deeper than {}", max_nesting_depth)); }

  bool _fail(std::string message) {
    _error = std::move(message);
    return false;
  }

  Map* _target = nullptr;
  std::string _error;
};

// RapidJSON refuses as "too big" a number whose exponent passes 308 even when its value is 0
// ("0e309") and one of more than 308 whole digits even when an exponent brings it back in range;
// simdjson reads both. This rewrites, in a record text that has not been parsed yet, each such
// number outside the texts into its shortest form padded with blanks, so that RapidJSON reads the
// same double. A number that is truly out of range stays as it is.
void shorten_long_numbers(char* text, std::size_t length) {
  char* const end = text + length;
  for (char* p = text; p < end;) {
    if (*p == '"') {
      for (++p; p < end && *p != '"'; ++p) {
        if (*p == '\\') ++p;
      }
      ++p;
      continue;
    }
    if (!(*p == '-' || (*p >= '0' && *p <= '9'))) {
      ++p;
      continue;
    }
    char* const start = p;
    if (*p == '-') ++p;
    const char* const digits = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    const std::size_t whole_digits = static_cast<std::size_t>(p - digits);
    bool has_exponent = false;
    bool has_fraction = false;
    if (p < end && *p == '.') {
      has_fraction = true;
      ++p;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      has_exponent = true;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    const std::string_view number(start, static_cast<std::size_t>(p - start));
    // A whole number stays one (and out of range); a short one RapidJSON reads.
    if (whole_digits == 0 || !(has_exponent || has_fraction) || number.size() < 5) continue;
    if (!has_exponent && whole_digits <= 308) continue;
    const std::optional<double> d = text::parse_float(number);
    if (!d || std::isinf(*d)) continue;
    if (*d != 0.0 && whole_digits <= 308) continue;  // RapidJSON reads it
    char shortest[repr_double_max];
    const char* shortest_end = repr_double_to(shortest, *d);
    const auto n = static_cast<std::size_t>(shortest_end - shortest);
    if (n > number.size()) continue;
    std::memcpy(start, shortest, n);
    std::memset(start + n, ' ', number.size() - n);
  }
}

constexpr unsigned json_parse_flags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                                      rapidjson::kParseNanAndInfFlag | rapidjson::kParseStopWhenDoneFlag |
                                      rapidjson::kParseNumbersAsStringsFlag;

class JsonSource final : public RecordSource {
 public:
  JsonSource(std::unique_ptr<ByteSource> src, bool fast_path)
      : _src(std::move(src)), _lines(*_src), _use_fast(fast_path) {}

  bool next(Map& record) override {
    if (_fast.has_run_line()) return _next_in_run(record);
    char* line = nullptr;
    std::size_t length = 0;
    while (_lines.next_line(line, length)) {
      _line_number = _lines.line_number();
      if (_use_fast && _fast.start_run(_lines, line, length)) return _next_in_run(record);
      // Record text: from the first "{" to the last "}"; what stands around it is ignored, but
      // it must still be UTF-8 (the whole file is text).
      char* first = length > 0 && line[0] == '{' ? line : static_cast<char*>(std::memchr(line, '{', length));
      char* last = line + length;
      if (first) {
        while (last > first && last[-1] != '}') --last;
      }
      if (!first || last == first) {
        if (!is_valid_text(line, length)) _fail("invalid UTF-8");
        continue;
      }
      if (!is_valid_text(line, static_cast<std::size_t>(first - line)) ||
          !is_valid_text(last, static_cast<std::size_t>(line + length - last)))
        _fail("invalid UTF-8");
      const std::size_t text_length = static_cast<std::size_t>(last - first);
      *last = '\0';
      _parse(record, first, text_length);
      return true;
    }
    return false;
  }

 private:
  bool _next_in_run(Map& record) {
    char* text = nullptr;
    std::size_t length = 0;
    if (!_fast.next_in_run(record, text, length, _line_number)) {
      text[length] = '\0';
      _parse(record, text, length);
    }
    return true;
  }

  void _parse(Map& record, char* text, std::size_t length) {
    if (_use_fast && _fast.parse(record, text, length)) return;
    // Kept to parse once more should a number be "too big" (the parse overwrites the text).
    _copy.assign(text, length);
    rapidjson::InsituStringStream in(text);
    _builder.start(record);
    rapidjson::ParseResult ok = _reader.Parse<json_parse_flags>(in, _builder);
    if (!ok && ok.Code() == rapidjson::kParseErrorNumberTooBig) {
      std::memcpy(text, _copy.data(), length);
      shorten_long_numbers(text, length);
      in = rapidjson::InsituStringStream(text);
      _builder.start(record);
      ok = _reader.Parse<json_parse_flags>(in, _builder);
    }
    if (!ok) {
      if (ok.Code() == rapidjson::kParseErrorTermination && !_builder.error().empty()) _fail(_builder.error());
      _fail(fmt::format("{} at offset {}", rapidjson::GetParseError_En(ok.Code()), ok.Offset()));
    }
    if (in.Tell() != length) _fail(fmt::format("extra data after the object at offset {}", in.Tell()));
  }

  [[noreturn]] void _fail(const std::string& what) {
    throw ValueError(fmt::format("{}: line {}: {}", _src->name(), _line_number, what));
  }

  std::unique_ptr<ByteSource> _src;
  LineReader _lines;
  rapidjson::Reader _reader;
  RecordBuilder _builder;
  std::string _copy;
  std::size_t _line_number = 0;  // of the line being read
  bool _use_fast;
  JsonFastPath _fast;  // tried on each record text before _reader
};

}  // namespace

std::unique_ptr<RecordSource> make_json_source(std::unique_ptr<ByteSource> src) {
  return std::make_unique<JsonSource>(std::move(src), true);
}

std::unique_ptr<RecordSource> make_json_source_without_fast_path(std::unique_ptr<ByteSource> src) {
  return std::make_unique<JsonSource>(std::move(src), false);
}

}  // namespace krolib::records_detail
