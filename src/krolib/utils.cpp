#include "krolib/utils.h"

#include <cmath>

#include <fmt/format.h>

#include "krolib/error.h"
#include "text.h"

namespace krolib {

std::string str2(std::optional<std::string_view> x) { return x ? std::string(*x) : std::string(); }

// --- flatten ---

Flatten::Flatten(const List& lst) { _stack.push_back({lst.begin(), lst.end()}); }

Flatten::Flatten(List&& lst) : _owned(std::make_shared<const List>(std::move(lst))) {
  _stack.push_back({_owned->begin(), _owned->end()});
}

const Value* Flatten::next() {
  while (!_stack.empty()) {
    Frame& top = _stack.back();
    if (top.it == top.end) {
      _stack.pop_back();
      continue;
    }
    const Value& item = *top.it++;
    if (!item.is_list()) return &item;
    const List& inner = item.as_list();
    _stack.push_back({inner.begin(), inner.end()});
  }
  return nullptr;
}

Flatten flatten(const List& lst) { return Flatten(lst); }
Flatten flatten(List&& lst) { return Flatten(std::move(lst)); }

// --- expand_dict ---

ExpandDict::ExpandDict(const Map& d, KeyPath ks_prev) : _path(std::move(ks_prev)) {
  _stack.push_back({d.begin(), d.end()});
}

ExpandDict::ExpandDict(Map&& d, KeyPath ks_prev)
    : _owned(std::make_shared<const Map>(std::move(d))), _path(std::move(ks_prev)) {
  _stack.push_back({_owned->begin(), _owned->end()});
}

std::optional<PathLeaf> ExpandDict::next() {
  while (!_stack.empty()) {
    Frame& top = _stack.back();
    if (top.it == top.end) {
      _stack.pop_back();
      // Leaving a nested map drops its key; the outermost frame has none of its own.
      if (!_stack.empty()) _path.pop_back();
      continue;
    }
    const auto& [key, value] = *top.it++;
    if (value.is_map()) {
      const Map& inner = value.as_map();
      _path.push_back(key);
      _stack.push_back({inner.begin(), inner.end()});
      continue;
    }
    PathLeaf out{_path, &value};
    out.path.push_back(key);
    return out;
  }
  return std::nullopt;
}

ExpandDict expand_dict(const Map& d, KeyPath ks_prev) { return ExpandDict(d, std::move(ks_prev)); }
ExpandDict expand_dict(Map&& d, KeyPath ks_prev) { return ExpandDict(std::move(d), std::move(ks_prev)); }

// --- merge_deep ---

namespace {

// Stores `leaf` at `path` below `root`, creating the maps on the way. A key on the way that holds
// something other than a map gets a fresh map in its place.
void set_at_path(Map& root, const KeyPath& path, const Value& leaf) {
  Map* current = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Value& slot = (*current)[path[i]];
    if (!slot.is_map()) slot = Map();
    current = &slot.as_map();
  }
  current->set(path.back(), leaf);
}

}  // namespace

Map merge_deep(std::span<const Map* const> maps) {
  Map result;
  for (const Map* m : maps) {
    ExpandDict leaves(*m, {});
    while (auto pl = leaves.next()) set_at_path(result, pl->path, *pl->leaf);
  }
  return result;
}

Map merge_deep(const std::vector<Map>& maps) {
  std::vector<const Map*> pointers;
  pointers.reserve(maps.size());
  for (const Map& m : maps) pointers.push_back(&m);
  return merge_deep(std::span<const Map* const>(pointers));
}

// --- humanize_dt ---

namespace {

// The floored remainder: never negative for a positive divisor (-5 mod 3600 = 3595), and below
// it: a tiny negative `a` would round up to `b` itself (-1e-300 mod 60 = 60, written "60").
double floored_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0.0 && (r < 0.0) != (b < 0.0)) {
    r += b;
    if (r == b) r = std::nextafter(b, 0.0);
  }
  return r;
}

}  // namespace

std::string humanize_dt(double s) {
  if (!std::isfinite(s)) throw ValueError(fmt::format("duration is not finite: {}", repr_double(s)));
  double hours = std::floor(s / 3600.0) + 0.0;  // + 0.0: -0.0 would be written "-0"
  // The quotient may round up to the next whole hour (or a tiny negative one underflow to 0): the
  // rounded product, monotonic, then lies above s.
  if (hours * 3600.0 > s) hours -= 1.0;
  const double minutes = std::floor(floored_mod(s, 3600.0) / 60.0);
  const double seconds = std::floor(floored_mod(s, 60.0));
  // Past 1.8e305 seconds the product overflows (and its remainder is not a number); a double that
  // large is a whole number of seconds, so its milliseconds are 0.
  const double product = s * 1000.0;
  const double millis = std::isfinite(product) ? std::floor(floored_mod(product, 1000.0)) : 0.0;
  // Hours may be far beyond any integer type for absurd inputs: written from the double as is.
  // The other three are below 61 and 1001 and convert safely.
  return fmt::format("{:.0f}:{:02d}:{:02d}.{:03d}", hours, static_cast<int>(minutes),
                     static_cast<int>(seconds), static_cast<int>(millis));
}

// --- strip, parse_uint ---

std::string_view strip(std::string_view s) { return text::strip(s); }

std::optional<std::uint64_t> parse_uint(std::string_view s) noexcept { return text::parse_uint(s); }

// --- try_float, try_int ---

namespace {

// Texts convert with the white space around them: " 2.5\n" => 2.5, " 7 " => 7.
std::optional<double> parse_double(std::string_view value) { return text::parse_float(strip(value)); }
std::optional<std::int64_t> parse_int(std::string_view value) { return text::parse_int(strip(value)); }

}  // namespace

std::optional<double> try_float(const Value& v, std::optional<double> fallback) {
  switch (v.kind()) {
    case Value::Kind::boolean: return v.as_bool() ? 1.0 : 0.0;
    case Value::Kind::integer:
    case Value::Kind::real: return v.as_double();
    case Value::Kind::text:
      if (auto d = parse_double(v.as_text())) return d;
      return fallback;
    default: return fallback;
  }
}

std::optional<std::int64_t> try_int(const Value& v, std::optional<std::int64_t> fallback) {
  switch (v.kind()) {
    case Value::Kind::boolean: return v.as_bool() ? 1 : 0;
    case Value::Kind::integer: return v.as_int();
    case Value::Kind::real: {
      const double d = std::trunc(v.as_double());
      // [-2^63, 2^63) converts exactly; NaN fails both comparisons.
      constexpr double two_63 = 9223372036854775808.0;
      if (!(d >= -two_63 && d < two_63)) return fallback;
      return static_cast<std::int64_t>(d);
    }
    case Value::Kind::text:
      if (auto i = parse_int(v.as_text())) return i;
      return fallback;
    default: return fallback;
  }
}

// --- texts ---

std::string removeprefix(std::string_view s, std::string_view prefix) {
  if (!prefix.empty() && s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::string removesuffix(std::string_view s, std::string_view suffix) {
  if (!suffix.empty() && s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

// --- lists of maps, maps ---

const Map* find_by(const List& lst, std::string_view k, const Value& v) {
  for (const Value& item : lst) {
    const Map& m = item.as_map();
    if (m.at(k) == v) return &m;
  }
  return nullptr;
}

const Map* find_by(const std::vector<Map>& lst, std::string_view k, const Value& v) {
  for (const Map& m : lst) {
    if (m.at(k) == v) return &m;
  }
  return nullptr;
}

Map map_dict_values(const std::function<Value(const Value&)>& f, const Map& d) {
  Map result;
  result.reserve(d.size());
  for (const auto& [key, value] : d) result.append_unique(key, f(value));
  return result;
}

}  // namespace krolib
