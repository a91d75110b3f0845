#include "records/values.h"

#include <bit>

#include "text.h"

namespace krolib::records_detail {

namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// Eight bytes of ASCII and two-byte sequences (Latin and Czech letters), told without a branch per
// byte: the mix of one- and two-byte letters in such texts defeats branch prediction.
// `lead_before` is 0x80 when the byte before the word was a lead byte (its continuation must come
// first). Returns false for anything else (three- and four-byte sequences included), which
// text::is_valid_utf8 then decides.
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

bool is_latin_text(const char* p, std::size_t n) noexcept {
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

bool is_valid_text(const char* data, std::size_t n) noexcept {
  return is_short_ascii(data, n) || is_latin_text(data, n) || text::is_valid_utf8(std::string_view(data, n));
}

void MapFiller::_keep_first(std::size_t n) {
  Map kept;
  kept.reserve(n + 4);
  auto it = _map->begin();
  for (std::size_t i = 0; i < n; ++i, ++it) kept.append_unique(std::move(it->first), std::move(it->second));
  *_map = std::move(kept);
}

Value& MapFiller::other_member(std::string_view key) {
  const std::uint64_t bit = name_bit(key);
  if (_matching) {
    // From here on the new map departs from the old one's names.
    if (_pos < _map->size()) _keep_first(_pos);
    _matching = false;
    for (const auto& item : *_map) _names |= name_bit(item.first);
  }
  if (_names & bit) {
    if (Value* present = _map->find(key)) {
      *present = Value();
      return *present;
    }
  }
  _names |= bit;
  ++_pos;
  return _map->append_unique(std::string(key), Value());
}

}  // namespace krolib::records_detail
