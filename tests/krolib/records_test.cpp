// Reading record files: JSON lines (the line rules over fixture files), xz and lzma-alone,
// MessagePack of every kind, and the errors of each form.
#include "krolib/records.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krolib/codec.h"
#include "krolib/error.h"
#include "support/testing.h"

namespace {

using krolib::List;
using krolib::Map;
using krolib::RecordStream;
using krolib::Value;
using kro_testing::read_file;
using kro_testing::TempDir;
using kro_testing::write_file;

const std::string data_dir = std::string(KRO_TEST_DATA_DIR) + "/records/";

// Each record in its written form, pulled until the end or an error; the error text (empty when
// none) goes to `error`.
std::vector<std::string> pull_all(RecordStream ds, std::string* error = nullptr) {
  std::vector<std::string> out;
  try {
    for (Map& r : ds) out.push_back(krolib::to_json(r));
  } catch (const krolib::ValueError& e) {
    if (!error) throw;
    *error = e.what();
  }
  return out;
}

struct LineRuleCase {
  const char* file;
  std::vector<std::string> records;
  const char* error;  // a part of the error message, nullptr when the file reads to its end
};

TEST(ReadJsons, FollowsTheLineRules) {
  const LineRuleCase cases[] = {
      {"text_around.jsonl", {R"({"t": 1, "a": "x"})", R"({"t": 2})"}, nullptr},
      {"skipped_lines.jsonl", {R"({"t": 3})"}, nullptr},
      {"bom.jsonl", {R"({"t": 1})", R"({"t": 2})"}, nullptr},
      {"no_final_line_end.jsonl", {R"({"t": 1})", R"({"t": 2})"}, nullptr},
      {"line_ends.jsonl", {R"({"t": 1})", R"({"t": 2})", R"({"t": 3})", R"({"t": 4})", R"({"t": 5})"}, nullptr},
      {"two_objects.jsonl", {R"({"t": 1})"}, "two_objects.jsonl: line 2: extra data after the object"},
      {"broken_object.jsonl", {R"({"t": 1})"}, "broken_object.jsonl: line 2: "},
      {"invalid_utf8_in_text.jsonl", {R"({"t": 1})"}, "line 2: Invalid encoding"},
      {"invalid_utf8_around.jsonl", {R"({"t": 1})"}, "line 2: invalid UTF-8"},
      {"invalid_utf8_in_skipped_line.jsonl", {R"({"t": 1})"}, "line 2: invalid UTF-8"},
      {"big_whole_number.jsonl", {R"({"t": 1})"}, "line 2: whole number 18446744073709551616 out of 64-bit range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    EXPECT_EQ(pull_all(krolib::read_jsons(data_dir + c.file), &error), c.records);
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, "");
    }
  }
}

TEST(ReadJsons, KeepsNumberKindsTextsAndTheLastOfTwoEqualNames) {
  auto r = krolib::read_jsons(data_dir + "values.jsonl").next();
  ASSERT_TRUE(r);
  EXPECT_EQ(krolib::to_json(*r),
            R"({"i": 7, "neg": -3, "d": 2.5, "e": 1000.0, "z": -0.0, "nz": 0, "nan": NaN, "inf": Infinity, )"
            R"("ninf": -Infinity, "dup": 2, "x": null, )"
            R"("s": "\u0159\u010d\u017e \ud83d\ude00 \u0159 \"q\" \\ /", "l": [1, [2, {}], []], "m": {"k": false}})");
  EXPECT_TRUE(r->at("i").is_int());
  EXPECT_TRUE(r->at("e").is_double());
  EXPECT_TRUE(std::signbit(r->at("z").as_double()));
  EXPECT_TRUE(r->at("nz").is_int());
  EXPECT_TRUE(std::isnan(r->at("nan").as_double()));
  EXPECT_EQ(r->at("s").as_text(), "\u0159\u010d\u017e \U0001F600 \u0159 \"q\" \\ /");
}

TEST(ReadJsons, ReadsNumbersExactly) {
  // Whole numbers and doubles on both sides of the reader's fast paths (18 digits, 2^53, 10^22,
  // eight-digit groups), each compared with std::from_chars of the same text.
  const char* wholes[] = {"0", "-0", "7", "12345678", "123456789012345678", "1234567890123456789",
                          "9223372036854775807", "-9223372036854775808"};
  const char* doubles[] = {"1712345678.125", "645.5513779987124", "0.1", "-0.0", "1E-5", "1e22", "1e23",
                           "123.45678901234567", "12345678901234567890.5", "9007199254740993.0", "0.000000001234",
                           "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "12345678.87654321",
                           "99999999.99999999e-3"};
  std::string text;
  for (const char* n : wholes) text += std::string("{\"n\": ") + n + "}\n";
  for (const char* n : doubles) text += std::string("{\"n\": ") + n + "}\n";
  std::istringstream in(text);
  RecordStream ds = krolib::read_jsons_raw(in);
  for (const char* n : wholes) {
    SCOPED_TRACE(n);
    long long expected = 0;
    std::from_chars(n, n + std::strlen(n), expected);
    auto r = ds.next();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->at("n").is_int());
    EXPECT_EQ(r->at("n").as_int(), expected);
  }
  for (const char* n : doubles) {
    SCOPED_TRACE(n);
    double expected = 0;
    std::from_chars(n, n + std::strlen(n), expected);
    auto r = ds.next();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->at("n").is_double());
    double got = r->at("n").as_double();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " != " << expected;
  }
}

TEST(ReadJsons, RejectsNumbersAndEscapesOutsideTheRecordForm) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {R"({"a": Inf})", "invalid number Inf"},
      {R"({"a": -NaN})", "invalid number -NaN"},
      {R"({"a": 1e400})", "line 1: "},
      {R"({"a": "\udc00"})", "lone surrogate"},
      {R"({"a": "\ud800"})", "surrogate"},
      {R"({"\udc00": 1})", "lone surrogate"},
      {"{\"a\": \"tab\tinside\"}", "line 1: "},
      {"{\"a\": 1\x00}"s, "line 1: "},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    std::istringstream in(text);
    std::string message;
    EXPECT_EQ(pull_all(krolib::read_jsons_raw(in), &message).size(), 0u);
    EXPECT_NE(message.find(error), std::string::npos) << message;
  }
  std::istringstream tiny("{\"a\": 2e-400, \"b\": -5e-324}");
  EXPECT_EQ(pull_all(krolib::read_jsons_raw(tiny)), std::vector<std::string>{R"({"a": 0.0, "b": -5e-324})"});
}

TEST(ReadJsons, RefusesContainersNestedTooDeep) {
  std::istringstream deep("{\"a\": " + std::string(10000, '[') + std::string(10000, ']') + "}");
  std::string error;
  pull_all(krolib::read_jsons_raw(deep), &error);
  EXPECT_NE(error.find("nested deeper than"), std::string::npos) << error;
}

TEST(ReadJsons, MissingFileFailsAtTheFirstPullNotBefore) {
  TempDir dir;
  RecordStream ds = krolib::read_jsons((dir / "missing.jsonl").string());
  EXPECT_FALSE(ds.finished());
  EXPECT_THROW(ds.next(), krolib::OsError);
  EXPECT_TRUE(ds.finished());
  EXPECT_FALSE(ds.next());
}

TEST(ReadJsons, AnErrorFinishesTheStream) {
  RecordStream ds = krolib::read_jsons(data_dir + "broken_object.jsonl");
  EXPECT_TRUE(ds.next());
  EXPECT_THROW(ds.next(), krolib::ValueError);
  EXPECT_FALSE(ds.next());  // the record after the broken line is not reached
}

// Readers fill each record into the storage of the one before; whatever the old record held, the
// new one must hold exactly its own members.
const std::vector<std::string> changing_records = {
    R"({"a": 1, "b": [1, 2, "a text longer than any short-string buffer"], "c": "another long text, long enough"})",
    R"({"a": 1, "b": [4], "c": 5})",
    R"({"a": 2, "c": "x", "b": [[1, [2]], {"k": 1, "l": [true]}]})",
    R"({"a": 3})",
    R"({"a": 4, "b": [], "a": 5, "d": {"x": 1, "x": 2}})",
    R"({})",
    R"({"z": [1, "s", 2.5], "a": {"b": {"c": null}}})",
    R"({"z": ["t", 3, null, true], "a": {"b": {}}, "y": "new"})",
    R"({"z": [], "a": {"q": 1, "b": 2}})",
};

std::vector<std::string> expected_changing_records() {
  std::vector<std::string> out = changing_records;
  out[4] = R"({"a": 5, "b": [], "d": {"x": 2}})";
  return out;
}

TEST(ReadJsons, ARecordReadIntoAnEarlierOnesStorageHoldsOnlyItsOwnMembers) {
  std::string text;
  for (const auto& r : changing_records) text += r + "\n";
  std::istringstream in(text);
  EXPECT_EQ(pull_all(krolib::read_jsons_raw(in)), expected_changing_records());
}

TEST(ReadJsonsRaw, ReadsACallersStreamAndLeavesItOpen) {
  std::ifstream f(data_dir + "three.jsonl", std::ios::binary);
  EXPECT_EQ(pull_all(krolib::read_jsons_raw(f)).size(), 3u);
  EXPECT_TRUE(f.is_open());
}

TEST(ReadJsons, LinesLongerThanAReadBlockAndLineEndsAcrossBlocks) {
  TempDir dir;
  // CR LF pairs and lone CRs at every offset around the 256 KiB read blocks, one line of 1 MiB,
  // and a broken last line whose number shows that no line end was counted twice.
  std::string text;
  int lines = 0;
  for (int i = 0; text.size() < 600 * 1024; ++i) {
    text += R"({"t": )" + std::to_string(i) + R"(, "pad": ")" + std::string(static_cast<std::size_t>(i % 97), 'x') +
            "\"}" + (i % 3 == 0 ? "\r" : "\r\n");
    ++lines;
  }
  text += R"({"big": ")" + std::string(1024 * 1024, 'y') + "\"}\n";
  text += "{broken}\n";
  write_file(dir / "long.jsonl", text);
  std::string error;
  auto records = pull_all(krolib::read_jsons((dir / "long.jsonl").string()), &error);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(lines + 1));
  EXPECT_EQ(records[5], R"({"t": 5, "pad": "xxxxx"})");
  EXPECT_EQ(records.back().size(), 1024 * 1024 + 11);
  EXPECT_NE(error.find("line " + std::to_string(lines + 2) + ":"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------------
// xz

const std::vector<std::string> three_records = {
    R"({"t": 1, "name": "mixer-1", "vals": [1, 2.5, null, true]})",
    R"({"t": 2, "name": "mixer-2", "vals": [2, 2.5, null, true]})",
    R"({"t": 3, "name": "mixer-3", "vals": [3, 2.5, null, true]})",
};

TEST(ReadJsonsXz, ReadsXzAndLzmaAloneFiles) {
  for (const char* file : {"three.jsonl.xz", "three.jsonl.lzma"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(pull_all(krolib::read_jsons_xz(data_dir + file)), three_records);
  }
}

TEST(ReadJsonsXz, ReadsConcatenatedStreamsAsOne) {
  TempDir dir;
  std::string one = read_file(data_dir + "three.jsonl.xz");
  write_file(dir / "twice.xz", one + one);
  auto records = pull_all(krolib::read_jsons_xz((dir / "twice.xz").string()));
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[3], three_records[0]);
}

TEST(ReadJsonsXz, ReadsAFileOfManyDecodedBlocks) {
  RecordStream ds = krolib::read_jsons_xz(data_dir + "many.jsonl.xz");
  std::size_t n = 0;
  Map r;
  while (ds.next(r)) {
    ASSERT_EQ(r.at("t").as_int(), static_cast<std::int64_t>(n));
    ++n;
  }
  EXPECT_EQ(n, 20000u);
}

TEST(ReadJsonsXz, DroppedEarlyStopsItsDecoder) {
  for (int i = 0; i < 20; ++i) {
    RecordStream ds = krolib::read_jsons_xz(data_dir + "many.jsonl.xz");
    ASSERT_TRUE(ds.next());
  }  // each destructor must end a decoder that is waiting for room
}

TEST(ReadJsonsXz, DamagedTruncatedOrForeignDataIsAnError) {
  TempDir dir;
  const std::string good = read_file(data_dir + "three.jsonl.xz");
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x55);
  const std::pair<const char*, std::string> cases[] = {
      {"damaged", flipped},
      {"truncated", good.substr(0, good.size() - 9)},
      {"cut in the header", good.substr(0, 5)},
      {"garbage after the stream", good + "garbage!"},
      {"not compressed", read_file(data_dir + "three.jsonl")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_file(dir / "bad.xz", bytes);
    RecordStream ds = krolib::read_jsons_xz((dir / "bad.xz").string());
    try {
      while (ds.next()) {
      }
      ADD_FAILURE() << "no error";
    } catch (const krolib::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("bad.xz: "), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ds.finished());
  }
}

TEST(ReadJsonsXz, EmptyFileHoldsNoRecordsAndMissingFileFailsAtFirstPull) {
  TempDir dir;
  write_file(dir / "empty.xz", "");
  EXPECT_EQ(pull_all(krolib::read_jsons_xz((dir / "empty.xz").string())).size(), 0u);
  RecordStream missing = krolib::read_jsons_xz((dir / "missing.xz").string());
  EXPECT_THROW(missing.next(), krolib::OsError);
}

// ---------------------------------------------------------------------------------------------
// MessagePack

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

std::string fixstr(const std::string& s) { return static_cast<char>(0xA0 | s.size()) + s; }

TEST(ReadMsgpacks, ReadsEveryValueKind) {
  std::string entries[] = {
      fixstr("nil") + bytes({0xC0}),
      fixstr("yes") + bytes({0xC3}),
      fixstr("no") + bytes({0xC2}),
      fixstr("fix") + bytes({0x7F}),
      fixstr("u8") + bytes({0xCC, 0xFF}),
      fixstr("u16") + bytes({0xCD, 0x01, 0x00}),
      fixstr("u32") + bytes({0xCE, 0x00, 0x01, 0x00, 0x00}),
      fixstr("u64") + bytes({0xCF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      fixstr("nfix") + bytes({0xE0}),
      fixstr("i8") + bytes({0xD0, 0x80}),
      fixstr("i16") + bytes({0xD1, 0x80, 0x00}),
      fixstr("i32") + bytes({0xD2, 0x80, 0x00, 0x00, 0x00}),
      fixstr("i64") + bytes({0xD3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
      fixstr("f32") + bytes({0xCA, 0x3F, 0xC0, 0x00, 0x00}),
      fixstr("f64") + bytes({0xCB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}),
      fixstr("s8") + bytes({0xD9, 0x02}) + "\xc5\x99",
      fixstr("s16") + bytes({0xDA, 0x00, 0x01}) + "x",
      fixstr("s32") + bytes({0xDB, 0x00, 0x00, 0x00, 0x00}),
      fixstr("a16") + bytes({0xDC, 0x00, 0x02, 0x01, 0x91, 0x90}),
      fixstr("m16") + bytes({0xDE, 0x00, 0x01}) + fixstr("k") + bytes({0x80}),
      fixstr("dup") + bytes({0x01}),
  };
  std::string data = bytes({0xDE, 0x00, 0x16});  // map16 of 22 entries: the 21 above and "dup" again
  for (const auto& e : entries) data += e;
  data += fixstr("dup") + bytes({0x02});
  std::istringstream in(data);
  EXPECT_EQ(pull_all(krolib::read_msgpacks_raw(in)),
            std::vector<std::string>{
                R"({"nil": null, "yes": true, "no": false, "fix": 127, "u8": 255, "u16": 256, "u32": 65536, )"
                R"("u64": 9223372036854775807, "nfix": -32, "i8": -128, "i16": -32768, "i32": -2147483648, )"
                R"("i64": -9223372036854775808, "f32": 1.5, "f64": 0.1, "s8": "\u0159", "s16": "x", "s32": "", )"
                R"("a16": [1, [[]]], "m16": {"k": {}}, "dup": 2})"});
}

// A small MessagePack writer for the test records: maps, lists, texts, whole numbers below 128,
// doubles, booleans, null.
void pack(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::absent: out += '\xC0'; break;
    case Value::Kind::boolean: out += v.as_bool() ? '\xC3' : '\xC2'; break;
    case Value::Kind::integer: out += static_cast<char>(v.as_int()); break;
    case Value::Kind::real: {
      double d = v.as_double();
      std::uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      out += '\xCB';
      for (int i = 7; i >= 0; --i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
      break;
    }
    case Value::Kind::text: out += bytes({0xD9, static_cast<int>(v.as_text().size())}) + v.as_text(); break;
    case Value::Kind::list:
      out += static_cast<char>(0x90 | v.as_list().size());
      for (const auto& x : v.as_list()) pack(out, x);
      break;
    case Value::Kind::map:
      out += static_cast<char>(0x80 | v.as_map().size());
      for (const auto& [k, x] : v.as_map()) {
        out += bytes({0xD9, static_cast<int>(k.size())}) + k;
        pack(out, x);
      }
      break;
  }
}

TEST(ReadMsgpacks, ARecordReadIntoAnEarlierOnesStorageHoldsOnlyItsOwnMembers) {
  std::string data;
  for (const auto& r : changing_records) {
    std::istringstream one(r);
    auto m = krolib::read_jsons_raw(one).next();
    ASSERT_TRUE(m);
    pack(data, Value(*m));
  }
  // The duplicate names, which the JSON reader has already resolved, are given twice here.
  data += bytes({0x82, 0xA1, 'a', 0x01, 0xA1, 'a', 0x02});
  std::istringstream in(data);
  auto expected = expected_changing_records();
  expected.push_back(R"({"a": 2})");
  EXPECT_EQ(pull_all(krolib::read_msgpacks_raw(in)), expected);
}

TEST(ReadMsgpacks, ReadsRecordsAcrossReadBlocks) {
  TempDir dir;
  std::string data;
  const std::string pad(200, 'p');
  for (int i = 0; i < 5000; ++i) {
    data += bytes({0x82}) + fixstr("t") + bytes({0xCD, (i >> 8) & 0xFF, i & 0xFF});
    data += fixstr("p") + bytes({0xD9, 200}) + pad;
  }
  write_file(dir / "many.msgpack", data);
  RecordStream ds = krolib::read_msgpacks((dir / "many.msgpack").string());
  int n = 0;
  for (Map& r : ds) {
    ASSERT_EQ(r.at("t").as_int(), n);
    ASSERT_EQ(r.at("p").as_text().size(), 200u);
    ++n;
  }
  EXPECT_EQ(n, 5000);
}

TEST(ReadMsgpacks, BadDataIsAnErrorAtTheRecordThatHoldsIt) {
  const std::string good = bytes({0x81}) + fixstr("t") + bytes({0x01});
  const std::pair<const char*, std::string> cases[] = {
      {"cut short at the end", good + bytes({0x82}) + fixstr("t")},
      {"cut short at the end", good + bytes({0x81, 0xA1, 't', 0xA5, 'a', 'b'})},
      {"invalid MessagePack data", good + bytes({0xC1})},
      {"array of 4294967295 elements exceeds the limit", good + bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"map of 4294967295 entries exceeds the limit", good + bytes({0xDF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"value is not a map", good + bytes({0x01})},
      {"value is not a map", good + bytes({0x91, 0x01})},
      {"map key is not a text", good + bytes({0x81, 0x01, 0x01})},
      {"binary value", good + bytes({0x81, 0xA1, 'b', 0xC4, 0x01, 0x00})},
      {"extension value (type 5, 1 bytes)", good + bytes({0x81, 0xA1, 'e', 0xD4, 0x05, 0x00})},
      {"out of 64-bit range", good + bytes({0x81, 0xA1, 'u', 0xCF, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"not valid UTF-8", good + bytes({0x81, 0xA1, 's', 0xA1, 0xFF})},
      {"not valid UTF-8", good + bytes({0x81, 0xA1, 0xFF, 0x01})},
  };
  for (const auto& [error, data] : cases) {
    SCOPED_TRACE(error);
    std::istringstream in(data);
    std::string message;
    EXPECT_EQ(pull_all(krolib::read_msgpacks_raw(in), &message), std::vector<std::string>{R"({"t": 1})"});
    EXPECT_NE(message.find("<stream>: record 2: "), std::string::npos) << message;
    EXPECT_NE(message.find(error), std::string::npos) << message;
  }
}

// Texts and names are checked for UTF-8 as strictly as the text codec decodes: random byte strings
// that mix ASCII, two-byte letters, stray continuations, overlong leads and longer sequences, so
// that every byte position of the eight-byte checks meets each kind.
TEST(ReadMsgpacks, TextsAndNamesAreValidUtf8ExactlyWhenTheyDecode) {
  const std::vector<std::string> pieces = {"a", "Z", " ", "\xc5\x99", "\xc3\xa1", "\xdf\xbf", "\xc2\x80",
                                           "\x80", "\xbf", "\xc5", "\xc0\x80", "\xc1\xbf", "\xe2\x82\xac",
                                           "\xed\xa0\x80", "\xe0\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80",
                                           "\xf5", "\xff"};
  // A sequence across the end of an eight-byte word, or cut short right at its end.
  std::vector<std::string> texts = {"abcdefg\xc5\x99", "abcdefg\xc5", "abcdefgh\x80", "abcdefghijklmno\xc5",
                                    "abcdefghijklmno\xc5\x99", "\xc5", "\x80", "\xc5\x99\xc5\x99\xc5\x99\xc5\x99"};
  std::uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  while (texts.size() < 3000) {
    std::string text;
    // Mostly well-formed pieces, so that long valid texts occur; one in eight is any piece.
    const unsigned length = next() % 24;
    while (text.size() < length) text += pieces[next() % 8 == 0 ? next() % pieces.size() : next() % 7];
    texts.push_back(text);
  }
  int valid = 0;
  for (const std::string& text : texts) {
    bool decodes = true;
    try {
      krolib::decode(text, "utf-8");
    } catch (const krolib::DecodeError&) {
      decodes = false;
    }
    valid += decodes;
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string str8 = bytes({0xD9, static_cast<int>(text.size())}) + text;
    for (const std::string& data : {bytes({0x81}) + fixstr("s") + str8, bytes({0x81}) + str8 + bytes({0x01})}) {
      std::istringstream in(data);
      RecordStream ds = krolib::read_msgpacks_raw(in);
      if (decodes) {
        EXPECT_NO_THROW(ds.next());
      } else {
        EXPECT_THROW(ds.next(), krolib::ValueError);
      }
    }
  }
  EXPECT_GT(valid, 300);
  EXPECT_LT(valid, 2700);
}

TEST(ReadMsgpacks, ReadsPlainAndXzFiles) {
  const std::vector<std::string> expected = {R"({"t": 1, "name": "m"})", R"({"t": 2, "name": "m"})",
                                             R"({"t": 3, "name": "m"})"};
  EXPECT_EQ(pull_all(krolib::read_msgpacks(data_dir + "three.msgpack")), expected);
  EXPECT_EQ(pull_all(krolib::read_msgpacks_xz(data_dir + "three.msgpack.xz")), expected);
  TempDir dir;
  EXPECT_THROW(krolib::read_msgpacks((dir / "missing").string()).next(), krolib::OsError);
}

}  // namespace
