// The JSON-like value that settings, record streams and the value helpers share: absent, boolean,
// whole number, double, text, list, or a map from text keys that keeps insertion order.
// Built for record streams carrying millions of values: 40 bytes, short texts stored inline, maps
// kept as a flat vector (records hold a handful of keys; a hash index is added past 32 keys).
// Accessors of the wrong kind throw ValueError; `Map::at` of a missing key throws LookupError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace krolib {

class Value;
using List = std::vector<Value>;

// A map from text key to value in insertion order. Replacing the value of a present key keeps
// the key in its place.
class Map {
 public:
  using value_type = std::pair<std::string, Value>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  // Special members are defined out of line: they need the complete type of the index.
  Map() noexcept;
  Map(std::initializer_list<value_type> items);
  Map(const Map& other);
  Map(Map&& other) noexcept;
  Map& operator=(const Map& other);
  Map& operator=(Map&& other) noexcept;
  ~Map();

  // Defined after Value: clang instantiates the vector's members here, where Value is incomplete.
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  void clear() noexcept;

  Value* find(std::string_view key) noexcept;
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Throws LookupError naming the key when it is missing.
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  // The value under `key`, inserted as absent at the end when missing.
  Value& operator[](std::string_view key);
  // Stores `value` under `key`: a new key goes to the end, a present one keeps its place.
  Value& set(std::string key, Value value);
  // Appends without looking for the key first: the caller knows it is new (readers of records
  // that resolve duplicates themselves, or build from unique keys).
  Value& append_unique(std::string key, Value value);
  bool erase(std::string_view key);

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const Map& a, const Map& b);

 private:
  struct Index;
  std::ptrdiff_t _position(std::string_view key) const noexcept;
  void _index_add(std::size_t pos);
  std::vector<value_type> _items;
  std::unique_ptr<Index> _index;  // only for maps past index_threshold keys
};

class Value {
 public:
  enum class Kind : std::uint8_t { absent, boolean, integer, real, text, list, map };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : _v(b) {}
  Value(int i) noexcept : _v(std::int64_t{i}) {}
  Value(long i) noexcept : _v(static_cast<std::int64_t>(i)) {}
  Value(long long i) noexcept : _v(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) noexcept : _v(std::int64_t{i}) {}
  Value(double d) noexcept : _v(d) {}
  Value(const char* s) : _v(std::string(s)) {}
  Value(std::string s) noexcept : _v(std::move(s)) {}
  Value(std::string_view s) : _v(std::string(s)) {}
  Value(List l) noexcept : _v(std::move(l)) {}
  Value(Map m) noexcept : _v(std::move(m)) {}

  // Store a scalar in place, without building a temporary Value: the record readers fill
  // millions of values, and a temporary costs a tenth of their time.
  void set_absent() noexcept { _v = std::monostate(); }
  void set_bool(bool b) noexcept { _v = b; }
  void set_int(std::int64_t i) noexcept { _v = i; }
  void set_double(double d) noexcept { _v = d; }

  Kind kind() const noexcept { return static_cast<Kind>(_v.index()); }
  bool is_absent() const noexcept { return kind() == Kind::absent; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_int() const noexcept { return kind() == Kind::integer; }
  bool is_double() const noexcept { return kind() == Kind::real; }
  bool is_number() const noexcept { return is_int() || is_double(); }
  bool is_text() const noexcept { return kind() == Kind::text; }
  bool is_list() const noexcept { return kind() == Kind::list; }
  bool is_map() const noexcept { return kind() == Kind::map; }

  bool as_bool() const;
  std::int64_t as_int() const;
  // A whole number or a double, as a double.
  double as_double() const;
  const std::string& as_text() const;
  std::string& as_text();
  const List& as_list() const;
  List& as_list();
  const Map& as_map() const;
  Map& as_map();

  // Numbers compare by value (2 == 2.0); a boolean is not a number; maps ignore key order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> _v;
};

inline Map::iterator Map::begin() noexcept { return _items.begin(); }
inline Map::iterator Map::end() noexcept { return _items.end(); }
inline Map::const_iterator Map::begin() const noexcept { return _items.begin(); }
inline Map::const_iterator Map::end() const noexcept { return _items.end(); }
inline std::size_t Map::size() const noexcept { return _items.size(); }
inline bool Map::empty() const noexcept { return _items.empty(); }
inline void Map::reserve(std::size_t n) { _items.reserve(n); }

std::string_view kind_name(Value::Kind kind);

// The shortest text that reads back as the same double, always with a point or an exponent:
// 2.0 => "2.0", 0.1 => "0.1", 1e-05 => "1e-05", 1e16 => "1e+16", 123456789.0 => "123456789.0".
// Positional for magnitudes from 1e-4 up to (not including) 1e16. Infinities and not-a-number
// give "inf", "-inf" and "nan".
std::string repr_double(double d);
// The same text written at `p` (room for at least repr_double_max bytes); returns its end.
inline constexpr std::size_t repr_double_max = 32;
char* repr_double_to(char* p, double d);

// A readable rendering for logs and test messages: {"a": 1, "b": [true, null, "x"]}.
std::string to_debug_string(const Value& v);

}  // namespace krolib
