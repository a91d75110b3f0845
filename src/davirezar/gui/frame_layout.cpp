#include "davirezar/gui/frame_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace davirezar::frame_layout {

namespace {

// Truncates towards zero like a cast, but a fraction that is not a number, or so large that the
// width leaves int's range, cannot make the cast undefined.
int truncated_width(double width) {
  if (!std::isfinite(width)) return 0;
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  return static_cast<int>(std::trunc(std::clamp(width, lo, hi)));
}

// QRect::center(): the middle of the first and the last pixel, halves dropped.
int centre(int start, int length) {
  const std::int64_t last = static_cast<std::int64_t>(start) + length - 1;
  return static_cast<int>((start + last) / 2);
}

// Edges of one axis; 64-bit, so that a huge width cannot overflow on its way to the clamp.
void edges(int start, int length, int& lo, int& hi) {
  const std::int64_t a = start;
  const std::int64_t b = a + length;
  constexpr std::int64_t int_min = std::numeric_limits<int>::min();
  constexpr std::int64_t int_max = std::numeric_limits<int>::max();
  lo = static_cast<int>(std::clamp(std::min(a, b), int_min, int_max));
  hi = static_cast<int>(std::clamp(std::max(a, b) + 1, int_min, int_max));
}

}  // namespace

PixelBox covered(const Rect& r) {
  PixelBox box;
  edges(r.x, r.width, box.left, box.right);
  edges(r.y, r.height, box.top, box.bottom);
  return box;
}

Rect window_rect(const std::optional<Size>& image, bool splash_mode, const Rect& screen) {
  if (!splash_mode) return screen;
  const Size size = image.value_or(no_image_size);
  return Rect{centre(screen.x, screen.width) - centre(0, size.width),
              centre(screen.y, screen.height) - centre(0, size.height), size.width, size.height};
}

Bar bar_rects(Size window, bool splash_mode, double filled) {
  const int m = splash_mode ? bar_height + border : margin;
  const int top = window.height - (m + bar_height);
  const int inner = window.width - 2 * m - 2 * border;
  return Bar{Rect{m, top, window.width - 2 * m, bar_height + 2 * border},
             Rect{m + border, top + border, truncated_width(static_cast<double>(inner) * filled), bar_height}};
}

}  // namespace davirezar::frame_layout
