#include "krolib/configparser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "support/testing.h"

namespace {

using kro_testing::TempDir;
using krolib::KroConfigParser;
using Items = std::vector<KroConfigParser::Item>;

KroConfigParser parse(std::string_view text) { return KroConfigParser::from_bytes(text); }

// "Status=2" (Windows-1250 bytes) => a parser read from a real file in a fresh directory.
KroConfigParser load(const TempDir& dir, const std::string& bytes, const std::string& encoding = "cp1250") {
  const auto fn = dir / "settings.ini";
  kro_testing::write_file(fn, bytes);
  return KroConfigParser(fn.string(), encoding);
}

std::string written(const KroConfigParser& ini, bool spaces = false) {
  std::ostringstream out;
  ini.write(out, spaces);
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(KroConfigParser, FileThatCannotBeOpenedGivesAnEmptyParser) {
  TempDir dir;
  for (const std::string& fn : {(dir / "missing.ini").string(), dir.str(), std::string()}) {
    SCOPED_TRACE(fn);
    const KroConfigParser ini(fn);
    EXPECT_TRUE(ini.sections().empty());
    EXPECT_FALSE(ini.has_section("General"));
    EXPECT_EQ(ini.getint("General", "Status", std::nullopt), std::nullopt);
    try {
      ini.get("General", "CommandLine");
      ADD_FAILURE() << "no error";
    } catch (const krolib::NoSectionError& e) {
      EXPECT_EQ(e.section(), "General");
      EXPECT_NE(std::string(e.what()).find("General"), std::string::npos);
    }
  }
  EXPECT_TRUE(KroConfigParser().sections().empty());
}

struct DialectCase {
  const char* name;
  std::string text;
  const char* section;
  const char* option;
  const char* value;
};

TEST(KroConfigParser, ReadsTheDialectLineByLine) {
  const DialectCase cases[] = {
      {"blanks around key, = and value", "[General]\n  Status  =  2  \n", "General", "Status", "2"},
      {"colon delimiter", "[General]\nStatus : 2\n", "General", "Status", "2"},
      {"comment is a whole line only", "[General]\nStatus=2 ; ok\n", "General", "Status", "2 ; ok"},
      {"hash inside a value", "[General]\nColor=#ff0000\n", "General", "Color", "#ff0000"},
      {"backslashes kept", "[General]\nDirectory=C:\\kro7\\x\n", "General", "Directory", "C:\\kro7\\x"},
      {"percent kept", "[General]\nFmt=%(name)s 50%\n", "General", "Fmt", "%(name)s 50%"},
      {"empty value is present", "[General]\nEmpty=\n", "General", "Empty", ""},
      {"first = splits", "[General]\nUrl=http://h:1/?a=b\n", "General", "Url", "http://h:1/?a=b"},
      {"first : splits", "[General]\nTime:06:05=x\n", "General", "Time", "06:05=x"},
      {"inner blanks of a key", "[General]\nCommand Line = a b\n", "General", "Command Line", "a b"},
      {"section name with inner blanks", "[My Section]\nK=v\n", "My Section", "K", "v"},
      {"section name up to the last ]", "[a]b]\nK=v\n", "a]b", "K", "v"},
      {"text after the header is ignored", "[General] x\nK=v\n", "General", "K", "v"},
      {"indented header", "  [General]\n  K=v\n", "General", "K", "v"},
      {"comments and blank lines", "# c\n; c\n\n[General]\n  # c\n\t; c\n \nK=v\n", "General", "K", "v"},
      {"CR LF line ends", "[General]\r\nK=v\r\nL=w\r\n", "General", "L", "w"},
      {"lone CR line ends", "[General]\rK=v\rL=w\r", "General", "L", "w"},
      {"no final line end", "[General]\nK=v", "General", "K", "v"},
      {"continuation line", "[General]\nKey=1\n  More=2\n", "General", "Key", "1\nMore=2"},
      {"continuation by a tab", "[General]\nKey=1\n\tMore\n", "General", "Key", "1\nMore"},
      {"continuation of an empty value", "[General]\nKey=\n  a\n", "General", "Key", "\na"},
      {"deeper than an indented entry", "[General]\n  Key=1\n    b\n  Next=2\n", "General", "Key", "1\nb"},
      {"blank lines inside a value kept, trailing dropped", "[General]\nKey=a\n\n  b\n\n\nNext=1\n",
       "General", "Key", "a\n\nb"},
      {"comment inside a value skipped", "[General]\nKey=a\n# c\n  b\n", "General", "Key", "a\nb"},
      {"continuation lines are stripped", "[General]\nKey=a\n   b   \n", "General", "Key", "a\nb"},
      {"CR LF continuation", "[General]\r\nKey=a\r\n  b\r\n", "General", "Key", "a\nb"},
      {"DEFAULT section", "[DEFAULT]\nK=d\n[General]\n", "DEFAULT", "K", "d"},
      {"Czech letters", "[Sekce]\nN\xe1zev=\x9elu\x9dou\xe8k\xfd\n", "Sekce", "Název", "žluťoučký"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ini = parse(c.text);
    EXPECT_EQ(ini.get(c.section, c.option, std::nullopt), std::optional<std::string>(c.value));
  }
}

TEST(KroConfigParser, IndentedLineAfterAnEntryIsNoKeyOfItsOwn) {
  const auto ini = parse("[General]\nKey=1\n  More=2\n");
  EXPECT_FALSE(ini.has_option("General", "More"));
  EXPECT_EQ(ini.items("General"), (Items{{"Key", "1\nMore=2"}}));
}

TEST(KroConfigParser, LineOfTellsWhereASectionOrKeyWasRead) {
  auto ini = parse("; note\r\n[DEFAULT]\nShared=1\n\n[General]\nKey=1\n  more\nOther : 2\n");
  EXPECT_EQ(ini.line_of("General"), 5u);
  EXPECT_EQ(ini.line_of("General", "Key"), 6u);
  EXPECT_EQ(ini.line_of("General", "Other"), 8u);
  EXPECT_EQ(ini.line_of("General", "Shared"), 3u);
  EXPECT_EQ(ini.line_of("DEFAULT"), 2u);
  EXPECT_EQ(ini.line_of("General", "Missing"), 0u);
  EXPECT_EQ(ini.line_of("Missing"), 0u);
  EXPECT_EQ(ini.line_of("Missing", "Key"), 0u);
  ini.set("General", "Key", 5);
  ini.set("General", "New", 5);
  EXPECT_EQ(ini.line_of("General", "Key"), 0u);
  EXPECT_EQ(ini.line_of("General", "New"), 0u);
}

TEST(KroConfigParser, SectionsAndKeysAreCaseSensitive) {
  const auto ini = parse("[General]\nstatus=2\n[general]\nStatus=4\n");
  EXPECT_FALSE(ini.has_option("General", "Status"));
  EXPECT_EQ(ini.getint("General", "Status", std::nullopt), std::nullopt);
  EXPECT_THROW(ini.getint("General", "Status"), krolib::NoOptionError);
  EXPECT_EQ(ini.getint("General", "status"), 2);
  EXPECT_EQ(ini.getint("general", "Status"), 4);
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"General", "general"}));
}

// ---------------------------------------------------------------------------------------------
// Errors of the reading

TEST(KroConfigParser, EntryBeforeTheFirstSectionHeaderFailsToLoad) {
  TempDir dir;
  try {
    load(dir, "# status\nStatus=2\n[General]\n");
    ADD_FAILURE() << "loaded";
  } catch (const krolib::MissingSectionHeaderError& e) {
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.text(), "Status=2");
    EXPECT_NE(std::string(e.what()).find("settings.ini"), std::string::npos) << e.what();
  }
  EXPECT_THROW(parse("garbage\n[General]\n"), krolib::ParsingError);
}

TEST(KroConfigParser, SectionHeaderTwiceInOneFileFailsToLoad) {
  for (const char* text : {"[General]\nA=1\n[Other]\n[General]\nB=2\n", "[DEFAULT]\nA=1\n[DEFAULT]\nB=2\n"}) {
    SCOPED_TRACE(text);
    try {
      parse(text);
      ADD_FAILURE() << "loaded";
    } catch (const krolib::DuplicateSectionError& e) {
      EXPECT_TRUE(e.section() == "General" || e.section() == "DEFAULT");
      EXPECT_GT(e.line(), 2u);
    }
  }
}

TEST(KroConfigParser, DuplicateKeyInOneSectionFailsToLoad) {
  TempDir dir;
  try {
    load(dir, "[General]\nStatus=2\nPid=1\nStatus = 4\n");
    ADD_FAILURE() << "loaded";
  } catch (const krolib::DuplicateOptionError& e) {
    EXPECT_EQ(e.section(), "General");
    EXPECT_EQ(e.option(), "Status");
    EXPECT_EQ(e.line(), 4u);
  }
  // The same key in two sections, and keys differing in case, are fine.
  EXPECT_NO_THROW(parse("[A]\nK=1\n[B]\nK=2\n[C]\nK=1\nk=2\n"));
}

TEST(KroConfigParser, AllBadLinesOfAFileAreReportedTogether) {
  const std::string text = "[General]\nStatus=2\nno delimiter here\n=no key\n[]\nOk=1\n  [x\n";
  try {
    parse(text);
    ADD_FAILURE() << "loaded";
  } catch (const krolib::ParsingError& e) {
    ASSERT_EQ(e.lines().size(), 3u) << e.what();
    EXPECT_EQ(e.lines()[0].line, 3u);
    EXPECT_EQ(e.lines()[0].text, "no delimiter here");
    EXPECT_EQ(e.lines()[1].line, 4u);
    EXPECT_EQ(e.lines()[2].line, 5u);
    const std::string what = e.what();
    EXPECT_NE(what.find("[line 3]"), std::string::npos) << what;
    EXPECT_NE(what.find("[line 5]"), std::string::npos) << what;
    // "  [x" after "Ok=1" is a continuation of Ok, not a bad line.
  }
}

TEST(KroConfigParser, UndecodableBytesFailToLoadNamingLineAndPosition) {
  TempDir dir;
  try {
    load(dir, "[General]\r\nStatus=2\r\nName=a\x81\r\n");
    ADD_FAILURE() << "loaded";
  } catch (const krolib::DecodeError& e) {
    EXPECT_EQ(e.position(), 27u);
    const std::string what = e.what();
    EXPECT_NE(what.find("line 3"), std::string::npos) << what;
    EXPECT_NE(what.find("position 27"), std::string::npos) << what;
    EXPECT_NE(what.find("settings.ini"), std::string::npos) << what;
  }
  // Windows-1250 letters are no UTF-8, and an unknown encoding fails when there is a file.
  EXPECT_THROW(load(dir, "[S]\nK=\x9elu\x9dou\xe8k\xfd\n", "utf-8"), krolib::ValueError);
  EXPECT_THROW(load(dir, "[S]\n", "no-such-encoding"), krolib::UnknownEncodingError);
  EXPECT_NO_THROW(KroConfigParser((dir / "missing.ini").string(), "no-such-encoding"));
}

TEST(KroConfigParser, ErrorsAtOneLineGiveTheirLineAndTheirReasonWithoutWhere) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Row {
    const char* name;
    std::string text;
    std::size_t line;
    std::string reason;
  };
  const Row rows[] = {
      {"entry before the first header", "; x\nName=x\n[General]\n", 2, "no section header before: 'Name=x'"},
      {"section twice", "[A]\r\n[B]\r\n[A]\r\n", 3, "section 'A' already exists"},
      {"key twice", "[General]\nK=1\rK=2\n", 3, "option 'K' in section 'General' already exists"},
      {"undecodable byte", "[General]\r\nStatus=2\r\nName=a\x81\r\n", 3,
       "cannot decode byte 0x81 at position 27 as cp1250"},
      // The line counts in the file's text: the mark before it is no line's.
      {"undecodable byte after a byte-order mark", bom + "[G]\n\xff", 2, "cannot decode byte 0xff at position 4 as utf-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      KroConfigParser::from_bytes(row.text, "cp1250", "a.ini");
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& error) {
      const auto* e = dynamic_cast<const krolib::LineError*>(&error);
      ASSERT_NE(e, nullptr) << error.what();
      EXPECT_EQ(e->source(), "a.ini");
      EXPECT_EQ(e->line(), row.line);
      EXPECT_EQ(e->reason(), row.reason);
      EXPECT_EQ(error.what(), "a.ini: line " + std::to_string(row.line) + ": " + row.reason);
    }
  }
  // Wrong use lies in no file: the reason is the whole message.
  KroConfigParser ini;
  try {
    ini.add_section("DEFAULT");
    ADD_FAILURE() << "added";
  } catch (const krolib::DuplicateSectionError& e) {
    EXPECT_EQ(e.line(), 0u);
    EXPECT_EQ(std::string(e.what()), "section 'DEFAULT' already exists");
    EXPECT_EQ(e.reason(), e.what());
  }
}

TEST(KroConfigParser, FileThatStartsWithAByteOrderMarkIsReadAsUtf8WhateverTheDialect) {
  TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  // As Notepad's "UTF-8 with BOM" saves a definition file, and a status file.
  const KroConfigParser definition = load(dir, bom + "[General]\r\nDirectory=C:/kro7/míchačka žlutá\r\n");
  EXPECT_EQ(definition.get("General", "Directory"), "C:/kro7/míchačka žlutá");
  EXPECT_EQ(load(dir, bom + "[General]\nStatus=2\n").getint("General", "Status"), 2);
  EXPECT_EQ(KroConfigParser::from_bytes(bom + "; note\n[General]\nStatus=4\n").getint("General", "Status"), 4);
  // After the mark the file must be UTF-8: Windows-1250 bytes are an error there, as in a UTF-8 dialect.
  EXPECT_THROW(load(dir, bom + "[General]\nName=\x9elu\x9dou\xe8k\xfd\n"), krolib::DecodeError);
  // The mark only counts at the very start: elsewhere it is a character of the text.
  EXPECT_FALSE(load(dir, "[General]\n" + bom + "Status=2\n", "utf-8").has_option("General", "Status"));
}

// ---------------------------------------------------------------------------------------------
// Lookups

TEST(KroConfigParser, MissingSectionAndKeyErrorsNameThem) {
  const auto ini = parse("[DEFAULT]\nShared=1\n[General]\nStatus=2\n");
  try {
    ini.get("General", "CommandLine");
    ADD_FAILURE() << "no error";
  } catch (const krolib::NoOptionError& e) {
    EXPECT_EQ(e.option(), "CommandLine");
    EXPECT_EQ(e.section(), "General");
    EXPECT_NE(std::string(e.what()).find("CommandLine"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("General"), std::string::npos);
  }
  // A missing section is reported as such even when DEFAULT holds the key.
  EXPECT_THROW(ini.get("Other", "Shared"), krolib::NoSectionError);
  EXPECT_THROW(ini.getint("Other", "Shared"), krolib::NoSectionError);
  EXPECT_THROW(ini.getfloat("Other", "Shared"), krolib::LookupError);
  EXPECT_EQ(ini.getint("Other", "Shared", 7), 7);
}

TEST(KroConfigParser, LookupsWithAFallbackGiveItForMissingSectionKeyAndBadValue) {
  const auto ini = parse("[General]\nStatus=2.0\nName=x\n");
  // A fallback that is itself absent gives absent.
  EXPECT_EQ(ini.get("Missing", "Name", std::nullopt), std::nullopt);
  EXPECT_EQ(ini.get("General", "Missing", std::nullopt), std::nullopt);
  EXPECT_EQ(ini.getint("General", "Status", std::nullopt), std::nullopt);
  EXPECT_EQ(ini.getfloat("General", "Name", std::nullopt), std::nullopt);
  // A fallback with a value gives that value.
  EXPECT_EQ(ini.get("Missing", "Name", "fb"), "fb");
  EXPECT_EQ(ini.getint("General", "Status", 5), 5);
  EXPECT_EQ(ini.getint("General", "Missing", -1), -1);
  EXPECT_EQ(ini.getfloat("Missing", "Status", 1.5), 1.5);
  EXPECT_EQ(ini.getfloat("General", "Status", 9.0), 2.0);
  // A present value wins over the fallback, also an empty one.
  EXPECT_EQ(ini.get("General", "Name", "fb"), "x");
  EXPECT_EQ(parse("[S]\nK=\n").get("S", "K", "fb"), "");
}

TEST(KroConfigParser, StatusOfTwoPointZeroIsNoWholeNumber) {
  const auto ini = parse("[General]\nStatus=2.0\n");
  EXPECT_EQ(ini.getint("General", "Status", 4), 4);
  try {
    ini.getint("General", "Status");
    ADD_FAILURE() << "no error";
  } catch (const krolib::ConversionError& e) {
    EXPECT_EQ(e.value(), "2.0");
    EXPECT_NE(std::string(e.what()).find("'2.0'"), std::string::npos) << e.what();
  }
}

TEST(KroConfigParser, WholeNumbersAreDecimalDigitsWithAnOptionalSign) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"30", 30},
      {"+30", 30},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"30.0", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"1_000", std::nullopt},
      {"1 000", std::nullopt},
      {"+-5", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"2\nx", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto ini = parse("[S]\n");
    ini.set("S", "K", text);
    EXPECT_EQ(ini.getint("S", "K", std::nullopt), expected);
    if (expected) {
      EXPECT_EQ(ini.getint("S", "K"), *expected);
    } else {
      EXPECT_THROW(ini.getint("S", "K"), krolib::ConversionError);
    }
  }
}

TEST(KroConfigParser, FloatsTakeSignDigitsPointAndExponentButNoDecimalComma) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1.5", 1.5},          {"-2", -2.0},           {"+2.5", 2.5},           {".5", 0.5},
      {"5.", 5.0},           {"1e3", 1000.0},        {"1E-3", 0.001},         {"-1.5e+2", -150.0},
      {"0.1", 0.1},          {"inf", inf},           {"-Infinity", -inf},     {"1e400", inf},
      {"-1e400", -inf},      {"1e-400", 0.0},        {"1,5", std::nullopt},   {"", std::nullopt},
      {"abc", std::nullopt}, {"0x10", std::nullopt}, {"1e", std::nullopt},    {"e3", std::nullopt},
      {".", std::nullopt},   {"1_0", std::nullopt},  {"1.5.2", std::nullopt}, {"infx", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto ini = parse("[S]\n");
    ini.set("S", "K", text);
    EXPECT_EQ(ini.getfloat("S", "K", std::nullopt), expected);
    if (!expected) {
      EXPECT_THROW(ini.getfloat("S", "K"), krolib::ConversionError);
    }
  }
  auto ini = parse("[S]\nK=nan\n");
  EXPECT_TRUE(std::isnan(ini.getfloat("S", "K")));
}

// ---------------------------------------------------------------------------------------------
// DEFAULT

TEST(KroConfigParser, DefaultEntriesAreSeenFromEverySection) {
  const auto ini = parse("[DEFAULT]\nTimeout=30\nUser=op\n[General]\nName=mixer\nUser=admin\n[Other]\n");
  EXPECT_TRUE(ini.has_section("DEFAULT"));
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"General", "Other"}));
  EXPECT_EQ(ini.getint("General", "Timeout"), 30);
  EXPECT_EQ(ini.get("General", "User"), "admin");
  EXPECT_EQ(ini.get("Other", "User"), "op");
  EXPECT_EQ(ini.get("DEFAULT", "User"), "op");
  EXPECT_TRUE(ini.has_option("Other", "Timeout"));
  EXPECT_FALSE(ini.has_option("Missing", "Timeout"));
  EXPECT_FALSE(ini.has_option("DEFAULT", "Name"));
  EXPECT_EQ(ini.items("General"), (Items{{"Timeout", "30"}, {"User", "admin"}, {"Name", "mixer"}}));
  EXPECT_EQ(ini.items("Other"), (Items{{"Timeout", "30"}, {"User", "op"}}));
  EXPECT_EQ(ini.items("DEFAULT"), (Items{{"Timeout", "30"}, {"User", "op"}}));
  EXPECT_THROW(ini.items("Missing"), krolib::NoSectionError);
}

TEST(KroConfigParser, DefaultCannotBeAddedAndTakesEntriesBySet) {
  auto ini = parse("[General]\n");
  EXPECT_THROW(ini.add_section("DEFAULT"), krolib::DuplicateSectionError);
  ini.set("DEFAULT", "A", 1);
  ini.set("", "B", 2);
  EXPECT_EQ(ini.items("DEFAULT"), (Items{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(ini.get("General", "B"), "2");
  EXPECT_EQ(written(ini), "[DEFAULT]\nA=1\nB=2\n\n[General]\n\n");
}

// ---------------------------------------------------------------------------------------------
// Changing a parser

TEST(KroConfigParser, SetStoresTheFixedTextOfEachValue) {
  const std::pair<krolib::Value, const char*> cases[] = {
      {true, "1"},
      {false, "0"},
      {krolib::Value(), ""},
      {2, "2"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {123456789.0, "123456789.0"},
      {-0.5, "-0.5"},
      {"text", "text"},
      {std::string("Příliš žluťoučký kůň"), "Příliš žluťoučký kůň"},
      {"", ""},
  };
  auto ini = parse("[General]\n");
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    ini.set("General", "Key", value);
    EXPECT_EQ(ini.get("General", "Key"), text);
  }
  ini.set("General", "NoValue");
  EXPECT_EQ(ini.get("General", "NoValue"), "");
}

TEST(KroConfigParser, SetOnAnEmptySectionWritesExactlyItsLines) {
  auto ini = parse("[General]\n");
  ini.set("General", "Flag", true);
  ini.set("General", "Empty");
  EXPECT_EQ(written(ini), "[General]\nFlag=1\nEmpty=\n\n");
  EXPECT_EQ(written(ini, true), "[General]\nFlag = 1\nEmpty = \n\n");
}

TEST(KroConfigParser, SetKeepsThePlaceOfAPresentKeyAndAppendsANewOne) {
  auto ini = parse("[General]\nA=1\nB=2\nC=3\n");
  ini.set("General", "B", 20);
  ini.set("General", "D", 4);
  ini.set("General", "b", 5);
  EXPECT_EQ(ini.items("General"), (Items{{"A", "1"}, {"B", "20"}, {"C", "3"}, {"D", "4"}, {"b", "5"}}));
}

TEST(KroConfigParser, AddSectionAppendsAndRefusesAPresentName) {
  auto ini = parse("[General]\n");
  ini.add_section("Export");
  EXPECT_TRUE(ini.has_section("Export"));
  EXPECT_EQ(ini.items("Export"), Items{});
  EXPECT_THROW(ini.add_section("Export"), krolib::DuplicateSectionError);
  EXPECT_THROW(ini.add_section("General"), krolib::DuplicateSectionError);
  ini.add_section("general");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"General", "Export", "general"}));
  EXPECT_THROW(ini.set("Missing", "K", 1), krolib::NoSectionError);
  EXPECT_FALSE(ini.has_section("Missing"));
}

TEST(KroConfigParser, TextsThatWouldNotReadBackAsWrittenAreRefused) {
  const std::pair<const char*, krolib::Value> keys[] = {
      {"", 1},
      {"a=b", 1},
      {"a:b", 1},
      {" a", 1},
      {"a ", 1},
      {"#a", 1},
      {";a", 1},
      {"a\nb", 1},
      {"[x]", 1},
      {"[x", "y]"},
      {"K", "a\rb"},
      {"K", "a\n  # b"},
      {"K", "a\n;b"},
      {"K", krolib::List{1}},
      {"K", krolib::Map{{"a", 1}}},
  };
  auto ini = parse("[General]\nK=old\n");
  for (const auto& [key, value] : keys) {
    SCOPED_TRACE(key);
    EXPECT_THROW(ini.set("General", key, value), krolib::ValueError);
  }
  EXPECT_EQ(ini.items("General"), (Items{{"K", "old"}}));
  for (const char* name : {"", "a\nb", "a\rb"}) EXPECT_THROW(ini.add_section(name), krolib::ValueError);
  // What a file can hold is accepted: a key starting with "[" but no header, "#" inside a value.
  ini.set("General", "[x", "y");
  ini.set("General", "K", "a\nb # c\n\nd");
  EXPECT_EQ(parse(written(ini)).items("General"), (Items{{"K", "a\nb # c\n\nd"}, {"[x", "y"}}));
}

TEST(KroConfigParser, SetTakesExactlyTheValuesThatReadBackAsWritten) {
  // Each value as the writer would put it in a file (continuation lines after a tab), read back:
  // set() must take it exactly when the text read back is the value.
  const char* values[] = {
      "", "a", "a b", "a\nb", "\nb", "a\n\nb", "a\n\n\nb", "a\tb", "a\x1c" "b", "#a", "a=b:c", "[x]",
      " ", "\t", " a", "a ", "a\t", "a\x1f", "\x1c" "a", "\n", "a\n", "a\n\n", "\n\n", "a\n  b", "a\nb ",
      "a\n\tb", "a\n \nb", "a\n\x0b", "a\rb", "a\r\nb", "a\n#b", "a\n;b", "a\n\n#b",
  };
  for (const char* value : values) {
    SCOPED_TRACE(testing::PrintToString(std::string(value)));
    std::string file = "[S]\nK=";
    for (const char* c = value; *c; ++c) file += *c == '\n' ? std::string("\n\t") : std::string(1, *c);
    file += "\n";
    std::optional<std::string> read_back;
    try {
      read_back = parse(file).get("S", "K", std::nullopt);
    } catch (const krolib::Error&) {
      // Not INI at all: a carriage return starts a line of its own.
    }
    const bool reads_back = read_back == std::string(value);
    auto ini = parse("[S]\n");
    if (reads_back) {
      ASSERT_NO_THROW(ini.set("S", "K", value));
      EXPECT_EQ(written(ini), file + "\n");
      EXPECT_EQ(parse(written(ini)).get("S", "K"), value);
    } else {
      EXPECT_THROW(ini.set("S", "K", value), krolib::ValueError);
      EXPECT_FALSE(ini.has_option("S", "K"));
    }
  }
  // And the cases the reader takes apart, so that the table above cannot pass vacuously.
  for (const char* refused : {" ", "a\n", "a\n  b", "a\n\n", " a", "a\nb\t"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(refused)));
    EXPECT_THROW(parse("[S]\n").set("S", "K", refused), krolib::ValueError);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(KroConfigParser, ReadAndWrittenAgainLosesCommentsAndKeepsOrderAndSpelling) {
  TempDir dir;
  const std::string original =
      "; program definition\r\n"
      "[General]\r\n"
      "CommandLine : ../bin/mixer.exe -v\r\n"
      "  # status\r\n"
      "StatusFile=../mixer/status.ini\r\n"
      "status=lower\r\n"
      "\r\n"
      "[DEFAULT]\r\n"
      "Timeout = 30\r\n"
      "[Zpr\xe1vy]\r\n"
      "Text=P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\r\n"
      "Multi=one\r\n"
      "\ttwo\r\n"
      "\r\n"
      "    three\r\n";
  const std::string expected =
      "[DEFAULT]\n"
      "Timeout=30\n"
      "\n"
      "[General]\n"
      "CommandLine=../bin/mixer.exe -v\n"
      "StatusFile=../mixer/status.ini\n"
      "status=lower\n"
      "\n"
      "[Zpr\xe1vy]\n"
      "Text=P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n"
      "Multi=one\n"
      "\ttwo\n"
      "\t\n"
      "\tthree\n"
      "\n";
  const auto ini = load(dir, original);
  EXPECT_EQ(ini.get("Zprávy", "Multi"), "one\ntwo\n\nthree");
  EXPECT_EQ(written(ini), expected);

  const auto fn = (dir / "copy.ini").string();
  ini.write_file(fn);
  EXPECT_EQ(kro_testing::read_file(fn), expected);
  const KroConfigParser again(fn);
  EXPECT_EQ(again.sections(), ini.sections());
  for (const auto& section : {"DEFAULT", "General", "Zprávy"}) {
    EXPECT_EQ(again.items(section), ini.items(section));
  }
  EXPECT_EQ(written(again), expected);
}

TEST(KroConfigParser, Windows1250LettersGoOutAsTheirBytes) {
  auto ini = parse("[S]\n");
  ini.set("S", "Název", "Příliš žluťoučký kůň");
  EXPECT_EQ(ini.text(), "[S]\nNázev=Příliš žluťoučký kůň\n\n");
  EXPECT_EQ(written(ini), "[S]\nN\xe1zev=P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n\n");
  // A parser for UTF-8 files writes UTF-8.
  TempDir dir;
  const auto utf8 = load(dir, "[S]\nN\xc3\xa1zev=\xc5\x99\n", "utf-8");
  EXPECT_EQ(utf8.get("S", "Název"), "ř");
  EXPECT_EQ(written(utf8), "[S]\nN\xc3\xa1zev=\xc5\x99\n\n");
}

TEST(KroConfigParser, TextTheEncodingLacksFailsTheWriteAndLosesNothing) {
  TempDir dir;
  const auto fn = (dir / "s.ini").string();
  kro_testing::write_file(fn, "[S]\nK=old\n");
  KroConfigParser ini(fn);
  ini.set("S", "K", "\xe4\xb8\xad");  // a CJK character: no Windows-1250 byte for it
  std::ostringstream out;
  EXPECT_THROW(ini.write(out), krolib::EncodeError);
  EXPECT_EQ(out.str(), "");
  EXPECT_THROW(ini.write_file(fn), krolib::EncodeError);
  EXPECT_EQ(kro_testing::read_file(fn), "[S]\nK=old\n");
}

TEST(KroConfigParser, WriteFileReplacesTheFileWholeOrReportsWhyNot) {
  TempDir dir;
  const auto fn = (dir / "s.ini").string();
  kro_testing::write_file(fn, "[Old]\nK=1\nLong=" + std::string(1000, 'x') + "\n");
  auto ini = parse("[New]\n");
  ini.set("New", "K", 2);
  ini.write_file(fn);
  EXPECT_EQ(kro_testing::read_file(fn), "[New]\nK=2\n\n");
  EXPECT_FALSE(std::filesystem::exists(fn + "_"));
  EXPECT_THROW(ini.write_file((dir / "no" / "such" / "dir.ini").string()), krolib::OsError);
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_THROW(ini.write(broken), krolib::OsError);
}

TEST(KroConfigParser, ManyKeysInOneSectionAreFoundAndDuplicatesCaught) {
  std::string text = "[Signals]\n";
  for (int i = 0; i < 500; ++i) text += "Key" + std::to_string(i) + "=" + std::to_string(i * 2) + "\n";
  auto ini = parse(text);
  for (int i = 0; i < 500; i += 7) EXPECT_EQ(ini.getint("Signals", "Key" + std::to_string(i)), i * 2);
  EXPECT_FALSE(ini.has_option("Signals", "Key500"));
  ini.set("Signals", "Key250", "x");
  ini.set("Signals", "Key500", "y");
  const auto items = ini.items("Signals");
  ASSERT_EQ(items.size(), 501u);
  EXPECT_EQ(items[250], (KroConfigParser::Item{"Key250", "x"}));
  EXPECT_EQ(items[500], (KroConfigParser::Item{"Key500", "y"}));
  EXPECT_THROW(parse(text + "Key321=again\n"), krolib::DuplicateOptionError);
}

}  // namespace
