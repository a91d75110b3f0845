// The private text module: each tool on a table of named rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "text.h"

namespace text = krolib::text;

namespace {

TEST(Text, StripRemovesTheBlanksOfTheGivenTestOnly) {
  struct Row {
    const char* name;
    std::string_view in;
    text::BlankTest is_blank;
    std::string_view stripped, rstripped;
  };
  const Row rows[] = {
      {"spaces and line end", "  Foo.INI \r", text::is_space, "Foo.INI", "  Foo.INI"},
      {"every C blank", " \t\n\v\f\rx\r\f\v\n\t ", text::is_space, "x", " \t\n\v\f\rx"},
      {"inner blanks stay", " a b ", text::is_space, "a b", " a b"},
      {"only blanks", " \t ", text::is_space, "", ""},
      {"empty", "", text::is_space, "", ""},
      {"separator controls are no C blanks", "\x1cx\x1f", text::is_space, "\x1cx\x1f", "\x1cx\x1f"},
      {"separator controls are INI blanks", "\x1c x\x1f", text::is_ini_blank, "x", "\x1c x"},
      {"a no-break space is text", "\xc2\xa0x", text::is_ini_blank, "\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::strip(row.in, row.is_blank), row.stripped);
    EXPECT_EQ(text::rstrip(row.in, row.is_blank), row.rstripped);
  }
}

TEST(Text, IequalsFoldsAsciiLettersOnly) {
  struct Row {
    const char* name;
    std::string_view a, b;
    bool equal;
  };
  const Row rows[] = {
      {"header names", "Keep-Alive", "keep-alive", true},
      {"both capital", "INF", "inf", true},
      {"empty", "", "", true},
      {"other length", "inf", "infinity", false},
      {"other letter", "abc", "abd", false},
      {"non-ASCII bytes compare as they are", "\xc3\x89", "\xc3\xa9", false},
      {"@ is not a capital `", "@", "`", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::iequals(row.a, row.b), row.equal);
  }
}

TEST(Text, ParseUintTakesDecimalDigitsAloneWithin64Bits) {
  struct Row {
    const char* name;
    std::string_view in;
    std::optional<std::uint64_t> out;
  };
  const Row rows[] = {
      {"digits", "7782", 7782},
      {"zero", "0", 0},
      {"leading zeros", "0042", 42},
      {"largest", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"past the largest", "18446744073709551616", std::nullopt},
      {"twenty-one digits", "100000000000000000000", std::nullopt},
      {"empty", "", std::nullopt},
      {"plus", "+30", std::nullopt},
      {"minus", "-1", std::nullopt},
      {"minus zero", "-0", std::nullopt},
      {"point", "2.5", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"grouping", "1_000", std::nullopt},
      {"blank before", " 5", std::nullopt},
      {"blank after", "5 ", std::nullopt},
      {"digit beyond ASCII", "5\xd9\xa3", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::parse_uint(row.in), row.out);
  }
}

TEST(Text, ParseIntTakesSignedDecimalDigitsWithin64Bits) {
  struct Row {
    const char* name;
    std::string_view in;
    std::optional<std::int64_t> out;
  };
  const Row rows[] = {
      {"digits", "30", 30},
      {"plus", "+30", 30},
      {"leading zeros", "-0042", -42},
      {"largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"past the largest", "9223372036854775808", std::nullopt},
      {"past the smallest", "-9223372036854775809", std::nullopt},
      {"empty", "", std::nullopt},
      {"sign only", "+", std::nullopt},
      {"two signs", "+-5", std::nullopt},
      {"point", "2.5", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"grouping", "1_000", std::nullopt},
      {"blank around", " 5", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::parse_int(row.in), row.out);
  }
}

TEST(Text, ParseFloatTakesTheDecimalGrammarAndSaturatesOutOfRange) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    std::string_view in;
    std::optional<double> out;
  };
  const Row rows[] = {
      {"point", "1.5", 1.5},
      {"whole", "-2", -2.0},
      {"leading point", ".5", 0.5},
      {"trailing point", "5.", 5.0},
      {"exponent", "1e3", 1000.0},
      {"signed capital exponent", "+1E-3", 0.001},
      {"inf", "inf", inf},
      {"Infinity", "-Infinity", -inf},
      {"overflow", "1e400", inf},
      {"overflow of many digits", "1000e306", inf},
      {"underflow", "1e-400", 0.0},
      {"underflow after zeros", "0.0001e-399", 0.0},
      {"huge exponent", "1e99999999999999999999", inf},
      {"empty", "", std::nullopt},
      {"point only", ".", std::nullopt},
      {"decimal comma", "1,5", std::nullopt},
      {"exponent only", "e3", std::nullopt},
      {"exponent without digits", "1e", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"grouping", "1_0", std::nullopt},
      {"infinity glued to digits", "1inf", std::nullopt},
      {"blank around", " 1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::parse_float(row.in), row.out);
  }
  const auto nan = text::parse_float("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(Text, Latin1AndUtf8ConvertBothWays) {
  struct Row {
    const char* name;
    std::string_view latin1, utf8;
  };
  const Row rows[] = {
      {"ASCII", "plain", "plain"},
      {"e acute", "caf\xe9", "caf\xc3\xa9"},
      {"highest byte", "\xff", "\xc3\xbf"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::latin1_to_utf8(row.latin1), row.utf8);
    std::string back;
    EXPECT_TRUE(text::append_utf8_as_latin1(back, row.utf8));
    EXPECT_EQ(back, row.latin1);
  }
  std::string out;
  EXPECT_FALSE(text::append_utf8_as_latin1(out, "\xc4\x8d"));  // U+010D is past Latin-1
  EXPECT_FALSE(text::append_utf8_as_latin1(out, "\xe9"));      // not UTF-8
}

TEST(Text, Utf8SequencesAreCheckedStrictly) {
  struct Row {
    const char* name;
    std::string_view in;
    std::size_t length;  // of the sequence at 0; 0 when broken
    char32_t cp;
  };
  const Row rows[] = {
      {"ASCII", "a", 1, U'a'},
      {"two bytes", "\xc4\x8d", 2, U'\u010D'},
      {"three bytes", "\xe2\x82\xac", 3, U'\u20AC'},
      {"four bytes", "\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"overlong", "\xc0\xaf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"truncated", "\xe2\x82", 0, 0},
      {"lone continuation", "\x80", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char32_t cp = 0;
    ASSERT_EQ(text::utf8_sequence(row.in, 0, cp), row.length);
    EXPECT_EQ(text::is_valid_utf8(row.in), row.length == row.in.size());
    if (row.length == 0) continue;
    EXPECT_EQ(cp, row.cp);
    std::string encoded;
    text::append_utf8(encoded, cp);
    EXPECT_EQ(encoded, row.in);
  }
}

TEST(Text, FirstNonAsciiFindsTheFirstHighByteInAnyWord) {
  struct Row {
    const char* name;
    std::string_view in;
    std::size_t at;
  };
  const Row rows[] = {
      {"none", "0123456789abcdef", 16},
      {"in the first word", "ab\x80", 2},
      {"in the tail after two words", "0123456789abcdef\xc3\xa9", 16},
      {"late in a word", "0123456\xff", 7},
      {"empty", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text::first_non_ascii(row.in), row.at);
  }
}

}  // namespace
