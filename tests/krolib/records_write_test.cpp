// Writing record files: the exact written form, round trips through the reader, and the states of
// save_to_jsons on disk.
#include "krolib/records.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krolib/error.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using krolib::List;
using krolib::Map;
using krolib::RecordStream;
using krolib::Value;
using kro_testing::read_file;
using kro_testing::TempDir;
using kro_testing::write_file;

constexpr double inf = std::numeric_limits<double>::infinity();

// A record file's text as it lies on disk: the writers write their line feeds in text mode,
// which on Windows makes them CR LF.
std::string written(std::string text) {
#ifdef _WIN32
  for (std::size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; pos += 2) text.insert(pos, 1, '\r');
#endif
  return text;
}

// Hands out its records, then fails with `error` if one is given.
class ListSource final : public krolib::RecordSource {
 public:
  ListSource(std::vector<Map> records, std::string error = "") : _records(std::move(records)), _error(std::move(error)) {}
  bool next(Map& record) override {
    if (_pos < _records.size()) {
      record = _records[_pos++];
      return true;
    }
    if (!_error.empty()) throw krolib::StateError(_error);
    return false;
  }

 private:
  std::vector<Map> _records;
  std::size_t _pos = 0;
  std::string _error;
};

RecordStream records(std::vector<Map> rs, std::string error = "") {
  return RecordStream(std::make_unique<ListSource>(std::move(rs), std::move(error)));
}

std::vector<Map> numbered(int n) {
  std::vector<Map> rs;
  for (int i = 1; i <= n; ++i) rs.push_back(Map{{"t", i}});
  return rs;
}

TEST(ToJson, WritesTheRecordFileForm) {
  const std::pair<Value, const char*> cases[] = {
      {Value("\u0159\u010d\u017e"), R"("\u0159\u010d\u017e")"},
      {Value("\U0001F600 \U0010FFFF"), R"("\ud83d\ude00 \udbff\udfff")"},
      {Value("\x01\x1f\x7f \n\r\t\b\f"), R"("\u0001\u001f\u007f \n\r\t\b\f")"},
      {Value("a\"b\\c/d ~"), R"("a\"b\\c/d ~")"},
      {Value(-0.0), "-0.0"},
      {Value(1.0), "1.0"},
      {Value(1e16), "1e+16"},
      {Value(1e-05), "1e-05"},
      {Value(0.0001), "0.0001"},
      {Value(0.1), "0.1"},
      {Value(123456789.0), "123456789.0"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(5e-324), "5e-324"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(inf), "Infinity"},
      {Value(-inf), "-Infinity"},
      {Value(std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {Value(true), "true"},
      {Value(), "null"},
      {Value(List{}), "[]"},
      {Value(Map{}), "{}"},
      {Value(Map{{"z", 1}, {"a", List{1, Map{{"b", List{}}}}}, {"\u0159\"", Map{}}}),
       R"({"z": 1, "a": [1, {"b": []}], "\u0159\"": {}})"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(krolib::to_json(value), expected);
  }
}

TEST(ToJson, WritesEveryFiniteDoubleAsReprDoubleDoes) {
  std::vector<double> values = {0.0, -0.0, 1e16, 9999999999999998.0, 1e15, 123456789012345.6, 1e-4, 9.999e-5,
                                1e-5, 0.1 + 0.2, 1.5, 100.0, 2.5e-300, 1.7976931348623157e308, 5e-324, -1e-7};
  std::uint64_t state = 12345;  // every kind of bit pattern, from a fixed seed
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    double d;
    std::uint64_t bits = state;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(static_cast<double>(state >> 40) / 1000.0);  // millisecond time stamps
  }
  for (double d : values) ASSERT_EQ(krolib::to_json(Value(d)), krolib::repr_double(d)) << krolib::repr_double(d);
}

TEST(ToJson, TextThatIsNotUtf8HasNoJsonForm) {
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(krolib::to_json(Value(bad)), krolib::ValueError);
  }
}

TEST(SaveToJsons, AwkwardValuesComeBackFromTheFileAsTheyWent) {
  TempDir dir;
  const std::string fn = (dir / "awkward.jsonl").string();
  Map awkward{
      {"t", 1712345678.125},
      {"text", "\u0159 \U0001F600 \x01\x7f \"q\" \\ / \n\r\t"},
      {"\u010d", -0.0},
      {"doubles", List{1e16, 1e-05, 0.1, 1.7976931348623157e308, 5e-324, 2.0, -inf, inf}},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"ints", List{0, -1, std::numeric_limits<long long>::max()}},
      {"nested", List{List{}, Map{}, Map{{"a", List{Map{{"b", Value()}}}}}}},
  };
  Map second{{"t", 2}, {"ok", false}};
  RecordStream saving = krolib::save_to_jsons(fn, records({awkward, second}));
  while (saving.next()) {
  }
  const std::string text = read_file(fn);
  EXPECT_EQ(text, written(
            "{\"t\": 1712345678.125, \"text\": \"\\u0159 \\ud83d\\ude00 \\u0001\\u007f \\\"q\\\" \\\\ / \\n\\r\\t\", "
            "\"\\u010d\": -0.0, \"doubles\": [1e+16, 1e-05, 0.1, 1.7976931348623157e+308, 5e-324, 2.0, -Infinity, "
            "Infinity], \"nan\": NaN, \"ints\": [0, -1, 9223372036854775807], "
            "\"nested\": [[], {}, {\"a\": [{\"b\": null}]}]}\n"
            "{\"t\": 2, \"ok\": false}\n"));
  for (char c : text) ASSERT_TRUE(c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);

  std::vector<Map> back;
  for (Map& r : krolib::read_jsons(fn)) back.push_back(r);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(krolib::to_json(back[0]), krolib::to_json(awkward));
  EXPECT_TRUE(std::isnan(back[0].at("nan").as_double()));
  EXPECT_TRUE(std::signbit(back[0].at("\u010d").as_double()));
  EXPECT_TRUE(back[0].at("doubles").as_list()[5].is_double());
  back[0].erase("nan");
  awkward.erase("nan");
  EXPECT_EQ(back[0], awkward);
  EXPECT_EQ(back[1], second);
}

TEST(SaveToJsons, MovesThroughNotStartedWritingAndComplete) {
  TempDir dir;
  const fs::path target = dir / "out.jsonl";
  const fs::path temp = dir / "out.jsonl_";
  write_file(temp, "stale\n");
  write_file(target, "old\n");

  RecordStream saving = krolib::save_to_jsons(target.string(), records(numbered(3)));
  EXPECT_EQ(read_file(temp), "stale\n") << "not started: nothing touched";
  EXPECT_EQ(read_file(target), "old\n");

  auto first = saving.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("t").as_int(), 1);
  EXPECT_TRUE(fs::exists(temp)) << "writing";
  EXPECT_EQ(read_file(temp).find("stale"), std::string::npos);
  EXPECT_EQ(read_file(target), "old\n");

  EXPECT_TRUE(saving.next());
  EXPECT_TRUE(saving.next());
  EXPECT_EQ(read_file(target), "old\n") << "the last record handed on is not yet the end";
  EXPECT_FALSE(saving.next());
  EXPECT_EQ(read_file(target), written("{\"t\": 1}\n{\"t\": 2}\n{\"t\": 3}\n")) << "complete";
  EXPECT_FALSE(fs::exists(temp));
}

TEST(SaveToJsons, DroppedEarlyLeavesTheTemporaryFileWithWhatWasHandedOn) {
  TempDir dir;
  const fs::path target = dir / "out.jsonl";
  {
    RecordStream saving = krolib::save_to_jsons(target.string(), records(numbered(5)));
    EXPECT_TRUE(saving.next());
    EXPECT_TRUE(saving.next());
  }
  EXPECT_EQ(read_file(dir / "out.jsonl_"), written("{\"t\": 1}\n{\"t\": 2}\n"));
  EXPECT_FALSE(fs::exists(target));
}

TEST(SaveToJsons, NobodyAskingChangesNothingAndAnEmptyStreamGivesAnEmptyTarget) {
  TempDir dir;
  { RecordStream unasked = krolib::save_to_jsons((dir / "a.jsonl").string(), records({})); }
  EXPECT_TRUE(fs::is_empty(dir.path()));

  RecordStream empty = krolib::save_to_jsons((dir / "b.jsonl").string(), records({}));
  EXPECT_FALSE(empty.next());
  EXPECT_EQ(read_file(dir / "b.jsonl"), "");
  EXPECT_FALSE(fs::exists(dir / "b.jsonl_"));
}

TEST(SaveToJsons, FailuresLeaveTheTemporaryFileAndTheTargetUntouched) {
  TempDir dir;
  const fs::path target = dir / "out.jsonl";
  write_file(target, "old\n");

  // An error of the input passes through unchanged.
  RecordStream failing = krolib::save_to_jsons(target.string(), records(numbered(1), "input broke"));
  EXPECT_TRUE(failing.next());
  EXPECT_THROW(failing.next(), krolib::StateError);
  EXPECT_TRUE(failing.finished());
  EXPECT_EQ(read_file(dir / "out.jsonl_"), written("{\"t\": 1}\n"));
  EXPECT_EQ(read_file(target), "old\n");

  // A record with no JSON form: nothing of it is written.
  RecordStream unwritable =
      krolib::save_to_jsons(target.string(), records({Map{{"t", 1}}, Map{{"t", 2}, {"x", "\xff"}}, Map{{"t", 3}}}));
  EXPECT_TRUE(unwritable.next());
  EXPECT_THROW(unwritable.next(), krolib::ValueError);
  EXPECT_EQ(read_file(dir / "out.jsonl_"), written("{\"t\": 1}\n"));
  EXPECT_EQ(read_file(target), "old\n");
}

TEST(SaveToJsons, FileErrorsReachTheConsumerAtTheirPull) {
  TempDir dir;
  RecordStream no_dir = krolib::save_to_jsons((dir / "missing" / "out.jsonl").string(), records(numbered(1)));
  EXPECT_THROW(no_dir.next(), krolib::OsError);

  // A target that cannot be replaced: the error comes after the last record, and the complete
  // temporary file stays.
  fs::create_directories(dir / "busy.jsonl" / "inside");
  RecordStream blocked = krolib::save_to_jsons((dir / "busy.jsonl").string(), records(numbered(2)));
  EXPECT_TRUE(blocked.next());
  EXPECT_TRUE(blocked.next());
  EXPECT_THROW(blocked.next(), krolib::OsError);
  EXPECT_EQ(read_file(dir / "busy.jsonl_"), written("{\"t\": 1}\n{\"t\": 2}\n"));
}

TEST(AppendToJsons, CreatesAMissingFileAndAddsOneLinePerCall) {
  TempDir dir;
  const fs::path fn = dir / "log.jsonl";
  krolib::append_to_jsons(fn.string(), Map{{"t", 1.5}, {"m", "\u0159"}});
  EXPECT_EQ(read_file(fn), written("{\"t\": 1.5, \"m\": \"\\u0159\"}\n"));
  krolib::append_to_jsons(fn.string(), Map{{"t", 2}});
  EXPECT_EQ(read_file(fn), written("{\"t\": 1.5, \"m\": \"\\u0159\"}\n{\"t\": 2}\n"));
  EXPECT_THROW(krolib::append_to_jsons((dir / "missing" / "x.jsonl").string(), Map{}), krolib::OsError);
  EXPECT_THROW(krolib::append_to_jsons(fn.string(), Map{{"x", "\xff"}}), krolib::ValueError);
  EXPECT_EQ(read_file(fn), written("{\"t\": 1.5, \"m\": \"\\u0159\"}\n{\"t\": 2}\n"));
}

}  // namespace
