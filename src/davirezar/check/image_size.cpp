#include "davirezar/check/image_size.h"

#include <algorithm>
#include <cstdint>

namespace davirezar::check {

std::optional<frame_layout::Size> image_size(std::string_view b) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  auto be16 = [&](std::size_t i) { return byte(i) << 8 | byte(i + 1); };
  auto be32 = [&](std::size_t i) { return be16(i) << 16 | be16(i + 2); };
  auto le32 = [&](std::size_t i) { return byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24; };
  auto fits = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 1u << 30)); };
  if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1a\n")) return frame_layout::Size{fits(be32(16)), fits(be32(20))};
  if (b.size() >= 26 && b.starts_with("BM")) {
    // A negative height marks a top-down bitmap.
    const auto h = static_cast<std::int32_t>(le32(22));
    return frame_layout::Size{fits(le32(18)),
                              fits(static_cast<std::uint32_t>(h < 0 ? -static_cast<std::int64_t>(h) : h))};
  }
  if (b.size() >= 4 && byte(0) == 0xFF && byte(1) == 0xD8) {
    // Segments up to a start of frame (SOF0 to SOF15 but DHT, JPG and DAC): FF, marker, length.
    for (std::size_t i = 2; i + 9 <= b.size();) {
      if (byte(i) != 0xFF) return std::nullopt;
      const std::uint32_t marker = byte(i + 1);
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
        return frame_layout::Size{fits(be16(i + 7)), fits(be16(i + 5))};
      if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
      i += 2 + be16(i + 2);
    }
  }
  return std::nullopt;
}

}  // namespace davirezar::check
