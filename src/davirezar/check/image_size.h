// The width and height that a BMP, PNG or JPEG image's header gives, read from the start of the
// file as the window would meet the image: loader-check tells from them whether the window takes
// it (gui/frame_layout's max_image_pixels). Reads only the bytes it is given, never past them;
// what is no such header, or one cut short, is no size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "davirezar/gui/frame_layout.h"

namespace davirezar::check {

// The start of a file is enough: a JPEG's frame header follows its metadata segments, which are
// at most 64 KiB each and seldom more than a few.
inline constexpr std::size_t image_head_size = 1024 * 1024;

// Each side at most 2^30 (a larger one is taken as 2^30, which no window takes):
//   PNG: the IHDR's big-endian width and height (bytes 16 and 20)
//   BMP: the info header's little-endian width and height (bytes 18 and 22), a negative height (a
//        top-down bitmap) by its magnitude
//   JPEG: the first start-of-frame segment's height and width, after the segments before it
//   anything else, or a header cut short => nullopt
std::optional<frame_layout::Size> image_size(std::string_view head);

}  // namespace davirezar::check
