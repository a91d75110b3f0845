// Items of a vector found by name, with no second copy of the names: a linear scan up to
// `scan_limit` items, and past it an open-addressing table of positions kept at most half full, so
// that probe runs stay short. The table holds positions, not names or pointers, so the vector may
// reallocate freely; its owner reports every change to the index, passing the item count and
// `name_of(pos)`, the name of the item at `pos`. Private to krolib: the INI parser's sections and
// keys (plant settings files hold hundreds of keys in one section) and Value's Map use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace krolib {

template <std::size_t scan_limit>
class NameIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of the first of `count` items named `name`, or npos: what find() does below
  // `scan_limit` items, for owners that keep no index at all until then.
  template <class NameOf>
  static std::size_t scan(std::string_view name, std::size_t count, NameOf name_of) noexcept {
    for (std::size_t pos = 0; pos < count; ++pos) {
      if (name_of(pos) == name) return pos;
    }
    return npos;
  }

  template <class NameOf>
  std::size_t find(std::string_view name, std::size_t count, NameOf name_of) const noexcept {
    if (_slots.empty()) return scan(name, count, name_of);
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = _slots[i];
      if (slot == 0) return npos;
      if (name_of(slot - 1) == name) return slot - 1;
    }
  }

  // The vector has grown by one item to `count`.
  template <class NameOf>
  void appended(std::size_t count, NameOf name_of) {
    if (count <= scan_limit) return;
    if (_slots.size() < 2 * count) {
      rebuild(count, name_of);
    } else {
      _insert(count - 1, name_of(count - 1));
    }
  }

  // Items were removed or moved: the table is made again (or dropped, below the limit).
  template <class NameOf>
  void rebuild(std::size_t count, NameOf name_of) {
    if (count <= scan_limit) {
      clear();
      return;
    }
    std::size_t size = 64;
    while (size < 4 * count) size *= 2;
    _slots.assign(size, 0);
    for (std::size_t pos = 0; pos < count; ++pos) _insert(pos, name_of(pos));
  }

  void clear() noexcept { _slots.clear(); }

 private:
  static std::size_t hash(std::string_view name) noexcept { return std::hash<std::string_view>{}(name); }

  // A later item of the same name probes past this one's slot: find() gives the first.
  void _insert(std::size_t pos, std::string_view name) {
    const std::size_t mask = _slots.size() - 1;
    std::size_t i = hash(name) & mask;
    while (_slots[i] != 0) i = (i + 1) & mask;
    _slots[i] = static_cast<std::uint32_t>(pos + 1);
  }

  std::vector<std::uint32_t> _slots;  // position + 1, 0 for a free slot; empty up to scan_limit
};

}  // namespace krolib
