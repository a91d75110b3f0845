#include "krolib/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#ifndef _WIN32
#include <iconv.h>
#include <locale.h>
#include <wctype.h>
#endif

namespace {

using krolib::decode;
using krolib::DecodeError;
using krolib::encode;
using krolib::EncodeError;

const std::string czech_utf8 = "Příliš žluťoučký kůň úpěl ďábelské ódy PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ";
// The same sentence in Windows-1250 (literals split where a letter follows a hex escape).
const std::string czech_cp1250 =
    "P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2 \xfap\xecl \xef\xe1"
    "belsk\xe9 \xf3"
    "dy P\xd8\xcdLI\x8a \x8eLU\x8dOU\xc8K\xdd K\xd9\xd2";

TEST(Codec, CzechTextDecodesFromAndEncodesToWindows1250) {
  EXPECT_EQ(decode(czech_cp1250, "cp1250"), czech_utf8);
  EXPECT_EQ(encode(czech_utf8, "cp1250"), czech_cp1250);
}

TEST(Codec, EncodingNamesAreAcceptedInAnyCase) {
  for (const char* name : {"cp1250", "CP1250", "windows-1250", "Windows-1250", "WINDOWS_1250"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(krolib::is_builtin_encoding(name));
    EXPECT_EQ(decode(czech_cp1250, name), czech_utf8);
  }
  for (const char* name : {"utf-8", "UTF-8", "utf8", "Utf8", "utf_8"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(krolib::is_builtin_encoding(name));
    EXPECT_EQ(decode(czech_utf8, name), czech_utf8);
    EXPECT_EQ(encode(czech_utf8, name), czech_utf8);
  }
  EXPECT_FALSE(krolib::is_builtin_encoding("latin-1"));
}

TEST(Codec, EveryDefinedWindows1250ByteRoundTrips) {
  for (int b = 0x00; b <= 0xFF; ++b) {
    if (b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98) continue;
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(encode(decode(byte, "cp1250"), "cp1250"), byte);
  }
}

#ifndef _WIN32
// The platform's own table as an independent witness of ours, byte by byte.
std::string iconv_cp1250_to_utf8(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "CP1250");
  if (cd == reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1))) return "<no iconv CP1250>";
  std::string out(16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) return "<undefined>";
  out.resize(out.size() - dst_left);
  return out;
}

TEST(Codec, Windows1250TableAgreesWithThePlatformsIconv) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    SCOPED_TRACE(b);
    const std::string byte(1, static_cast<char>(b));
    std::string ours;
    try {
      ours = decode(byte, "cp1250");
    } catch (const DecodeError&) {
      ours = "<undefined>";
    }
    EXPECT_EQ(ours, iconv_cp1250_to_utf8(byte));
  }
}

TEST(Codec, OtherEncodingsGoThroughIconv) {
  EXPECT_EQ(decode("\xf8\xed\xb9", "ISO-8859-2"), "říš");
  EXPECT_EQ(encode("říš", "ISO-8859-2"), "\xf8\xed\xb9");
  EXPECT_THROW(encode("€", "ISO-8859-2"), EncodeError);
}
#endif

TEST(Codec, UnknownEncodingIsALookupError) {
  EXPECT_THROW(decode("x", "no-such-encoding"), krolib::UnknownEncodingError);
  EXPECT_THROW(encode("x", "no-such-encoding"), krolib::LookupError);
}

struct BadBytes {
  const char* name;
  std::string bytes;
  const char* encoding;
  std::size_t position;
};

TEST(Codec, UndecodableBytesRaiseAValueErrorNamingThePosition) {
  const BadBytes cases[] = {
      {"cp1250 0x81", "ab\x81", "cp1250", 2},
      {"cp1250 0x83", "\x83", "cp1250", 0},
      {"cp1250 0x88", "x\xe8\x88", "cp1250", 2},
      {"cp1250 0x90", "\x90", "cp1250", 0},
      {"cp1250 0x98", "\x98", "cp1250", 0},
      {"utf-8 lone continuation", "ok\x80", "utf-8", 2},
      {"utf-8 truncated", "abc\xc5", "utf-8", 3},
      {"utf-8 overlong slash", "\xc0\xaf", "utf-8", 0},
      {"utf-8 surrogate", "a\xed\xa0\x80", "utf-8", 1},
      {"utf-8 past U+10FFFF", "\xf4\x90\x80\x80", "utf-8", 0},
      {"utf-8 0xff", "\xc5\x99\xff", "utf-8", 2},
      {"cp1250 text read as utf-8", czech_cp1250, "utf-8", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode(c.bytes, c.encoding);
      ADD_FAILURE() << "decoded";
    } catch (const krolib::ValueError& e) {
      const auto* de = dynamic_cast<const DecodeError*>(&e);
      ASSERT_NE(de, nullptr);
      EXPECT_EQ(de->position(), c.position);
      EXPECT_NE(std::string(e.what()).find("position " + std::to_string(c.position)), std::string::npos)
          << e.what();
    }
  }
}

TEST(Codec, CharactersTheEncodingLacksRaiseAnEncodeErrorNamingThePosition) {
  try {
    encode("ab\xe4\xb8\xad", "cp1250");  // "ab" and a CJK character
    ADD_FAILURE() << "encoded";
  } catch (const EncodeError& e) {
    EXPECT_EQ(e.position(), 2u);
    EXPECT_NE(std::string(e.what()).find("U+4E2D"), std::string::npos) << e.what();
  }
  // Input that is not UTF-8 at all is refused by both built-in encoders.
  EXPECT_THROW(encode("a\xff", "cp1250"), EncodeError);
  EXPECT_THROW(encode("a\xff", "utf-8"), EncodeError);
  EXPECT_THROW(encode("\x81", "cp1250"), krolib::ValueError);
}

TEST(Codec, AsciiAndEmptyInputPassThrough) {
  const std::string ascii = "[General]\r\nStatus=2\n";
  for (const char* name : {"cp1250", "utf-8"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decode(ascii, name), ascii);
    EXPECT_EQ(encode(ascii, name), ascii);
    EXPECT_EQ(decode("", name), "");
  }
}

TEST(Utf8WithoutCutEnd, DropsOnlyASequenceCutOffAtTheEnd) {
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"whole two-byte character", "a\xc3\xa9", "a\xc3\xa9"},
      {"half a two-byte character", "a\xc3", "a"},
      {"two thirds of the ellipsis", "ab\xe2\x80", "ab"},
      {"a third of the ellipsis", "ab\xe2", "ab"},
      {"whole ellipsis", "ab\xe2\x80\xa6", "ab\xe2\x80\xa6"},
      {"three quarters of an emoji", "\xf0\x9f\x98", ""},
      {"whole emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a byte that starts nothing stays for the decoder", "a\xff", "a\xff"},
      {"a broken sequence before the end stays", "\xc3" "a\xc3", "\xc3" "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(krolib::utf8_without_cut_end(row.bytes), row.expected);
  }
}

TEST(Printable, EscapesBytesOfNoCharacterAndControlsAndKeepsTextWhole) {
  const struct {
    const char* name;
    std::string bytes;
    std::string printable;
    std::string printable_lines;
  } rows[] = {
      {"ascii", "a.ini", "a.ini", "a.ini"},
      {"utf-8 letters and a tab", "kůň\t.ini", "kůň\t.ini", "kůň\t.ini"},
      {"windows-1250 bytes on their own", "k\xf9\xf2.ini", "k\\xf9\\xf2.ini", "k\\xf9\\xf2.ini"},
      {"a cut sequence", "ab\xe2\x80", "ab\\xe2\\x80", "ab\\xe2\\x80"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
      {"a NUL", std::string("a\0b", 3), "a\\0b", std::string("a\0b", 3)},
      {"line breaks and ESC", "a\r\nb\x1b[31m\x7f", "a\\x0d\\x0ab\\x1b[31m\\x7f", "a\r\nb\x1b[31m\x7f"},
      {"both in one", "a\n\xff", "a\\x0a\\xff", "a\n\\xff"},
      {"a backslash stays", "C:\\kro7", "C:\\kro7", "C:\\kro7"},
      {"empty", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(krolib::printable(row.bytes), row.printable);
    EXPECT_EQ(krolib::printable_lines(row.bytes), row.printable_lines);
    EXPECT_TRUE(krolib::is_utf8(krolib::printable(row.bytes)));
    EXPECT_TRUE(krolib::is_utf8(krolib::printable_lines(row.bytes)));
  }
}

// The Windows-1250 rows of a Windows system are the paths test's, under Wine.
TEST(Utf8FromNarrow, TakesUtf8AsItIsThenTheCodePageAndElseNothing) {
  const std::string cp1250_kun = "k\xf9\xf2.ini";  // "kůň.ini" in Windows-1250
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  } rows[] = {
      {"ascii", "a.ini", "a.ini"},
      {"utf-8", "kůň.ini", "kůň.ini"},
      {"windows-1250 on a utf-8 system", cp1250_kun, std::nullopt},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(krolib::utf8_from_narrow(row.bytes), row.text);
  }
}

TEST(JsonText, UtfEightStaysTheWindowsCodePageIsDecodedAndAnyOtherByteBecomesAQuestionMark) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"ASCII", "a.ini", "a.ini"},
      {"UTF-8", "k\xc5\xaf\xc5\x88.ini", "k\xc5\xaf\xc5\x88.ini"},
      {"Windows-1250", "k\xf9\xf2.ini", "k\xc5\xaf\xc5\x88.ini"},
      {"no byte of Windows-1250", "\x81.ini", "?.ini"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(krolib::json_text(row.in), row.out);
  }
}

TEST(ToLower, LowersAsciiAndLatinCapitalsAndKeepsEverythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Foo.INI ; Remark", "  foo.ini ; remark"},
      {"ČERPADLA.Ini", "čerpadla.ini"},
      {czech_utf8, "příliš žluťoučký kůň úpěl ďábelské ódy příliš žluťoučký kůň"},
      {"ÀÞ×ßĹĽŇŸŹŽ", "àþ×ßĺľňÿźž"},
      {"İ ı ĸ ŉ ſ", "İ ı ĸ ŉ ſ"},  // no pair of the same length, or already small
      {"ΣЖ€", "ΣЖ€"},               // beyond the Latin letters
      {"A\xc8\xff\xc3" "B", "a\xc8\xff\xc3" "b"},  // bytes that are not UTF-8 stay
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(krolib::to_lower(in), out) << in;
}

#ifndef _WIN32
// Every capital of the range agrees with the C library's Unicode case mapping.
TEST(ToLower, AgreesWithTheCLibraryOverTheLatinLetters) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale";
  auto to_utf8 = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  for (char32_t cp = 1; cp <= 0x17E; ++cp) {
    if (cp == 0x130) continue;
    const auto small = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    EXPECT_EQ(krolib::to_lower(to_utf8(cp)), to_utf8(small)) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
  freelocale(utf8);
}
#endif

}  // namespace
