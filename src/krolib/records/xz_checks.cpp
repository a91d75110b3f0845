// Slicing by eight: eight tables let each step fold eight input bytes at once, several times faster
// than a byte at a time, so that checking costs little beside decoding.
#include "records/xz_checks.h"

#include <algorithm>
#include <cstring>

namespace krolib::records_detail {

namespace {

// Reflected polynomials: CRC32 of IEEE 802.3, CRC64 of ECMA-182, as the .xz format uses them.
constexpr std::uint32_t crc32_polynomial = 0xedb88320u;
constexpr std::uint64_t crc64_polynomial = 0xc96c5795d7870f42ull;

// table[0] is the classic byte table; table[k][b] is byte b followed by k zero bytes.
template <typename Word>
constexpr std::array<std::array<Word, 256>, 8> make_tables(Word polynomial) {
  std::array<std::array<Word, 256>, 8> table{};
  for (unsigned b = 0; b < 256; ++b) {
    Word r = b;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ polynomial : r >> 1;
    table[0][b] = r;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned b = 0; b < 256; ++b) table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xff];
  return table;
}

constexpr auto crc32_tables = make_tables<std::uint32_t>(crc32_polynomial);
constexpr auto crc64_tables = make_tables<std::uint64_t>(crc64_polynomial);

std::uint64_t load64_le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

template <typename Word>
Word crc_update(const std::array<std::array<Word, 256>, 8>& t, Word crc, const unsigned char* p, std::size_t n) {
  std::uint64_t c = static_cast<Word>(~crc);
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint64_t v = load64_le(p) ^ c;
    c = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
        t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return static_cast<Word>(~static_cast<Word>(c));
}

constexpr std::array<std::uint32_t, 64> sha256_k = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t n) {
  return crc_update(crc32_tables, crc, data, n);
}

std::uint64_t crc64_update(std::uint64_t crc, const unsigned char* data, std::size_t n) {
  return crc_update(crc64_tables, crc, data, n);
}

Sha256::Sha256()
    : _h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::_compress(const unsigned char* block) {
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | block[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = _h[0], b = _h[1], c = _h[2], d = _h[3], e = _h[4], f = _h[5], g = _h[6], h = _h[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
    const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  _h[0] += a;
  _h[1] += b;
  _h[2] += c;
  _h[3] += d;
  _h[4] += e;
  _h[5] += f;
  _h[6] += g;
  _h[7] += h;
}

void Sha256::update(const unsigned char* data, std::size_t n) {
  _length += n;
  if (_fill > 0) {
    const std::size_t k = std::min(n, _block.size() - _fill);
    std::memcpy(_block.data() + _fill, data, k);
    _fill += k;
    data += k;
    n -= k;
    if (_fill < _block.size()) return;
    _compress(_block.data());
    _fill = 0;
  }
  for (; n >= 64; n -= 64, data += 64) _compress(data);
  std::memcpy(_block.data(), data, n);
  _fill = n;
}

std::array<unsigned char, 32> Sha256::finish() {
  // The padding: a 1 bit, zeros up to 56 bytes modulo 64, the length in bits as 64 bits big-endian.
  const std::uint64_t bits = _length * 8;
  const unsigned char one = 0x80;
  update(&one, 1);
  const unsigned char zeros[64] = {};
  update(zeros, (_fill <= 56 ? 56 : 120) - _fill);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  update(length, 8);
  std::array<unsigned char, 32> digest;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(_h[i] >> (24 - 8 * j));
  return digest;
}

}  // namespace krolib::records_detail
