// Text codecs. Windows-1250 is our own table rather than the platform's, so that a file decodes
// to the same text on Windows and on the Linux test machines, and so that the five bytes the code
// page leaves undefined (0x81, 0x83, 0x88, 0x90, 0x98) are an error everywhere instead of being
// mapped to C1 control characters by some platforms.
#include "krolib/codec.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

#ifndef _WIN32
#include <iconv.h>

#include <cerrno>
#endif

namespace krolib {

DecodeError::DecodeError(const std::string& msg, std::string encoding, std::size_t position)
    : ValueError(msg), _encoding(std::move(encoding)), _position(position) {}

EncodeError::EncodeError(const std::string& msg, std::string encoding, std::size_t position)
    : ValueError(msg), _encoding(std::move(encoding)), _position(position) {}

UnknownEncodingError::UnknownEncodingError(std::string encoding)
    : LookupError(fmt::format("unknown encoding: '{}'", encoding)), _encoding(std::move(encoding)) {}

namespace {

enum class Builtin { none, cp1250, utf8 };

// "Windows_1250" => cp1250, "UTF8" => utf8, "latin-1" => none.
Builtin builtin_of(std::string_view name) noexcept {
  constexpr std::size_t longest_name = 12;
  if (name.size() > longest_name) return Builtin::none;
  char folded[longest_name];
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
    folded[i] = c;
  }
  const std::string_view n(folded, name.size());
  if (n == "cp1250" || n == "windows-1250") return Builtin::cp1250;
  if (n == "utf-8" || n == "utf8") return Builtin::utf8;
  return Builtin::none;
}

// Code points of the bytes 0x80 to 0xFF; 0 marks a byte that Windows-1250 leaves undefined.
constexpr std::array<char16_t, 128> cp1250_high = {
    0x20AC, 0x0000, 0x201A, 0x0000, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x0000, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 0x88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x0000, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 0x98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // 0xA8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // 0xB8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // 0xC0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // 0xC8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // 0xD0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // 0xD8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // 0xE0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // 0xE8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // 0xF0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // 0xF8
};

unsigned char byte_at(std::string_view s, std::size_t i) noexcept { return static_cast<unsigned char>(s[i]); }

// Offset of the first byte >= 0x80, or s.size(). Most INI files are pure ASCII, so this scan
// decides whether a decode is a plain copy.
std::size_t first_non_ascii(std::string_view s) noexcept {
  std::size_t i = 0;
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & high_bits) break;
  }
  while (i < s.size() && byte_at(s, i) < 0x80) ++i;
  return i;
}

// The well-formed UTF-8 sequence at s[i]: its length and code point, or length 0 when broken
// (overlong forms, surrogates, past U+10FFFF, truncated).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const unsigned char b0 = byte_at(s, i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF only ever start overlong or out-of-range forms.
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte_at(s, i + k);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_cp1250(std::string_view bytes, std::string_view name) {
  std::size_t i = first_non_ascii(bytes);
  std::string out;
  // Czech text is mostly ASCII with a two-byte letter now and then.
  out.reserve(bytes.size() + (bytes.size() - i) / 2 + 8);
  out.append(bytes.substr(0, i));
  for (; i < bytes.size(); ++i) {
    const unsigned char b = byte_at(bytes, i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    const char32_t cp = cp1250_high[b - 0x80];
    if (cp == 0) {
      throw DecodeError(fmt::format("cannot decode byte 0x{:02x} at position {} as {}", b, i, name),
                        std::string(name), i);
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string decode_utf8(std::string_view bytes, std::string_view name) {
  for (std::size_t i = first_non_ascii(bytes); i < bytes.size();) {
    char32_t cp;
    const std::size_t len = utf8_sequence(bytes, i, cp);
    if (len == 0) {
      throw DecodeError(
          fmt::format("cannot decode byte 0x{:02x} at position {} as {}", byte_at(bytes, i), i, name),
          std::string(name), i);
    }
    i += len;
  }
  return std::string(bytes);
}

[[noreturn]] void throw_not_utf8(std::string_view text, std::size_t i, std::string_view name) {
  throw EncodeError(fmt::format("cannot encode byte 0x{:02x} at position {} as {}: the text is not "
                                "valid UTF-8",
                                byte_at(text, i), i, name),
                    std::string(name), i);
}

std::string encode_cp1250(std::string_view text, std::string_view name) {
  std::size_t i = first_non_ascii(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, i));
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) throw_not_utf8(text, i, name);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      // Writing is rare next to reading; 128 comparisons per letter need no reverse table.
      std::size_t k = 0;
      while (k < cp1250_high.size() && cp1250_high[k] != cp) ++k;
      if (k == cp1250_high.size()) {
        throw EncodeError(fmt::format("cannot encode character U+{:04X} at position {} as {}",
                                      static_cast<std::uint32_t>(cp), i, name),
                          std::string(name), i);
      }
      out.push_back(static_cast<char>(0x80 + k));
    }
    i += len;
  }
  return out;
}

std::string encode_utf8(std::string_view text, std::string_view name) {
  for (std::size_t i = first_non_ascii(text); i < text.size();) {
    char32_t cp;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) throw_not_utf8(text, i, name);
    i += len;
  }
  return std::string(text);
}

#ifndef _WIN32
class IconvHandle {
 public:
  IconvHandle(const std::string& to, const std::string& from, std::string_view name)
      : _cd(iconv_open(to.c_str(), from.c_str())) {
    if (_cd == invalid()) throw UnknownEncodingError(std::string(name));
  }
  ~IconvHandle() { iconv_close(_cd); }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  iconv_t get() const noexcept { return _cd; }

 private:
  static iconv_t invalid() noexcept { return reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1)); }
  iconv_t _cd;
};

// Converts `in` with iconv. EILSEQ (a byte or character the other side lacks) and EINVAL (a
// sequence cut off at the end) both name the offset where the conversion stopped.
std::string iconv_convert(std::string_view in, std::string_view name, bool decoding) {
  const std::string encoding(name);
  IconvHandle cd(decoding ? "UTF-8" : encoding, decoding ? encoding : "UTF-8", name);
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::size_t used = 0;
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    // A null source flushes a stateful encoding's shift sequence once the input is used up.
    const std::size_t rc =
        iconv(cd.get(), flushing ? nullptr : &src, flushing ? nullptr : &src_left, &dst, &dst_left);
    used = static_cast<std::size_t>(dst - out.data());
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    const std::size_t position = in.size() - src_left;
    if (decoding) {
      throw DecodeError(fmt::format("cannot decode byte 0x{:02x} at position {} as {}",
                                    position < in.size() ? byte_at(in, position) : 0u, position, name),
                        encoding, position);
    }
    throw EncodeError(fmt::format("cannot encode the character at position {} as {}", position, name),
                      encoding, position);
  }
  out.resize(used);
  return out;
}
#endif

// The small letter of a capital from U+00C0 to U+017E, else `cp` itself. Latin Extended-A pairs
// each capital with the small letter after it, the runs starting at even or odd code points;
// U+0130 (capital I with dot) is no such pair: its small letter is the ASCII "i".
char32_t lower_latin(char32_t cp) noexcept {
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  const bool even = cp % 2 == 0;
  if ((cp >= 0x100 && cp <= 0x137 && even && cp != 0x130) || (cp >= 0x139 && cp <= 0x148 && !even) ||
      (cp >= 0x14A && cp <= 0x177 && even) || (cp >= 0x179 && cp <= 0x17E && !even))
    return cp + 1;
  if (cp == 0x178) return 0xFF;
  return cp;
}

}  // namespace

bool is_builtin_encoding(std::string_view encoding) noexcept { return builtin_of(encoding) != Builtin::none; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size();) {
    const unsigned char b = byte_at(out, i);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') out[i] = static_cast<char>(b + ('a' - 'A'));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(out, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    // Capital and small letter of this range are both two-byte sequences.
    if (len == 2) {
      const char32_t small = lower_latin(cp);
      out[i] = static_cast<char>(0xC0 | (small >> 6));
      out[i + 1] = static_cast<char>(0x80 | (small & 0x3F));
    }
    i += len;
  }
  return out;
}

bool is_ascii(std::string_view bytes) noexcept { return first_non_ascii(bytes) == bytes.size(); }

std::string decode(std::string_view bytes, std::string_view encoding) {
  switch (builtin_of(encoding)) {
    case Builtin::cp1250:
      return decode_cp1250(bytes, encoding);
    case Builtin::utf8:
      return decode_utf8(bytes, encoding);
    case Builtin::none:
      break;
  }
#ifndef _WIN32
  return iconv_convert(bytes, encoding, true);
#else
  throw UnknownEncodingError(std::string(encoding));
#endif
}

std::string encode(std::string_view text, std::string_view encoding) {
  switch (builtin_of(encoding)) {
    case Builtin::cp1250:
      return encode_cp1250(text, encoding);
    case Builtin::utf8:
      return encode_utf8(text, encoding);
    case Builtin::none:
      break;
  }
#ifndef _WIN32
  return iconv_convert(text, encoding, false);
#else
  throw UnknownEncodingError(std::string(encoding));
#endif
}

}  // namespace krolib
