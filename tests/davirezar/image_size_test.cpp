#include "davirezar/check/image_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using davirezar::check::image_size;
using davirezar::frame_layout::Size;

std::string be(std::uint32_t v, int bytes) {
  std::string out;
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}
std::string le32(std::uint32_t v) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n") + be(13, 4) + "IHDR" + be(w, 4) + be(h, 4) + std::string("\x08\x06\0\0\0", 5);
}
// The file header and the start of a BITMAPINFOHEADER.
std::string bmp(std::uint32_t w, std::uint32_t h) {
  return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(w) + le32(h) + std::string("\x01\0\x18\0", 4);
}
// A segment: FF, marker, length (counting itself), payload.
std::string segment(unsigned char marker, const std::string& payload) {
  return std::string("\xFF") + static_cast<char>(marker) + be(static_cast<std::uint32_t>(payload.size() + 2), 2) + payload;
}
// A frame header: precision, height, width, one component.
std::string frame(unsigned char marker, std::uint32_t w, std::uint32_t h) {
  return segment(marker, std::string("\x08") + be(h, 2) + be(w, 2) + std::string("\x01\x01\x11\x00", 4));
}
const std::string soi = "\xFF\xD8";
const std::string app0 = segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));

TEST(ImageSize, HeadersOfBmpPngAndJpegGiveTheSizeAndAnythingElseNone) {
  struct Row {
    const char* name;
    std::string head;
    std::optional<Size> size;
  };
  const Row rows[] = {
      {"PNG", png(400, 300), Size{400, 300}},
      {"PNG cut short", png(400, 300).substr(0, 23), std::nullopt},
      {"PNG side past 2^30", png(0x80000000u, 1), Size{1 << 30, 1}},
      {"BMP", bmp(640, 480), Size{640, 480}},
      {"BMP top-down (negative height)", bmp(640, static_cast<std::uint32_t>(-480)), Size{640, 480}},
      {"BMP cut short", bmp(640, 480).substr(0, 25), std::nullopt},
      {"JPEG baseline after APP0", soi + app0 + frame(0xC0, 320, 200), Size{320, 200}},
      {"JPEG progressive", soi + frame(0xC2, 1920, 1080), Size{1920, 1080}},
      {"JPEG fill bytes before a marker", soi + "\xFF\xFF" + frame(0xC0, 8, 6), Size{8, 6}},
      {"JPEG tables (DHT) before the frame", soi + segment(0xC4, std::string(20, '\0')) + frame(0xC1, 50, 40), Size{50, 40}},
      {"JPEG scan before any frame", soi + segment(0xDA, std::string(10, '\0')) + frame(0xC0, 8, 6), std::nullopt},
      {"JPEG end before any frame", soi + "\xFF\xD9" + std::string(10, '\0'), std::nullopt},
      {"JPEG with a byte where a marker belongs", soi + "\x00\xC0" + std::string(10, '\0'), std::nullopt},
      {"JPEG whose frame lies past the head", soi + app0, std::nullopt},
      {"text", "not a picture", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(image_size(row.head), row.size);
  }
}

}  // namespace
