// The integrity checks of the .xz container: CRC32 (also the checksum of its headers and index),
// CRC64 and SHA-256. Each is a running value fed with the data in pieces of any size; none fails.
//   crc32("123456789") == 0xcbf43926, crc64("123456789") == 0x995dc9bbdf1939fa,
//   SHA-256("abc") == ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad
// Private to krolib.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace krolib::records_detail {

// Continues `crc` (0 for the first piece) over `n` bytes.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t n);
std::uint64_t crc64_update(std::uint64_t crc, const unsigned char* data, std::size_t n);

class Sha256 {
 public:
  Sha256();
  void update(const unsigned char* data, std::size_t n);
  // The digest of everything fed so far; the object is spent afterwards.
  std::array<unsigned char, 32> finish();

 private:
  void _compress(const unsigned char* block);

  std::array<std::uint32_t, 8> _h;
  std::array<unsigned char, 64> _block{};
  std::size_t _fill = 0;
  std::uint64_t _length = 0;  // bytes fed so far
};

}  // namespace krolib::records_detail
