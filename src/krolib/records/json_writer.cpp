#include "records/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/records.h"
#include "text.h"

namespace krolib::records_detail {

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
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char kind = escape_table[c];
    if (kind == 0) {
      *p++ = static_cast<char>(c);
      ++i;
    } else if (kind != 'u') {
      p[0] = '\\';
      p[1] = kind;
      p += 2;
      ++i;
    } else if (c < 0x80) {
      p = put_u_escape(p, c);
      ++i;
    } else {
      char32_t cp = 0;
      const std::size_t length = text::utf8_sequence(s, i, cp);
      if (length == 0) throw ValueError(fmt::format("text is not valid UTF-8: {}", to_debug_string(Value(s))));
      i += length;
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

namespace krolib {

std::string to_json(const Value& v) {
  records_detail::JsonBuffer out;
  records_detail::write_json(out, v);
  return std::string(out.data(), out.size());
}

}  // namespace krolib
