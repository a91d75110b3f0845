// Text codecs. Windows-1250 is our own table rather than the platform's, so that a file decodes
// to the same text on Windows and on the Linux test machines, and so that the five bytes the code
// page leaves undefined (0x81, 0x83, 0x88, 0x90, 0x98) are an error everywhere instead of being
// mapped to C1 control characters by some platforms.
#include "krolib/codec.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "platform/iconv.h"
#include "platform/system.h"
#include "text.h"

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

std::string decode_cp1250(std::string_view bytes, std::string_view name) {
  // Most INI files are pure ASCII: this scan decides whether a decode is a plain copy.
  std::size_t i = text::first_non_ascii(bytes);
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
    text::append_utf8(out, cp);
  }
  return out;
}

std::string decode_utf8(std::string_view bytes, std::string_view name) {
  for (std::size_t i = text::first_non_ascii(bytes); i < bytes.size();) {
    char32_t cp;
    const std::size_t len = text::utf8_sequence(bytes, i, cp);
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
  std::size_t i = text::first_non_ascii(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, i));
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = text::utf8_sequence(text, i, cp);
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
  for (std::size_t i = text::first_non_ascii(text); i < text.size();) {
    char32_t cp;
    const std::size_t len = text::utf8_sequence(text, i, cp);
    if (len == 0) throw_not_utf8(text, i, name);
    i += len;
  }
  return std::string(text);
}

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
    const std::size_t len = text::utf8_sequence(out, i, cp);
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

std::string_view narrow_encoding() noexcept { return platform::narrow_encoding(); }

std::optional<std::string> utf8_from_narrow(std::string_view bytes) {
  for (const std::string_view encoding : {std::string_view("utf-8"), platform::narrow_encoding()}) {
    try {
      return decode(bytes, encoding);
    } catch (const ValueError&) {
    }
  }
  return std::nullopt;
}

std::string json_text(std::string_view text) {
  if (auto utf8 = utf8_from_narrow(text)) return std::move(*utf8);
  try {
    return decode(text, "windows-1250");
  } catch (const ValueError&) {
  }
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return out;
}

std::string to_lower_native(std::string_view text) {
  const std::string_view encoding = platform::narrow_encoding();
  try {
    return encode(to_lower(decode(text, encoding)), encoding);
  } catch (const ValueError&) {
    return to_lower(text);
  }
}

bool drop_utf8_bom(std::string_view& bytes) noexcept {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (!bytes.starts_with(bom)) return false;
  bytes.remove_prefix(bom.size());
  return true;
}

std::string_view utf8_without_cut_end(std::string_view bytes) noexcept {
  // A sequence is at most 4 bytes long: its lead byte is among the last four.
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((b & 0xC0u) == 0x80u) continue;
    std::size_t len = 1;
    if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      len = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      len = 4;
    return len > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  return bytes;
}

namespace {

std::string escaped(std::string_view bytes, bool keep_controls) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t len = text::utf8_sequence(bytes, i, cp);
    const bool control = cp < 0x20 ? cp != '\t' : cp == 0x7F;
    if (len != 0 && (keep_controls || !control)) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    if (len != 0 && cp == 0)
      out += "\\0";
    else
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i]));
    ++i;
  }
  return out;
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept { return text::is_valid_utf8(bytes); }

std::string printable(std::string_view bytes) { return escaped(bytes, false); }

std::string printable_lines(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  return escaped(bytes, true);
}

bool is_ascii(std::string_view bytes) noexcept { return text::first_non_ascii(bytes) == bytes.size(); }

std::string decode(std::string_view bytes, std::string_view encoding) {
  switch (builtin_of(encoding)) {
    case Builtin::cp1250:
      return decode_cp1250(bytes, encoding);
    case Builtin::utf8:
      return decode_utf8(bytes, encoding);
    case Builtin::none:
      break;
  }
  return platform::iconv_decode(bytes, encoding);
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
  return platform::iconv_encode(text, encoding);
}

}  // namespace krolib
