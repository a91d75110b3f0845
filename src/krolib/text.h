// The small text tools every module shares, once: blanks and strip, ASCII case-insensitive
// comparison, the decimal number grammar of settings and signal files, ISO-8859-1 <-> UTF-8, and
// the UTF-8 sequence check. Private to krolib; nothing here throws or allocates unless it returns
// a string. Named encodings (Windows-1250, iconv) are the codec's business, not this module's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krolib::text {

// C's isspace() in the "C" locale: " \t\n\v\f\r".
constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The INI dialect's blanks: is_space plus the separator controls 0x1C to 0x1F. Other Unicode
// blanks (a no-break space among them) stay part of the text.
constexpr bool is_ini_blank(char c) noexcept { return is_space(c) || (c >= '\x1c' && c <= '\x1f'); }

using BlankTest = bool (*)(char) noexcept;

// `s` without the blanks around it: "  Foo.INI \r" => "Foo.INI". Defined here so that the blank
// test is folded in: the INI reader strips every line and value of every status file it polls.
constexpr std::string_view rstrip(std::string_view s, BlankTest is_blank = is_space) noexcept {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}
constexpr std::string_view strip(std::string_view s, BlankTest is_blank = is_space) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return rstrip(s, is_blank);
}

// Equal but for the case of ASCII letters: ("Keep-Alive", "keep-alive") => true. Other bytes
// compare as they are.
bool iequals(std::string_view a, std::string_view b) noexcept;

// The decimal grammar, with no blanks allowed around (callers strip with their own blanks):
//   parse_uint:  "30", "0042", "18446744073709551615" => the number; "", "+30", "-0", "2.5", "1e3",
//                "0x10", "1_000" and anything beyond 64 bits => nullopt.
//   parse_int:   "30", "+30", "-0042" => the number; "", "+", "2.5", "1e3", "0x10", "1_000" and
//                anything beyond 64 bits => nullopt.
//   parse_float: "1.5", "-2", ".5", "5.", "1e3", "+1E-3", "inf", "-Infinity", "NaN" => the number;
//                "", ".", "1,5", "e3", "1e", "0x10", "1_0" => nullopt. Past the range of a double
//                the nearest double is taken: an infinity or zero, never an error.
std::optional<std::uint64_t> parse_uint(std::string_view s) noexcept;
std::optional<std::int64_t> parse_int(std::string_view s) noexcept;
std::optional<double> parse_float(std::string_view s) noexcept;

// ISO-8859-1 bytes as UTF-8: "caf\xe9" => "café".
void append_latin1_as_utf8(std::string& out, unsigned char byte);
std::string latin1_to_utf8(std::string_view bytes);

// UTF-8 text of code points up to U+00FF as ISO-8859-1 bytes appended to `out`: "é" => "\xe9".
// False (with `out` partly appended) when the text holds a higher code point or is not UTF-8.
bool append_utf8_as_latin1(std::string& out, std::string_view text);

// Offset of the first byte >= 0x80, or s.size(): the fast path for texts that are mostly ASCII.
std::size_t first_non_ascii(std::string_view s) noexcept;

// The well-formed UTF-8 sequence at s[i]: its length and code point, or length 0 when broken
// (overlong forms, surrogates, past U+10FFFF, truncated).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// Appends the code point `cp` (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace krolib::text
