// The .xz container, the LZMA2 chunk layer and the LZMA-alone header are decoded here; the LZMA
// symbols of each chunk by the LZMA SDK's LzmaDec (compiled from Debian's lzma-dev), working in our
// dictionary buffer. A pull decoder: each read() decodes only as much as it hands out, reading the
// input in pieces of `input_block` bytes.
#include "records/xz_decoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fmt/format.h>

#include "krolib/error.h"
#include "records/xz_checks.h"

extern "C" {
#include <lzma/LzmaDec.h>
// Part of LzmaDec.c but left out of its header: resets the range coder for a new LZMA2 chunk,
// and the dictionary and the coder state when asked.
void LzmaDec_InitDicAndState(CLzmaDec* p, Bool initDic, Bool initState);
}

namespace krolib::records_detail {

namespace {

// Compressed bytes per read of the input; also holds the largest header (a block header is at
// most 1024 bytes).
constexpr std::size_t input_block = 64 * 1024;
// LzmaDec's smallest dictionary.
constexpr std::uint32_t min_dictionary = 4096;
constexpr unsigned char stream_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr std::size_t stream_header_size = 12;
constexpr std::size_t alone_header_size = 13;
constexpr std::uint64_t lzma2_filter = 0x21;
// The check sizes by check ID. IDs other than none (0), CRC32 (1), CRC64 (4) and SHA-256 (10) are
// reserved: their bytes are skipped unverified, as xz itself does.
constexpr std::array<std::size_t, 16> check_sizes = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
constexpr unsigned check_none = 0, check_crc32 = 1, check_crc64 = 4, check_sha256 = 10;
// An LZMA-alone header names no format, so only plausible ones are taken: a dictionary of 2^n or
// 2^n + 2^(n-1) bytes (what the encoders write) or "unknown", and a size below 256 GiB. Other
// data, a JSON-lines file for instance, is "not xz or lzma data" rather than damaged LZMA.
constexpr std::uint64_t alone_max_size = std::uint64_t{1} << 38;
constexpr std::uint64_t unknown_size = ~std::uint64_t{0};

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const unsigned char* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }
unsigned be16(const unsigned char* p) { return unsigned{p[0]} << 8 | p[1]; }

std::string filter_name(std::uint64_t id) {
  switch (id) {
    case 0x03: return "delta";
    case 0x04: return "BCJ x86";
    case 0x05: return "BCJ PowerPC";
    case 0x06: return "BCJ IA-64";
    case 0x07: return "BCJ ARM";
    case 0x08: return "BCJ ARM-Thumb";
    case 0x09: return "BCJ SPARC";
    case 0x0a: return "BCJ ARM64";
    case 0x0b: return "BCJ RISC-V";
    default: return fmt::format("{:#x}", id);
  }
}

void* sz_alloc(void*, size_t size) { return std::malloc(size); }
void sz_free(void*, void* address) { std::free(address); }
ISzAlloc lzma_alloc = {sz_alloc, sz_free};

// What the index of a stream says of its blocks, summed so that memory stays flat however many
// blocks there are: the blocks as decoded and the index as read must agree.
struct BlockSums {
  std::uint64_t count = 0, unpadded = 0, uncompressed = 0, crc = 0;
  void add(std::uint64_t unpadded_size, std::uint64_t uncompressed_size) {
    ++count;
    unpadded += unpadded_size;
    uncompressed += uncompressed_size;
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(unpadded_size >> (8 * i));
      bytes[8 + i] = static_cast<unsigned char>(uncompressed_size >> (8 * i));
    }
    crc = crc64_update(crc, bytes, sizeof bytes);
  }
  bool operator==(const BlockSums&) const = default;
};

}  // namespace

struct XzDecoder::State {
  enum class Step { start, stream_header, block_or_index, block_data, block_end, index, stream_footer,
                    stream_padding, alone_header, alone_data, alone_end, finished };
  enum class Chunk { header, copy, lzma };

  explicit State(ByteSource& source) : in(source), buf(new unsigned char[input_block]) {
    LzmaDec_Construct(&lz);
    // Probabilities for the largest lc + lp that either container allows (4), once.
    const unsigned char props[LZMA_PROPS_SIZE] = {4, 0, 0x10, 0, 0};
    if (LzmaDec_AllocateProbs(&lz, props, LZMA_PROPS_SIZE, &lzma_alloc) != SZ_OK) throw std::bad_alloc();
  }
  ~State() { LzmaDec_FreeProbs(&lz, &lzma_alloc); }

  ByteSource& in;
  // Compressed input: buf[pos, end) is unread; `base` is the input offset of buf[0].
  std::unique_ptr<unsigned char[]> buf;
  std::size_t pos = 0, end = 0;
  std::uint64_t base = 0;
  bool eof = false;

  CLzmaDec lz;
  std::unique_ptr<unsigned char[]> dict;
  std::size_t dict_capacity = 0;

  Step step = Step::start;
  // The current stream.
  unsigned char stream_flags[2] = {};
  unsigned check_id = check_none;
  BlockSums blocks;
  std::uint64_t index_size = 0;
  std::uint64_t padding = 0;
  // The current block.
  std::uint64_t header_size = 0, data_start = 0, produced = 0;
  std::uint64_t declared_compressed = unknown_size, declared_uncompressed = unknown_size;
  std::uint32_t crc32 = 0;
  std::uint64_t crc64 = 0;
  Sha256 sha256;
  // The current LZMA2 chunk.
  Chunk chunk = Chunk::header;
  bool need_dict_reset = true, need_props = true;
  std::size_t unpacked_left = 0, packed_left = 0;
  ELzmaStatus lzma_status = LZMA_STATUS_NOT_SPECIFIED;
  // LZMA-alone: bytes still to come, or unknown_size when an end marker ends the data.
  std::uint64_t alone_left = 0;

  [[noreturn]] void fail(const std::string& what) const { throw ValueError(fmt::format("{}: {}", in.name(), what)); }
  [[noreturn]] void damaged(const char* where) const { fail(fmt::format("damaged xz data ({})", where)); }
  [[noreturn]] void truncated() const { fail("truncated xz data"); }

  std::uint64_t offset() const { return base + pos; }

  // At least `n` unread bytes in the buffer, false when the input ends first.
  bool fill(std::size_t n) {
    while (end - pos < n) {
      if (eof) return false;
      if (pos > 0) {
        std::memmove(buf.get(), buf.get() + pos, end - pos);
        base += pos;
        end -= pos;
        pos = 0;
      }
      const std::size_t got = in.read(reinterpret_cast<char*>(buf.get()) + end, input_block - end);
      if (got == 0) eof = true;
      end += got;
    }
    return true;
  }
  const unsigned char* need(std::size_t n) {
    if (!fill(n)) truncated();
    return buf.get() + pos;
  }

  // A variable-length integer of the .xz format: 7 bits a byte, least significant first, at most
  // 9 bytes, no needless trailing zero byte. `next` hands out the bytes.
  template <typename Next>
  std::uint64_t vli(Next next, const char* where) {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      const unsigned b = next();
      value |= std::uint64_t{b & 0x7fu} << (7 * i);
      if ((b & 0x80) == 0) {
        if (b == 0 && i > 0) damaged(where);
        return value;
      }
    }
    damaged(where);
  }

  void use_dictionary(std::uint32_t size) {
    if (size > xz_max_dictionary)
      fail(fmt::format("xz dictionary of {} MiB is larger than the limit of {} MiB", (std::uint64_t{size} + (1 << 20) - 1) >> 20,
                       xz_max_dictionary >> 20));
    size = std::max(size, min_dictionary);
    if (dict_capacity < size) {
      // Not zeroed: untouched pages of a large dictionary cost no memory.
      dict.reset();
      dict.reset(new unsigned char[size]);
      dict_capacity = size;
    }
    lz.dic = dict.get();
    lz.dicBufSize = dict_capacity;
    lz.dicPos = 0;
    lz.prop.dicSize = size;
  }

  void check_update(const unsigned char* p, std::size_t n) {
    switch (check_id) {
      case check_crc32: crc32 = crc32_update(crc32, p, n); break;
      case check_crc64: crc64 = crc64_update(crc64, p, n); break;
      case check_sha256: sha256.update(p, n); break;
      default: break;
    }
  }

  // Hands on decoded bytes that LzmaDec or a copy left at dict[from, from + n).
  void emit(char* out, std::size_t from, std::size_t n) {
    std::memcpy(out, dict.get() + from, n);
    check_update(dict.get() + from, n);
    produced += n;
    if (declared_uncompressed != unknown_size && produced > declared_uncompressed) damaged("block larger than its header says");
  }

  std::size_t read(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      switch (step) {
        case Step::start:
          if (!fill(1)) return done;  // an empty file holds nothing
          step = buf[pos] == stream_magic[0] ? Step::stream_header : Step::alone_header;
          break;
        case Step::stream_header: stream_header(); break;
        case Step::block_or_index:
          if (*need(1) == 0) {
            step = Step::index;
          } else {
            block_header();
          }
          break;
        case Step::block_data: done += lzma2(out + done, n - done); break;
        case Step::block_end: block_end(); break;
        case Step::index: index(); break;
        case Step::stream_footer: stream_footer(); break;
        case Step::stream_padding: stream_padding(); break;
        case Step::alone_header: alone_header(); break;
        case Step::alone_data: done += alone(out + done, n - done); break;
        case Step::alone_end:
          if (fill(1)) damaged("data after the end of the lzma stream");
          step = Step::finished;
          break;
        case Step::finished: return done;
      }
    }
    return done;
  }

  void stream_header() {
    const bool first = base + pos == 0;
    const unsigned char* h = need(stream_header_size);
    if (std::memcmp(h, stream_magic, sizeof stream_magic) != 0) {
      if (first) fail("not xz or lzma data");
      damaged("data after a stream");
    }
    if (crc32_update(0, h + 6, 2) != le32(h + 8)) damaged("stream header");
    if (h[6] != 0 || (h[7] & 0xf0) != 0) fail("unsupported xz data (stream flags)");
    stream_flags[0] = h[6];
    stream_flags[1] = h[7];
    check_id = h[7] & 0x0f;
    blocks = {};
    pos += stream_header_size;
    step = Step::block_or_index;
  }

  void block_header() {
    const std::size_t size = (std::size_t{buf[pos]} + 1) * 4;
    const unsigned char* h = need(size);
    const std::size_t limit = size - 4;
    if (crc32_update(0, h, limit) != le32(h + limit)) damaged("block header");
    const unsigned flags = h[1];
    if (flags & 0x3c) fail("unsupported xz data (block flags)");
    std::size_t p = 2;
    auto next = [&]() -> unsigned {
      if (p == limit) damaged("block header");
      return h[p++];
    };
    declared_compressed = flags & 0x40 ? vli(next, "block header") : unknown_size;
    declared_uncompressed = flags & 0x80 ? vli(next, "block header") : unknown_size;
    if (declared_compressed == 0) damaged("block header");
    const unsigned filters = (flags & 3) + 1;
    std::uint32_t dictionary = 0;
    for (unsigned i = 0; i < filters; ++i) {
      const std::uint64_t id = vli(next, "block header");
      const std::uint64_t props_size = vli(next, "block header");
      if (props_size > limit - p) damaged("block header");
      const unsigned char* props = h + p;
      p += props_size;
      if (id != lzma2_filter) fail(fmt::format("unsupported xz filter {} (only LZMA2 is read)", filter_name(id)));
      if (i + 1 != filters) fail("unsupported xz data (LZMA2 before another filter)");
      if (props_size != 1 || props[0] > 40) fail("unsupported xz data (LZMA2 properties)");
      // 40 means 4 GiB - 1; below, 2 or 3 times a power of two from 4 KiB.
      dictionary = props[0] == 40 ? 0xffffffffu : (2u | (props[0] & 1u)) << (props[0] / 2 + 11);
    }
    for (; p < limit; ++p)
      if (h[p] != 0) fail("unsupported xz data (block header)");
    use_dictionary(dictionary);
    pos += size;
    header_size = size;
    data_start = offset();
    produced = 0;
    crc32 = 0;
    crc64 = 0;
    sha256 = Sha256();
    chunk = Chunk::header;
    need_dict_reset = need_props = true;
    step = Step::block_data;
  }

  void chunk_header() {
    if (declared_compressed != unknown_size && offset() - data_start >= declared_compressed)
      damaged("block larger than its header says");
    const unsigned control = *need(1);
    if (control == 0) {
      ++pos;
      step = Step::block_end;
      return;
    }
    if (control == 1 || control == 2) {  // stored bytes, with a dictionary reset or without
      const unsigned char* c = need(3);
      if (control == 1) {
        lz.dicPos = 0;
        LzmaDec_InitDicAndState(&lz, True, False);
        need_dict_reset = false;
        need_props = true;
      } else if (need_dict_reset) {
        damaged("LZMA2 chunk without a dictionary reset");
      }
      unpacked_left = be16(c + 1) + 1u;
      pos += 3;
      chunk = Chunk::copy;
      return;
    }
    if (control < 0x80) damaged("LZMA2 control byte");
    // LZMA data: bits 5 and 6 tell what is reset (0 nothing, 1 the state, 2 the state and new
    // properties, 3 all and the dictionary), bits 0..4 are the top of the unpacked size.
    const unsigned reset = (control >> 5) & 3;
    const std::size_t size = reset >= 2 ? 6 : 5;
    const unsigned char* c = need(size);
    if (reset == 3) {
      lz.dicPos = 0;
      need_dict_reset = false;
    } else if (need_dict_reset) {
      damaged("LZMA2 chunk without a dictionary reset");
    }
    if (reset >= 2) {
      unsigned props = c[5];
      if (props >= 9 * 5 * 5) damaged("LZMA2 properties");
      const unsigned lc = props % 9, lp = props / 9 % 5, pb = props / 45;
      if (lc + lp > 4) damaged("LZMA2 properties");
      lz.prop.lc = lc;
      lz.prop.lp = lp;
      lz.prop.pb = pb;
      need_props = false;
    } else if (need_props) {
      damaged("LZMA2 chunk without properties");
    }
    LzmaDec_InitDicAndState(&lz, reset == 3, reset >= 1);
    unpacked_left = ((std::size_t{control} & 0x1f) << 16) + be16(c + 1) + 1;
    packed_left = be16(c + 3) + 1u;
    pos += size;
    chunk = Chunk::lzma;
  }

  std::size_t lzma2(char* out, std::size_t room) {
    std::size_t got = 0;
    while (got < room && step == Step::block_data) {
      if (chunk == Chunk::header) {
        chunk_header();
        continue;
      }
      if (lz.dicPos == lz.dicBufSize) lz.dicPos = 0;
      if (chunk == Chunk::copy) {
        if (unpacked_left == 0) {
          chunk = Chunk::header;
          continue;
        }
        if (!fill(1)) truncated();
        const std::size_t k = std::min({unpacked_left, end - pos, room - got, lz.dicBufSize - lz.dicPos});
        const std::size_t from = lz.dicPos;
        std::memcpy(dict.get() + from, buf.get() + pos, k);
        pos += k;
        lz.dicPos += k;
        // What LzmaDec keeps of the bytes it decodes itself: the position, and whether matches may
        // reach back a whole dictionary yet.
        if (lz.checkDicSize == 0 && lz.prop.dicSize - lz.processedPos <= k) lz.checkDicSize = lz.prop.dicSize;
        lz.processedPos += static_cast<UInt32>(k);
        unpacked_left -= k;
        emit(out + got, from, k);
        got += k;
        continue;
      }
      if (unpacked_left == 0) {
        // An LZMA chunk ends with its last symbol and its range coder flushed, exactly at its size.
        if (packed_left != 0 || lzma_status != LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK) damaged("LZMA2 chunk");
        chunk = Chunk::header;
        continue;
      }
      if (packed_left > 0 && !fill(1)) truncated();
      SizeT in_len = std::min(end - pos, packed_left);
      const std::size_t out_len = std::min({unpacked_left, room - got, lz.dicBufSize - lz.dicPos});
      const std::size_t from = lz.dicPos;
      if (LzmaDec_DecodeToDic(&lz, from + out_len, buf.get() + pos, &in_len, LZMA_FINISH_ANY, &lzma_status) != SZ_OK)
        damaged("LZMA2 data");
      const std::size_t k = lz.dicPos - from;
      pos += in_len;
      packed_left -= in_len;
      unpacked_left -= k;
      if (lzma_status == LZMA_STATUS_FINISHED_WITH_MARK || (k == 0 && in_len == 0)) damaged("LZMA2 data");
      emit(out + got, from, k);
      got += k;
    }
    return got;
  }

  void block_end() {
    const std::uint64_t compressed = offset() - data_start;
    if (declared_compressed != unknown_size && compressed != declared_compressed) damaged("block size");
    if (declared_uncompressed != unknown_size && produced != declared_uncompressed) damaged("block size");
    for (std::uint64_t i = compressed; i % 4 != 0; ++i) {
      if (*need(1) != 0) damaged("block padding");
      ++pos;
    }
    const std::size_t check_size = check_sizes[check_id];
    const unsigned char* stored = need(check_size);
    bool matches = true;
    switch (check_id) {
      case check_crc32: matches = le32(stored) == crc32; break;
      case check_crc64: matches = le64(stored) == crc64; break;
      case check_sha256: {
        const auto digest = sha256.finish();
        matches = std::memcmp(stored, digest.data(), digest.size()) == 0;
        break;
      }
      default: break;
    }
    if (!matches) damaged("the block's check does not match its data");
    pos += check_size;
    blocks.add(header_size + compressed + check_size, produced);
    step = Step::block_or_index;
  }

  void index() {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    auto next = [&]() -> unsigned {
      const unsigned char b = *need(1);
      ++pos;
      crc = crc32_update(crc, &b, 1);
      ++size;
      return b;
    };
    next();  // the index indicator, 0
    const std::uint64_t count = vli(next, "index");
    if (count != blocks.count) damaged("the index does not match the blocks");
    BlockSums listed;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t unpadded = vli(next, "index");
      const std::uint64_t uncompressed = vli(next, "index");
      listed.add(unpadded, uncompressed);
    }
    while (size % 4 != 0)
      if (next() != 0) damaged("index padding");
    if (le32(need(4)) != crc) damaged("index checksum");
    pos += 4;
    if (listed != blocks) damaged("the index does not match the blocks");
    index_size = size + 4;
    step = Step::stream_footer;
  }

  void stream_footer() {
    const unsigned char* f = need(stream_header_size);
    if (f[10] != 'Y' || f[11] != 'Z') damaged("stream footer");
    if (crc32_update(0, f + 4, 6) != le32(f)) damaged("stream footer");
    if ((std::uint64_t{le32(f + 4)} + 1) * 4 != index_size) damaged("stream footer");
    if (f[8] != stream_flags[0] || f[9] != stream_flags[1]) damaged("stream footer");
    pos += stream_header_size;
    padding = 0;
    step = Step::stream_padding;
  }

  // Zero bytes between streams and after the last, in fours; then the next stream or the end.
  void stream_padding() {
    for (;;) {
      if (!fill(1)) {
        if (padding % 4 != 0) damaged("stream padding");
        step = Step::finished;
        return;
      }
      while (pos < end && buf[pos] == 0) {
        ++pos;
        ++padding;
      }
      if (pos < end) {
        if (padding % 4 != 0) damaged("stream padding");
        step = Step::stream_header;
        return;
      }
    }
  }

  void alone_header() {
    const unsigned props = *need(1);
    if (props >= 9 * 5 * 5 || props % 9 + props / 9 % 5 > 4) fail("not xz or lzma data");
    const unsigned char* h = need(alone_header_size);
    const std::uint32_t dictionary = le32(h + 1);
    const std::uint64_t size = le64(h + 5);
    // 2^n, 2^n + 2^(n-1), or all ones; the lowest set bit and the one above it hold every bit.
    const std::uint32_t low = dictionary & (~dictionary + 1);
    const bool plausible_dictionary = dictionary == 0xffffffffu || (dictionary & ~(low | low << 1)) == 0;
    if (!plausible_dictionary || (size != unknown_size && size >= alone_max_size)) fail("not xz or lzma data");
    use_dictionary(dictionary);
    lz.prop.lc = props % 9;
    lz.prop.lp = props / 9 % 5;
    lz.prop.pb = props / 45;
    LzmaDec_InitDicAndState(&lz, True, True);
    check_id = check_none;
    produced = 0;
    alone_left = size;
    pos += alone_header_size;
    step = Step::alone_data;
  }

  std::size_t alone(char* out, std::size_t room) {
    std::size_t got = 0;
    while (got < room && step == Step::alone_data) {
      if (alone_left == 0) {
        // A known size ends the data, with the range coder flushed or an end marker after it (for
        // an empty file, the coder has not even read its first bytes yet).
        if (lzma_status != LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK) {
          fill(LZMA_REQUIRED_INPUT_MAX);
          SizeT in_len = end - pos;
          if (LzmaDec_DecodeToDic(&lz, lz.dicPos, buf.get() + pos, &in_len, LZMA_FINISH_END, &lzma_status) != SZ_OK)
            damaged("lzma data");
          pos += in_len;
        }
        if (lzma_status != LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK && lzma_status != LZMA_STATUS_FINISHED_WITH_MARK) {
          if (eof && lzma_status == LZMA_STATUS_NEEDS_MORE_INPUT) truncated();
          damaged("lzma data");
        }
        step = Step::alone_end;
        break;
      }
      if (lz.dicPos == lz.dicBufSize) lz.dicPos = 0;
      fill(1);
      SizeT in_len = end - pos;
      std::size_t out_len = std::min(room - got, lz.dicBufSize - lz.dicPos);
      if (alone_left != unknown_size) out_len = static_cast<std::size_t>(std::min<std::uint64_t>(out_len, alone_left));
      const std::size_t from = lz.dicPos;
      if (LzmaDec_DecodeToDic(&lz, from + out_len, buf.get() + pos, &in_len, LZMA_FINISH_ANY, &lzma_status) != SZ_OK)
        damaged("lzma data");
      const std::size_t k = lz.dicPos - from;
      pos += in_len;
      if (alone_left != unknown_size) alone_left -= k;
      emit(out + got, from, k);
      got += k;
      if (lzma_status == LZMA_STATUS_FINISHED_WITH_MARK) {
        if (alone_left != unknown_size && alone_left != 0) damaged("lzma data ends before its size");
        step = Step::alone_end;
      } else if (k == 0 && in_len == 0 && eof) {
        truncated();
      }
    }
    return got;
  }
};

XzDecoder::XzDecoder(ByteSource& in) : _s(std::make_unique<State>(in)) {}
XzDecoder::~XzDecoder() = default;

std::size_t XzDecoder::read(char* out, std::size_t n) { return _s->read(out, n); }

}  // namespace krolib::records_detail
