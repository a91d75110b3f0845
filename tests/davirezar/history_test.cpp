// The start-up history on real files: each run appends one line and joins the runs in memory,
// the file is cut back to its last records once it passes its bound (atomically), and a file
// that cannot be read is set aside with one WARNING and never stops anything.
#include "davirezar/history.h"

#include <gtest/gtest.h>

#include <functional>

#include "krolib/records.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using davirezar::HistorySettings;
using davirezar::RunHistory;

krolib::Map run(double t, double duration, bool ok = true) {
  return krolib::Map{{"t", t}, {"duration", duration}, {"outcome", ok ? "started" : "failed"},
                     {"programs", krolib::List{krolib::Map{{"key", "a.ini"}, {"ready_after", duration},
                                                           {"outcome", "running"}}}}};
}

std::vector<double> times_in_file(const fs::path& fn) {
  std::vector<double> out;
  for (krolib::Map& r : krolib::read_jsons(fn.string())) out.push_back(r.at("t").as_double());
  return out;
}

std::vector<double> recent_times(const RunHistory& h) {
  std::vector<double> out;
  for (const auto& r : h.recent()) out.push_back(r.t);
  return out;
}

int warnings(const LogCapture& log) {
  int n = 0;
  for (const auto& r : log.records())
    if (r.starts_with("WARNING: ")) ++n;
  return n;
}

TEST(RunHistory, EachRunAppendsOneLineAndJoinsTheLastRunsInMemory) {
  TempDir dir;
  LogCapture log;
  const fs::path fn = dir / "loader-runs.jsonl";
  {
    RunHistory h(fn.string(), HistorySettings{.recent_runs = 3});
    h.load();  // no file yet: an empty history
    EXPECT_TRUE(h.recent().empty());
    for (int i = 1; i <= 4; ++i) h.append(run(i, i * 0.5, i != 2));
    EXPECT_EQ(recent_times(h), (std::vector<double>{2, 3, 4}));
    EXPECT_FALSE(h.recent()[0].all_started);
    EXPECT_DOUBLE_EQ(h.recent()[2].duration, 2.0);
  }
  EXPECT_EQ(times_in_file(fn), (std::vector<double>{1, 2, 3, 4}));
  // The next start-up reads the file once and goes on from there.
  RunHistory again(fn.string(), HistorySettings{.recent_runs = 3});
  again.load();
  EXPECT_EQ(recent_times(again), (std::vector<double>{2, 3, 4}));
  again.append(run(5, 1));
  EXPECT_EQ(times_in_file(fn).size(), 5u);
  EXPECT_EQ(warnings(log), 0) << log.text();
}

TEST(RunHistory, FilePastItsBoundIsRewrittenWithItsLastRecords) {
  TempDir dir;
  LogCapture log;
  const fs::path fn = dir / "loader-runs.jsonl";
  {
    // A file left by earlier runs, at its bound.
    std::string text;
    for (int i = 1; i <= 10; ++i) text += krolib::to_json(run(i, 1)) + "\n";
    write_file(fn, text);
  }
  RunHistory h(fn.string(), HistorySettings{.max_records = 10, .keep_records = 4, .recent_runs = 3});
  h.load();
  EXPECT_EQ(recent_times(h), (std::vector<double>{8, 9, 10}));
  h.append(run(11, 1));  // the 11th record passes the bound
  EXPECT_EQ(times_in_file(fn), (std::vector<double>{8, 9, 10, 11}));
  EXPECT_EQ(recent_times(h), (std::vector<double>{9, 10, 11}));
  EXPECT_FALSE(fs::exists(fn.string() + "_"));  // the rewrite's temporary name is gone
  for (int i = 12; i <= 17; ++i) h.append(run(i, 1));
  EXPECT_EQ(times_in_file(fn).size(), 10u);  // 4 kept + 6 new: at the bound, not past it
  h.append(run(18, 1));
  EXPECT_EQ(times_in_file(fn), (std::vector<double>{15, 16, 17, 18}));
  EXPECT_EQ(warnings(log), 0) << log.text();
}

TEST(RunHistory, DamagedOrUnreadableFileIsSetAsideWithOneWarning) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Row rows[] = {
      {"a broken line", [](const fs::path& fn) { write_file(fn, krolib::to_json(run(1, 1)) + "\n{\"t\": 2, \"duration\": }\n"); }},
      {"bytes that are not UTF-8", [](const fs::path& fn) { write_file(fn, "{\"t\": 1, \"x\": \"\xff\xfe\"}\n"); }},
      {"a directory at its path", [](const fs::path& fn) { fs::create_directories(fn / "x"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LogCapture log;
    const fs::path fn = dir / "loader-runs.jsonl";
    row.make(fn);
    RunHistory h(fn.string());
    h.load();
    EXPECT_TRUE(h.recent().empty());
    EXPECT_TRUE(fs::exists(fn.string() + ".damaged"));
    EXPECT_FALSE(fs::exists(fn));
    // The history starts afresh.
    h.append(run(5, 1));
    h.append(run(6, 1));
    EXPECT_EQ(times_in_file(fn), (std::vector<double>{5, 6}));
    EXPECT_EQ(warnings(log), 1) << log.text();
    EXPECT_TRUE(log.text().find("WARNING: run history " + fn.string() + " cannot be read") != std::string::npos)
        << log.text();
  }
}

TEST(RunHistory, FileThatCannotBeWrittenWarnsOnceAndKeepsTheRunsInMemory) {
  TempDir dir;
  LogCapture log;
  // Its folder does not exist, so no append can create it.
  RunHistory h((dir / "missing" / "loader-runs.jsonl").string());
  h.load();
  h.append(run(1, 1));
  h.append(run(2, 1));
  EXPECT_EQ(recent_times(h), (std::vector<double>{1, 2}));
  EXPECT_EQ(warnings(log), 1) << log.text();
  EXPECT_TRUE(log.text().find("cannot be written") != std::string::npos) << log.text();
}

}  // namespace
