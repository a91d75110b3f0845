// The JSON-lines reader under hostile input: numbers RapidJSON alone would refuse, and lines of any
// length in bounded memory. Both JSON readers of the builds are run here: the build's own (with
// simdjson where it is found) and RapidJSON alone (the Windows build's).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krolib/error.h"
#include "krolib/records.h"
#include "records/byte_source.h"
#include "records/readers.h"
#include "support/long_line_xz.h"
#include "support/testing.h"

namespace {

using krolib::Map;
using krolib::RecordStream;
using krolib::records_detail::IstreamByteSource;
using krolib::records_detail::max_record_line;

struct Outcome {
  std::vector<Map> records;
  std::optional<std::string> error;
};

Outcome read_all(RecordStream ds) {
  Outcome out;
  try {
    for (Map& r : ds) out.records.push_back(r);
  } catch (const krolib::ValueError& e) {
    out.error = e.what();
  }
  return out;
}

Outcome read_with_build_reader(const std::string& text) {
  std::istringstream in(text);
  return read_all(krolib::read_jsons_raw(in));
}

Outcome read_with_rapidjson_alone(const std::string& text) {
  std::istringstream in(text);
  return read_all(
      RecordStream(krolib::records_detail::make_json_source_without_fast_path(std::make_unique<IstreamByteSource>(in))));
}

TEST(RecordNumbers, AZeroPastTheExponentRangeAndLongDigitsReadAlikeInBothReaders) {
  const std::string long_digits = "1" + std::string(400, '0');
  struct Row {
    std::string line;
    std::optional<double> t;  // absent: an error
  };
  const Row rows[] = {
      {R"({"t": 0e309})", 0.0},
      {R"({"t": -0E+400})", -0.0},
      {R"({"t": 0.000e99999})", 0.0},
      {R"({"t": 0e309, "u": Infinity})", 0.0},  // Infinity: the simdjson build reads it with RapidJSON
      {R"({"u": "0e309 \" 0e309", "t": [0e309][0]})", std::nullopt},
      {R"({"u": "0e309 \" 0e309", "t": 0e310})", 0.0},
      {"{\"t\": " + long_digits + "e-300}", 1e100},
      {"{\"t\": " + long_digits + ".5e-390}", 1e10},
      {R"({"t": 1e309})", std::nullopt},
      {R"({"t": 10e308})", std::nullopt},
      {"{\"t\": " + long_digits + "}", std::nullopt},
      {"{\"t\": " + long_digits + ".0}", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    const Outcome build = read_with_build_reader(row.line + "\n");
    const Outcome alone = read_with_rapidjson_alone(row.line + "\n");
    if (!row.t) {
      EXPECT_TRUE(build.error.has_value());
      EXPECT_TRUE(alone.error.has_value());
      continue;
    }
    ASSERT_FALSE(build.error) << *build.error;
    ASSERT_FALSE(alone.error) << *alone.error;
    ASSERT_EQ(build.records.size(), 1u);
    ASSERT_EQ(alone.records.size(), 1u);
    for (const Map& r : {build.records[0], alone.records[0]}) {
      ASSERT_TRUE(r.at("t").is_double());
      EXPECT_EQ(r.at("t").as_double(), *row.t);
      EXPECT_EQ(std::signbit(r.at("t").as_double()), std::signbit(*row.t));
    }
    EXPECT_EQ(build.records[0], alone.records[0]);
  }
  const Outcome texts = read_with_rapidjson_alone(R"({"u": "0e309 \" 0e309", "t": 0e310})");
  ASSERT_EQ(texts.records.size(), 1u);
  EXPECT_EQ(texts.records[0].at("u").as_text(), "0e309 \" 0e309");
}

TEST(RecordLines, ALineLongerThanTheLimitThatCouldHoldARecordIsAnErrorNamingItsLine) {
  const std::string text = "{\"t\": 1}\n{\"a\": \"" + std::string(max_record_line, 'x') + "\"}\n{\"t\": 2}\n";
  for (const Outcome& o : {read_with_build_reader(text), read_with_rapidjson_alone(text)}) {
    ASSERT_TRUE(o.error.has_value());
    EXPECT_NE(o.error->find("line 2: record text longer than"), std::string::npos) << *o.error;
    EXPECT_EQ(o.records.size(), 1u);
  }
}

TEST(RecordLines, LongBytesThatCannotHoldARecordAreSkippedAndTheirUtf8Checked) {
  const std::string euros = [] {
    std::string s;
    for (int i = 0; i < 400000; ++i) s += "\xe2\x82\xac";  // 3 bytes: across every read block
    return s;
  }();
  const std::string long_line(max_record_line + 1000, 'y');
  struct Row {
    std::string text;
    std::vector<std::int64_t> t;
    std::string error;  // "" when none
  };
  const Row rows[] = {
      {"{\"t\": 1}\n" + long_line + "\n{\"t\": 2}\n", {1, 2}, ""},
      {"{\"t\": 1}\r\n{" + long_line + "\r\n{\"t\": 2}\r\n", {1, 2}, ""},
      {"{\"t\": 1}\r" + long_line + "{\"t\": 3}\r", {1, 3}, ""},
      {euros + "{\"t\": 4}\n" + euros + "\n{" + euros + euros + "\n", {4}, ""},
      {"{\"t\": 1}\n" + long_line + "\xff" + long_line + "\n", {1}, "line 2: invalid UTF-8"},
      {"{\"t\": 1}\n{" + long_line + "\xe2\x82\n{\"t\": 2}\n", {1}, "line 2: invalid UTF-8"},
      {"{" + long_line + "}", {}, "line 1: record text longer than"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error + " " + std::to_string(row.t.size()));
    for (const Outcome& o : {read_with_build_reader(row.text), read_with_rapidjson_alone(row.text)}) {
      std::vector<std::int64_t> t;
      for (const Map& r : o.records) t.push_back(r.at("t").as_int());
      EXPECT_EQ(t, row.t);
      if (row.error.empty()) {
        EXPECT_FALSE(o.error) << *o.error;
      } else {
        ASSERT_TRUE(o.error);
        EXPECT_NE(o.error->find(row.error), std::string::npos) << *o.error;
      }
    }
  }
}

// Resident set size now, in KiB.
long current_rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(RecordLines, AnXzFileWithOneHalfGigabyteLineIsSkippedQuicklyInLittleMemory) {
  kro_testing::TempDir dir;
  const std::string fn = (dir / "long.jsons.xz").string();
  const std::string bytes = kro_long_line_xz::long_line_xz(512);
  kro_testing::write_file(fn, bytes);
  EXPECT_LT(bytes.size(), 200u * 1024);

  const long before_kib = current_rss_kib();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::size_t n = 0;
    try {
      for (Map& r : krolib::read_jsons_xz(fn)) n += r.at("t").as_int() == 1 ? 1 : 0;
    } catch (...) {
      _exit(3);
    }
    _exit(n == 2 ? 0 : 4);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto as_seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const double cpu_seconds = as_seconds(usage.ru_utime) + as_seconds(usage.ru_stime);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::printf("512 MiB line: %.2f s (%.2f s of CPU), peak RSS %ld KiB above the parent's %ld KiB\n", seconds,
              cpu_seconds, usage.ru_maxrss - before_kib, before_kib);
  EXPECT_LT(usage.ru_maxrss - before_kib, 32 * 1024);
  // The reader's own CPU time, not the wall clock that a loaded machine stretches: about 6 s in the
  // debug build and 14 s under the sanitizers, where a reader that went over the line more than
  // once would take minutes. The real figure is bench/records' long-line row.
  EXPECT_LT(cpu_seconds, 60.0);
}

}  // namespace
