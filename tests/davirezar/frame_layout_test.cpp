// The window's figures without any window system: both backends paint from them, so these rows
// are the pixels of the Qt window (tests/davirezar/gui_test) and of the Win32 one alike.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "davirezar/gui/frame_layout.h"

namespace {

using namespace davirezar::frame_layout;

TEST(FrameLayout, BarRectanglesFollowTheModeTheWindowSizeAndTheTruncatedFraction) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr int int_max = std::numeric_limits<int>::max();
  constexpr int int_min = std::numeric_limits<int>::min();
  struct Row {
    const char* name;
    Size window;
    bool splash_mode;
    double filled;
    Bar expected;
  };
  const Row rows[] = {
      {"splash 400, none", {400, 400}, true, 0.0, {{12, 378, 376, 14}, {14, 380, 0, 10}}},
      {"splash 400, half", {400, 400}, true, 0.5, {{12, 378, 376, 14}, {14, 380, 186, 10}}},
      {"splash 400, a third truncated", {400, 400}, true, 1.0 / 3, {{12, 378, 376, 14}, {14, 380, 124, 10}}},
      {"splash 400, all", {400, 400}, true, 1.0, {{12, 378, 376, 14}, {14, 380, 372, 10}}},
      {"splash 600 x 300 image", {600, 300}, true, 1.0, {{12, 278, 576, 14}, {14, 280, 572, 10}}},
      {"full screen 1920 x 1080, half", {1920, 1080}, false, 0.5, {{80, 990, 1760, 14}, {82, 992, 878, 10}}},
      {"full screen 1920 x 1080, all", {1920, 1080}, false, 1.0, {{80, 990, 1760, 14}, {82, 992, 1756, 10}}},
      {"full screen 1280 x 1024, half", {1280, 1024}, false, 0.5, {{80, 934, 1120, 14}, {82, 936, 558, 10}}},
      {"not clamped above 1", {400, 400}, true, 2.0, {{12, 378, 376, 14}, {14, 380, 744, 10}}},
      {"not clamped below 0, towards zero", {400, 400}, true, -0.0041, {{12, 378, 376, 14}, {14, 380, -1, 10}}},
      {"not a number: empty", {400, 400}, true, nan, {{12, 378, 376, 14}, {14, 380, 0, 10}}},
      {"infinite: empty", {400, 400}, true, inf, {{12, 378, 376, 14}, {14, 380, 0, 10}}},
      {"huge: int's largest", {400, 400}, true, 1e300, {{12, 378, 376, 14}, {14, 380, int_max, 10}}},
      {"hugely negative: int's smallest", {400, 400}, true, -1e300, {{12, 378, 376, 14}, {14, 380, int_min, 10}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bar bar = bar_rects(row.window, row.splash_mode, row.filled);
    EXPECT_EQ(bar.background, row.expected.background);
    EXPECT_EQ(bar.fill, row.expected.fill);
  }
}

TEST(FrameLayout, SplashWindowIsCentredAsQtCountsCentresAndFullScreenIsTheScreen) {
  struct Row {
    const char* name;
    std::optional<Size> image;
    bool splash_mode;
    Rect screen;
    Rect expected;
  };
  const Row rows[] = {
      // Centres of the first and last pixel, halves dropped: (639, 511) - (199, 199).
      {"no image, 1280 x 1024", std::nullopt, true, {0, 0, 1280, 1024}, {440, 312, 400, 400}},
      {"600 x 300 image, 1920 x 1080", Size{600, 300}, true, {0, 0, 1920, 1080}, {660, 390, 600, 300}},
      {"odd sizes", Size{301, 201}, true, {0, 0, 1279, 1023}, {489, 411, 301, 201}},
      {"image larger than the screen", Size{2000, 1200}, true, {0, 0, 1280, 1024}, {-360, -88, 2000, 1200}},
      {"screen not at the origin", std::nullopt, true, {100, 50, 800, 600}, {300, 150, 400, 400}},
      {"full screen, no image", std::nullopt, false, {0, 0, 1280, 1024}, {0, 0, 1280, 1024}},
      {"full screen ignores the image's size", Size{600, 300}, false, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(window_rect(row.image, row.splash_mode, row.screen), row.expected);
  }
}

TEST(FrameLayout, DrawnRectangleCoversOnePixelMoreToTheRightAndBelow) {
  struct Row {
    const char* name;
    Rect drawn;
    PixelBox expected;
  };
  const Row rows[] = {
      {"bar background", {12, 378, 376, 14}, {12, 378, 389, 393}},
      {"empty fill: its one-pixel edge", {14, 380, 0, 10}, {14, 380, 15, 391}},
      {"negative width: between its edges", {14, 380, -3, 10}, {11, 380, 15, 391}},
      {"int's largest width stays in range", {14, 380, std::numeric_limits<int>::max(), 10},
       {14, 380, std::numeric_limits<int>::max(), 391}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(covered(row.drawn), row.expected);
  }
}

TEST(FrameLayout, ColoursAreTheWindowsOwn) {
  EXPECT_EQ(no_image_colour, (Colour{0x99, 0x99, 0xff}));
  EXPECT_EQ(bar_background_colour, (Colour{0x00, 0x00, 0x55}));
  EXPECT_EQ(bar_fill_colour, (Colour{0x55, 0x55, 0xff}));
  EXPECT_EQ(no_image_size, (Size{400, 400}));
}

}  // namespace
