#include "krolib/value.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "krolib/error.h"
#include "name_index.h"

namespace krolib {

namespace {

// Below this many keys a linear scan over the flat vector beats hashing the key; records of the
// installation hold a handful of keys, settings maps a few dozen at most.
constexpr std::size_t index_threshold = 32;
using Names = NameIndex<index_threshold>;

auto names_of(const std::vector<Map::value_type>& items) noexcept {
  return [&items](std::size_t pos) -> std::string_view { return items[pos].first; };
}

}  // namespace

// Made only for maps past index_threshold keys: most maps never pay for it.
struct Map::Index {
  Names names;
};

Map::Map() noexcept = default;

Map::Map(Map&& other) noexcept = default;

Map::Map(std::initializer_list<value_type> items) {
  _items.reserve(items.size());
  for (const auto& [key, value] : items) set(key, value);
}

Map::Map(const Map& other) : _items(other._items) {
  if (other._index) _index = std::make_unique<Index>(*other._index);
}

Map& Map::operator=(const Map& other) {
  if (this != &other) {
    Map copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Map& Map::operator=(Map&& other) noexcept = default;

Map::~Map() = default;

void Map::clear() noexcept {
  _items.clear();
  _index.reset();
}

std::ptrdiff_t Map::_position(std::string_view key) const noexcept {
  const std::size_t pos = _index ? _index->names.find(key, _items.size(), names_of(_items))
                                 : Names::scan(key, _items.size(), names_of(_items));
  return pos == Names::npos ? -1 : static_cast<std::ptrdiff_t>(pos);
}

void Map::_index_add(std::size_t pos) {
  if (!_index) {
    if (_items.size() <= index_threshold) return;
    _index = std::make_unique<Index>();
  }
  _index->names.appended(pos + 1, names_of(_items));
}

Value* Map::find(std::string_view key) noexcept {
  auto pos = _position(key);
  return pos < 0 ? nullptr : &_items[static_cast<std::size_t>(pos)].second;
}

const Value* Map::find(std::string_view key) const noexcept {
  auto pos = _position(key);
  return pos < 0 ? nullptr : &_items[static_cast<std::size_t>(pos)].second;
}

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw LookupError(fmt::format("no key '{}' in the map", key));
}

Value& Map::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw LookupError(fmt::format("no key '{}' in the map", key));
}

Value& Map::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return append_unique(std::string(key), Value());
}

Value& Map::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  return append_unique(std::move(key), std::move(value));
}

Value& Map::append_unique(std::string key, Value value) {
  _items.emplace_back(std::move(key), std::move(value));
  try {
    _index_add(_items.size() - 1);
  } catch (...) {
    // Without its index entry the item would be unreachable by key: leave the map as it was.
    _items.pop_back();
    throw;
  }
  return _items.back().second;
}

bool Map::erase(std::string_view key) {
  auto pos = _position(key);
  if (pos < 0) return false;
  _items.erase(_items.begin() + pos);
  // Every later key has moved up one place.
  if (_index) {
    try {
      _index->names.rebuild(_items.size(), names_of(_items));
    } catch (...) {
      _index.reset();  // a scan finds every key still
    }
  }
  return true;
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::absent: return "absent";
    case Value::Kind::boolean: return "boolean";
    case Value::Kind::integer: return "integer";
    case Value::Kind::real: return "double";
    case Value::Kind::text: return "text";
    case Value::Kind::list: return "list";
    case Value::Kind::map: return "map";
  }
  return "unknown";
}

namespace {

[[noreturn]] void wrong_kind(Value::Kind wanted, Value::Kind got) {
  throw ValueError(fmt::format("expected a value of kind {}, got {}", kind_name(wanted), kind_name(got)));
}

// Exact comparison of a whole number with a double: converting the integer to double would round
// large values and make, say, 2^53 + 1 equal to 2^53.
bool int_equals_double(std::int64_t i, double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // [-2^63, 2^63) is exactly representable at its ends as doubles.
  constexpr double two_63 = 9223372036854775808.0;
  if (d < -two_63 || d >= two_63) return false;
  return static_cast<std::int64_t>(d) == i;
}

}  // namespace

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&_v)) return *b;
  wrong_kind(Kind::boolean, kind());
}

std::int64_t Value::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&_v)) return *i;
  wrong_kind(Kind::integer, kind());
}

double Value::as_double() const {
  if (auto* d = std::get_if<double>(&_v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&_v)) return static_cast<double>(*i);
  wrong_kind(Kind::real, kind());
}

const std::string& Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&_v)) return *s;
  wrong_kind(Kind::text, kind());
}

std::string& Value::as_text() {
  if (auto* s = std::get_if<std::string>(&_v)) return *s;
  wrong_kind(Kind::text, kind());
}

const List& Value::as_list() const {
  if (auto* l = std::get_if<List>(&_v)) return *l;
  wrong_kind(Kind::list, kind());
}

List& Value::as_list() {
  if (auto* l = std::get_if<List>(&_v)) return *l;
  wrong_kind(Kind::list, kind());
}

const Map& Value::as_map() const {
  if (auto* m = std::get_if<Map>(&_v)) return *m;
  wrong_kind(Kind::map, kind());
}

Map& Value::as_map() {
  if (auto* m = std::get_if<Map>(&_v)) return *m;
  wrong_kind(Kind::map, kind());
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_int() && b.is_double()) return int_equals_double(a.as_int(), std::get<double>(b._v));
  if (a.is_double() && b.is_int()) return int_equals_double(b.as_int(), std::get<double>(a._v));
  return a._v == b._v;
}

// Shortest round-trip digits come from to_chars in scientific form ("1.2345e+08"); they are then
// laid out positionally for exponents -4..15, otherwise kept scientific:
//   2.0 => "2.0"   0.0001 => "0.0001"   1e-05 => "1e-05"   123456789.0 => "123456789.0"
//   1e16 => "1e+16"   1.5e300 => "1.5e+300"   5e-324 => "5e-324"   -0.0 => "-0.0"
// Written in place: record writers carry millions of doubles, and building each as a string of
// its own took more time than all the rest of their writing. The shortest digits come from
// to_chars in scientific form, which is already the final text outside the positional range:
//   1e+16 stays "1e+16"; 1.2345e+08 => "123450000.0"; 1.5e-03 => "0.0015"; 2e+00 => "2.0"
char* repr_double_to(char* p, double d) {
  if (std::isnan(d)) return std::copy_n("nan", 3, p);
  if (std::isinf(d)) return d < 0 ? std::copy_n("-inf", 4, p) : std::copy_n("inf", 3, p);
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* e = sci;
  while (*e != 'e') ++e;
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), sci_end, exponent);
  constexpr int positional_min_exponent = -4;
  constexpr int positional_end_exponent = 16;
  if (exponent < positional_min_exponent || exponent >= positional_end_exponent) {
    const auto n = static_cast<std::size_t>(sci_end - sci);
    std::memcpy(p, sci, n);
    return p + n;
  }
  const char* m = sci;
  if (*m == '-') *p++ = *m++;
  char digits[20];
  int n = 0;
  for (; m < e; ++m) {
    if (*m != '.') digits[n++] = *m;
  }
  if (exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -exponent - 1; ++i) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    return p + n;
  }
  const int whole = exponent + 1;
  if (n <= whole) {
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
    for (int i = n; i < whole; ++i) *p++ = '0';
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  std::memcpy(p, digits, static_cast<std::size_t>(whole));
  p += whole;
  *p++ = '.';
  std::memcpy(p, digits + whole, static_cast<std::size_t>(n - whole));
  return p + (n - whole);
}

std::string repr_double(double d) {
  char buf[repr_double_max];
  return std::string(buf, repr_double_to(buf, d));
}

namespace {

void quote_text(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::absent: out += "null"; break;
    case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::integer: out += std::to_string(v.as_int()); break;
    case Value::Kind::real: out += repr_double(v.as_double()); break;
    case Value::Kind::text: quote_text(out, v.as_text()); break;
    case Value::Kind::list: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        quote_text(out, key);
        out += ": ";
        append_debug(out, item);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string to_debug_string(const Value& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

}  // namespace krolib
