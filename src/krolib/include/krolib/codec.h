// Text codecs: decode the bytes of a named encoding to UTF-8, and encode UTF-8 back. Windows-1250
// ("cp1250", "windows-1250") and UTF-8 ("utf-8", "utf8") are built in and behave the same on every
// platform; other names go through iconv where the platform has it (POSIX). Bytes that do not
// decode raise DecodeError and characters the encoding lacks raise EncodeError, both naming the
// byte position; a name nobody knows raises UnknownEncodingError. Nothing is logged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "krolib/error.h"

namespace krolib {

// Bytes that the encoding cannot decode: a byte Windows-1250 leaves undefined, a broken UTF-8
// sequence. `position` is the offset of the first offending byte in the input.
class DecodeError : public ValueError {
 public:
  DecodeError(const std::string& msg, std::string encoding, std::size_t position);
  const std::string& encoding() const noexcept { return _encoding; }
  std::size_t position() const noexcept { return _position; }

 private:
  std::string _encoding;
  std::size_t _position;
};

// A character that the encoding has no byte for, or input that is not valid UTF-8. `position` is
// the offset of the character in the UTF-8 input.
class EncodeError : public ValueError {
 public:
  EncodeError(const std::string& msg, std::string encoding, std::size_t position);
  const std::string& encoding() const noexcept { return _encoding; }
  std::size_t position() const noexcept { return _position; }

 private:
  std::string _encoding;
  std::size_t _position;
};

class UnknownEncodingError : public LookupError {
 public:
  explicit UnknownEncodingError(std::string encoding);
  const std::string& encoding() const noexcept { return _encoding; }

 private:
  std::string _encoding;
};

// `bytes` in `encoding` => UTF-8 text. UTF-8 input is validated strictly (no overlong forms, no
// surrogates, nothing past U+10FFFF) and a byte-order mark is kept as a character.
std::string decode(std::string_view bytes, std::string_view encoding);

// UTF-8 `text` => bytes in `encoding`.
std::string encode(std::string_view text, std::string_view encoding);

// True for the names that every platform understands (built-in codecs), in any letter case.
bool is_builtin_encoding(std::string_view encoding) noexcept;

// UTF-8 `text` with its capital letters made small: ASCII and the Latin letters from U+00C0 to
// U+017E but U+0130, whose small letter is shorter (all the letters Windows-1250 holds:
// "ČERPADLA.Ini" => "čerpadla.ini"). Other characters, and bytes that are not UTF-8, stay as they
// are; the length never changes.
std::string to_lower(std::string_view text);

// The codec name of the system's narrow code page, in which signal files and the load list are
// read: "utf-8" on POSIX, "cp1250" on the installation's Windows machines.
std::string_view narrow_encoding() noexcept;

// A line of a text file written in the system's narrow code page (the load list, signal files) in
// UTF-8, which paths, the log and status.json take: UTF-8 as it is (what editors write today),
// otherwise decoded from the narrow code page (Windows-1250 on the installation's machines, as
// editors wrote it before); nullopt when it is neither. On Windows:
//   "k\xf9\xf2.ini" => "kůň.ini";  "kůň.ini" => "kůň.ini";  "\x81.ini" => nullopt
std::optional<std::string> utf8_from_narrow(std::string_view bytes);

// Text for a JSON string, by one policy for every key and path the supervisor writes out (status
// view, metrics, its kept records): utf8_from_narrow; else decoded from Windows-1250, the
// installation's code page, which a key read from its files may hold on any system; else with
// every byte past ASCII as "?". Never throws but std::bad_alloc.
//   "kůň.ini" => "kůň.ini";  "k\xf9\xf2.ini" => "kůň.ini";  "\x81.ini" => "?.ini"
std::string json_text(std::string_view text);

// Text in the system's narrow code page with its capital letters made small as to_lower makes
// them: UTF-8 on POSIX; Windows-1250 on the installation's Windows machines, whose narrow file
// names use it too. Where a byte is not of the code page, only the ASCII letters are made small.
std::string to_lower_native(std::string_view text);

// Drops the UTF-8 byte-order mark EF BB BF from the start of `bytes` (Notepad's "UTF-8 with BOM"
// and PowerShell 5.1's `Set-Content -Encoding UTF8` write it first); true when it was there, and
// the text after it is then UTF-8.
//   "\xEF\xBB\xBF[General]" => "[General]", true;  "[General]" => "[General]", false
bool drop_utf8_bom(std::string_view& bytes) noexcept;

// `bytes` without a UTF-8 sequence cut off at its very end, so that text cut after some number of
// bytes does not end in half a character. A broken sequence elsewhere stays for decode to report.
//   "a\xc3\xa9" => "a\xc3\xa9";  "a\xc3" => "a";  "ab\xe2\x80" => "ab";  "a\xff" => "a\xff"
std::string_view utf8_without_cut_end(std::string_view bytes) noexcept;

// True when `bytes` are well-formed UTF-8 (as decode takes it).
bool is_utf8(std::string_view bytes) noexcept;

// `bytes` as text that a log line or a message can hold whatever they are: UTF-8 characters
// stay; each byte that is no part of one is written "\xNN", and so is each control character but
// tab (line breaks, ESC, DEL), NUL as "\0", so that outside input (a key, a path, a peer's words)
// puts no raw byte into the log and starts no line of its own there:
//   "kůň.ini" => "kůň.ini";  "k\xf9\xf2.ini" => "k\\xf9\\xf2.ini";  "a\rb" => "a\\x0db";  "a<NUL>b" => "a\\0b"
std::string printable(std::string_view bytes);
// The same for a whole log record, whose line breaks and controls are its writer's own: only
// the bytes that are no part of a UTF-8 character are escaped. Valid UTF-8 comes back unchanged.
std::string printable_lines(std::string_view bytes);

// True when every byte is below 0x80: such bytes read the same in both built-in encodings, so a
// reader may skip the decoding copy.
bool is_ascii(std::string_view bytes) noexcept;

}  // namespace krolib
