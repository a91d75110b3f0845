// Small stateless helpers for the values that programs read from settings and record files:
// tolerant number conversion, clamping, prefix and suffix removal, lazy flattening of nested lists
// and lazy listing of nested-map leaves, deep merging, durations as text, and two helpers for lists
// of maps and for maps. `try_float` and `try_int` never throw; `find_by` throws LookupError for a
// visited map without the field, `humanize_dt` ValueError for an infinite or not-a-number duration.
// Fixed by the installation's interface, kept as they are: each helper's name and parameters (`str2`, `min_`, ...).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "krolib/value.h"

namespace krolib {

// An absent text gives "", any other text itself.
std::string str2(std::optional<std::string_view> x);

namespace detail {

// The input iterator of a range that works out its elements one at a time: `Range::next()` gives
// the next one as `Held` (a pointer, or an optional), empty once there are no more.
template <class Range, class T, class Held>
class PullIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  PullIterator() = default;
  reference operator*() const { return *_current; }
  pointer operator->() const { return &*_current; }
  PullIterator& operator++() {
    _current = _range->next();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const PullIterator& it, std::default_sentinel_t) { return !it._current; }

 private:
  friend Range;
  explicit PullIterator(Range* range) : _range(range), _current(range->next()) {}
  Range* _range = nullptr;
  Held _current{};
};

}  // namespace detail

// The elements of a nested list that are not lists, depth first, worked out one at a time as the
// consumer asks: [1, [2, [3, []]], {..}, 4] => 1, 2, 3, {..}, 4. Only lists are opened.
// Built from an lvalue the range borrows the list (it must outlive the range and stay unchanged);
// built from an rvalue it owns it.
class Flatten {
 public:
  using iterator = detail::PullIterator<Flatten, Value, const Value*>;

  explicit Flatten(const List& lst);
  explicit Flatten(List&& lst);

  // The next element, or nullptr when there are no more. The pointer stays valid as long as the
  // list does.
  const Value* next();

  // Single pass: begin() continues from wherever next() left off.
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  struct Frame {
    List::const_iterator it, end;
  };
  std::shared_ptr<const List> _owned;
  std::vector<Frame> _stack;
};

Flatten flatten(const List& lst);
Flatten flatten(List&& lst);

using KeyPath = std::vector<std::string>;

// One leaf of a nested map with the keys that lead to it. The leaf points into the map that the
// range walks.
struct PathLeaf {
  KeyPath path;
  const Value* leaf = nullptr;
};

// The (key path, leaf) pairs of a nested map, depth first in map order, worked out one at a time:
//   {a: 1, b: {c: 2, d: {}}, e: [..]} => ([a], 1), ([b, c], 2), ([e], [..])
// Lists are leaves; an empty nested map yields nothing. Every path is a fresh vector that the
// consumer may keep or change. Borrows an lvalue map, owns an rvalue one (as Flatten).
class ExpandDict {
 public:
  using iterator = detail::PullIterator<ExpandDict, PathLeaf, std::optional<PathLeaf>>;

  ExpandDict(const Map& d, KeyPath ks_prev);
  ExpandDict(Map&& d, KeyPath ks_prev);

  std::optional<PathLeaf> next();

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  struct Frame {
    Map::const_iterator it, end;
  };
  std::shared_ptr<const Map> _owned;
  std::vector<Frame> _stack;
  KeyPath _path;  // ks_prev followed by the keys of the nested maps being walked
};

// `ks_prev` begins every path; absent and empty are the same.
ExpandDict expand_dict(const Map& d, KeyPath ks_prev = {});
ExpandDict expand_dict(Map&& d, KeyPath ks_prev = {});

// Sets every leaf of each map in turn at its key path in a new map: later maps win leaf by leaf,
// nested maps merge key by key, keys keep the order of their first setting, empty nested maps
// leave no trace. Where a later map nests below a key that holds a leaf so far, the leaf is
// replaced by the nested map (the later map wins there too). The arguments are not changed and
// share nothing with the result.
//   merge_deep({a: {b: 1, c: 2}}, {a: {c: 3, d: 4}, e: 5}) => {a: {b: 1, c: 3, d: 4}, e: 5}
Map merge_deep(std::span<const Map* const> maps);
Map merge_deep(const std::vector<Map>& maps);
template <class... Maps>
  requires(std::is_same_v<std::remove_cvref_t<Maps>, Map> && ...)
Map merge_deep(const Maps&... maps) {
  const std::array<const Map*, sizeof...(Maps)> pointers{&maps...};
  return merge_deep(std::span<const Map* const>(pointers.data(), pointers.size()));
}

// A duration in seconds as hours (not wrapped at 24), minutes, seconds and milliseconds, with
// floored division so that a negative duration counts back from the hour below it:
//   3661.5 => "1:01:01.500"   90061.25 => "25:01:01.250"   -5 => "-1:59:55.000"
// Exact for every finite duration (the hours of 1e306 run to 303 digits). Throws ValueError for
// an infinite or not-a-number duration.
std::string humanize_dt(double s);

// A number, a boolean (1.0 / 0.0) or a decimal text with white space around it ("1.5", " -2e3 ",
// "inf", "NaN") as a double; anything else, a decimal comma included, gives `fallback`.
std::optional<double> try_float(const Value& v, std::optional<double> fallback = std::nullopt);

// A whole number, a boolean, a finite double cut toward zero (-2.7 => -2) or a text of an optional
// sign and decimal digits with white space around it; anything else (a text "2.5", a number beyond
// 64 bits) gives `fallback`.
std::optional<std::int64_t> try_int(const Value& v, std::optional<std::int64_t> fallback = std::nullopt);

// `min_` when v is below it, else `max_` when v is above it, else v. The lower bound is tested
// first, so with min_ > max_ every v gives one of the bounds; a not-a-number v comes back as is.
template <class T>
  requires std::is_arithmetic_v<T>
T limit(T v, std::type_identity_t<std::optional<T>> min_ = std::nullopt,
        std::type_identity_t<std::optional<T>> max_ = std::nullopt) {
  if (min_ && v < *min_) return *min_;
  if (max_ && v > *max_) return *max_;
  return v;
}

// `s` without the ASCII white space around it: "  Foo.INI \r" => "Foo.INI".
std::string_view strip(std::string_view s);

// Decimal digits alone, as a number: "7782", "0042" => the number; "", "+1", "-1", " 1", "1e3",
// "0x10" and anything beyond 64 bits => nullopt.
std::optional<std::uint64_t> parse_uint(std::string_view s) noexcept;

// `s` without a non-empty `prefix` (`suffix`) it begins (ends) with, removed once; else `s`.
std::string removeprefix(std::string_view s, std::string_view prefix);
std::string removesuffix(std::string_view s, std::string_view suffix);

// The first map of `lst` whose field `k` equals `v` (numbers by value: 2 matches 2.0), or nullptr.
// A map visited before the match without the field `k` throws LookupError; an element of a List
// that is not a map throws ValueError.
const Map* find_by(const List& lst, std::string_view k, const Value& v);
const Map* find_by(const std::vector<Map>& lst, std::string_view k, const Value& v);

// A new map with the keys of `d` in order and `f` applied once to each value, in that order. An
// error from `f` passes through and no map is returned.
Map map_dict_values(const std::function<Value(const Value&)>& f, const Map& d);

}  // namespace krolib
