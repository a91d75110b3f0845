// What the operator's window looks like, without any window system: where it lies on the screen,
// the rectangles of the progress bar for a fraction, and its colours. The Qt and the Win32 window
// both draw from here, so that every pixel of the bar is computed in one place.
#pragma once

#include <cstdint>
#include <optional>

namespace davirezar::frame_layout {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// 256 MB of bitmap at the most (a 16k x 4k picture, 4 bytes a pixel, which is also Qt's image
// allocation limit): a larger splash image is taken as unreadable.
inline constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 26;

// A rectangle as it is drawn: Qt's drawRect with a width-1 pen covers one pixel more to the
// right and below than `width` and `height`; `covered()` gives the pixels themselves.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The pixels a drawn rectangle covers, as left/top inclusive, right/bottom exclusive edges (a
// GDI RECT). A negative width or height covers the pixels between its two edges, as Qt does.
struct PixelBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};
PixelBox covered(const Rect& r);

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// "#9999ff": the whole window when there is no image.
inline constexpr Colour no_image_colour{0x99, 0x99, 0xff};
// "#000055" and "#5555ff".
inline constexpr Colour bar_background_colour{0x00, 0x00, 0x55};
inline constexpr Colour bar_fill_colour{0x55, 0x55, 0xff};

// The bar's geometry in pixels. In splash mode the margin shrinks to bar_height + border, so the
// bar sits just inside a small image.
inline constexpr int bar_height = 10;
inline constexpr int border = 2;
inline constexpr int margin = 80;

// The window's size without a usable image.
inline constexpr Size no_image_size{400, 400};

// Where the window lies on the screen whose full geometry is `screen`: in splash mode at the
// image's size (or no_image_size) with its centre on the screen's centre, centres counted as Qt
// counts them; otherwise the whole screen.
Rect window_rect(const std::optional<Size>& image, bool splash_mode, const Rect& screen);

struct Bar {
  Rect background;
  Rect fill;
  friend bool operator==(const Bar&, const Bar&) = default;
};

// The bar in a window of size `window` for the fraction `filled`, which is not clamped: the
// fill's width is the inner width times `filled` truncated towards zero (0 for a fraction that
// is not a number, int's range at the most). Example, a 400 x 400 splash window: background
// (12, 378, 376, 14), fill (14, 380, 372 * filled, 10).
Bar bar_rects(Size window, bool splash_mode, double filled);

}  // namespace davirezar::frame_layout
