// How the record readers build Values: in place over the record before (the fillers below), and
// with texts checked for UTF-8 before they are stored. Private to krolib; nothing here throws but
// the allocations of the Values themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "krolib/value.h"

namespace krolib::records_detail {

// Containers nested deeper than this are refused by the readers: records are shallow, and the
// limit keeps a hostile line from exhausting the stack of the parser or of Value's destructor.
constexpr std::size_t max_nesting_depth = 256;

// The first and the last sizeof(Word) bytes of [p, p + n), n >= sizeof(Word): between them two
// loads see every byte of a text of up to 2 * sizeof(Word) bytes, without a loop.
template <class Word>
struct WordEnds {
  Word first, last;
};

template <class Word>
WordEnds<Word> word_ends(const char* p, std::size_t n) noexcept {
  WordEnds<Word> w;
  std::memcpy(&w.first, p, sizeof(Word));
  std::memcpy(&w.last, p + n - sizeof(Word), sizeof(Word));
  return w;
}

// For texts of up to 16 bytes: true when they are ASCII (most names and short texts are); false
// also when `n` is larger.
inline bool is_short_ascii(const char* p, std::size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) return false;
    const auto w = word_ends<std::uint64_t>(p, n);
    return ((w.first | w.last) & 0x8080808080808080ULL) == 0;
  }
  if (n >= 4) {
    const auto w = word_ends<std::uint32_t>(p, n);
    return ((w.first | w.last) & 0x80808080u) == 0;
  }
  // 0 to 3 bytes: the first, middle and last cover them all.
  return n == 0 || ((p[0] | p[n / 2] | p[n - 1]) & 0x80) == 0;
}

// text::is_valid_utf8 with a measured fast path in front, for the texts of records: ASCII, and
// Latin and Czech letters eight bytes at a time without a branch per byte (bench/records'
// MessagePack file reads in 15% less time with it). Anything else is decided by
// text::is_valid_utf8; the random-differential test against the codec covers both.
bool is_valid_text(const char* data, std::size_t n) noexcept;

// Filling records in place. A reader hands each record into the Map of the record before it
// (RecordSource::next), and records of one file mostly have the same names in the same order.
// So a member whose name matches the old map's member at its position is stored into that
// member: its name is kept, and a text, list or map in it reuses its storage. From the first name
// that differs on, the old members are dropped and new ones appended. Steady state: no allocation.

// Names are short: comparing them by two overlapping loads beats a call to memcmp.
inline bool same_text(const std::string& a, std::string_view b) noexcept {
  const std::size_t n = b.size();
  if (a.size() != n) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    const auto u = word_ends<std::uint64_t>(x, n), v = word_ends<std::uint64_t>(y, n);
    return ((u.first ^ v.first) | (u.last ^ v.last)) == 0;
  }
  if (n >= 4) {
    const auto u = word_ends<std::uint32_t>(x, n), v = word_ends<std::uint32_t>(y, n);
    return ((u.first ^ v.first) | (u.last ^ v.last)) == 0;
  }
  // 0 to 3 bytes: the first, middle and last cover them all.
  return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

class MapFiller {
 public:
  void begin(Map& m) noexcept {
    _map = &m;
    _pos = 0;
    _names = 0;
    _matching = true;
  }

  // The place of the member `key`, holding an old value to overwrite (or absent). A name given
  // twice keeps its first place; its last value wins.
  Value& member(std::string_view key) {
    if (Value* v = same_member(key)) return *v;
    return other_member(key);
  }

  // The fast half of member(): the old map's member at this position when it has this name (a
  // name the reader has checked before), else null, and then other_member() takes the name.
  Value* same_member(std::string_view key) noexcept {
    if (_matching && _pos < _map->size()) {
      auto& item = *(_map->begin() + static_cast<std::ptrdiff_t>(_pos));
      // The old map's names are unique, so a match here is a name not yet given.
      if (same_text(item.first, key)) {
        ++_pos;
        return &item.second;
      }
    }
    return nullptr;
  }
  Value& other_member(std::string_view key);

  // Drops what the old map had beyond the new one.
  void end() {
    if (_pos < _map->size()) _keep_first(_pos);
  }

 private:
  // A bit per name length and first letter: a name whose bit is still clear cannot have been
  // given before in this map, so only a name whose bit is taken needs a search.
  static std::uint64_t name_bit(std::string_view key) noexcept {
    return std::uint64_t{1} << ((key.size() * 7 + (key.empty() ? 0u : static_cast<unsigned char>(key[0]))) & 63);
  }

  // Keeps the first `n` members (the map has no truncation of its own).
  void _keep_first(std::size_t n);

  Map* _map = nullptr;
  std::size_t _pos = 0;      // members that belong to the new map
  std::uint64_t _names = 0;  // bits of the names given so far (kept once no longer matching)
  bool _matching = true;     // the new map has followed the old one's names so far
};

class ListFiller {
 public:
  void begin(List& l) noexcept {
    _list = &l;
    _index = 0;
  }
  Value& element() {
    if (_index < _list->size()) return (*_list)[_index++];
    ++_index;
    return _list->emplace_back();
  }
  void end() { _list->resize(_index); }

 private:
  List* _list = nullptr;
  std::size_t _index = 0;
};

// The containers a streaming parser is inside, the record itself outermost, each filled in place.
// The frames are kept between records, so that a steady stream allocates none.
class FillerStack {
 public:
  struct Frame {
    MapFiller map;
    ListFiller list;
    bool is_map = false;
    bool in_key = false;   // a map key is being read (MessagePack's keys are values of their own)
    std::string_view key;  // the name whose value comes next
  };

  void clear() noexcept {
    _depth = 0;
    _top = nullptr;
  }
  std::size_t depth() const noexcept { return _depth; }
  // The innermost container; null outside the record.
  Frame* top() const noexcept { return _top; }

  // Both false, with nothing begun, for a container nested deeper than max_nesting_depth.
  bool push_map(Map& m) {
    if (!_push(true)) return false;
    _top->map.begin(m);
    return true;
  }
  bool push_list(List& l) {
    if (!_push(false)) return false;
    _top->list.begin(l);
    return true;
  }

  // Ends the innermost container, dropping what its old value had beyond the new one. Inlined:
  // GCC keeps it out of the parsers' loops otherwise, at 2% of the time of a read.
  [[gnu::always_inline]] void pop() {
    if (_top->is_map) {
      _top->map.end();
    } else {
      _top->list.end();
    }
    _top = --_depth > 0 ? &_frames[_depth - 1] : nullptr;
  }

 private:
  bool _push(bool is_map) {
    if (_depth >= max_nesting_depth) return false;
    if (_depth == _frames.size()) _frames.emplace_back();
    _top = &_frames[_depth++];
    _top->is_map = is_map;
    _top->in_key = false;
    return true;
  }

  std::vector<Frame> _frames;  // [0, _depth) in use
  std::size_t _depth = 0;
  Frame* _top = nullptr;  // _frames[_depth - 1]
};

// A value stored over the old one in `slot`, reusing what it can: scalars without a temporary
// Value, texts and containers in the storage of an old one of their kind.
inline void store_scalar(Value& slot, std::nullptr_t) noexcept { slot.set_absent(); }
inline void store_scalar(Value& slot, bool b) noexcept { slot.set_bool(b); }
inline void store_scalar(Value& slot, std::int64_t i) noexcept { slot.set_int(i); }
inline void store_scalar(Value& slot, double d) noexcept { slot.set_double(d); }

inline void store_text(Value& slot, const char* s, std::size_t n) {
  if (slot.is_text()) {
    slot.as_text().assign(s, n);
  } else {
    slot = Value(std::string(s, n));
  }
}

inline List& store_list(Value& slot) {
  if (!slot.is_list()) slot = Value(List());
  return slot.as_list();
}

inline Map& store_map(Value& slot) {
  if (!slot.is_map()) slot = Value(Map());
  return slot.as_map();
}

// What the readers' event handlers (RapidJSON's and msgpack's) share: the containers being filled,
// and their answer to the parser, true for "go on".
class RecordEvents {
 protected:
  template <class Scalar>
  static bool _put(Value& slot, Scalar v) noexcept {
    store_scalar(slot, v);
    return true;
  }
  bool _end() {
    _stack.pop();
    return true;
  }

  FillerStack _stack;
};

}  // namespace krolib::records_detail
