#include "krolib/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <thread>

#include "krolib/error.h"
#include "krolib/thread.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;

class Logging : public ::testing::Test {
 protected:
  void SetUp() override { krolib::logging_reset(); }
  void TearDown() override { krolib::logging_reset(); }
  TempDir dir;
};

TEST_F(Logging, LineHasLocalTimeWithSixDigitMicrosecondsLevelAndMessage) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("DEBUG", fn, false);
  krolib::log::info("exit");
  krolib::log::warning("no bitmap found!");
  const auto lines = split_lines(read_file(fn));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: INFO: exit)")))
      << lines[0];
  EXPECT_EQ(strip_time(lines[1]), "WARNING: no bitmap found!");
}

TEST_F(Logging, BytesOfNoCharacterInAMessageReachTheFileEscapedAndItsLinesStay) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("DEBUG", fn, false);
  krolib::log::warning("cannot open k\xf9\xf2.ini\xff");
  krolib::log::error("first line\nsecond l\xc3\xadne \xc3");
  const std::string text = read_file(fn);
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(strip_time(lines[0]), "WARNING: cannot open k\\xf9\\xf2.ini\\xff");
  EXPECT_EQ(strip_time(lines[1]), "ERROR: first line");
  EXPECT_EQ(lines[2], "second l\xc3\xadne \\xc3");
}

TEST_F(Logging, FormatTimeWritesMicrosecondsAsSixDigits) {
  const krolib::KroFormatter f;
  // 5 microseconds after a full second
  const auto t = spdlog::log_clock::time_point(std::chrono::seconds(1'800'000'000) +
                                               std::chrono::microseconds(5));
  const auto text = f.formatTime(t);
  EXPECT_EQ(text.substr(text.size() - 7), ".000005");
  const krolib::KroFormatter custom(std::string("%Y"));
  EXPECT_EQ(custom.formatTime(t).size(), 4u);
}

TEST_F(Logging, LevelNamesAndThresholds) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("INFO", fn, false);
  krolib::log::debug("hidden");
  krolib::log::info("i");
  krolib::log::warning("w");
  krolib::log::error("e");
  krolib::log::critical("c");
  std::vector<std::string> records;
  for (const auto& l : split_lines(read_file(fn))) records.push_back(strip_time(l));
  EXPECT_EQ(records, (std::vector<std::string>{"INFO: i", "WARNING: w", "ERROR: e", "CRITICAL: c"}));
}

TEST_F(Logging, AppendsToAnExistingFileAndCreatesNestedDirectories) {
  const auto fn = (dir / "kro7" / "log" / "loader.log").string();
  write_file(fn, "earlier line\n");
  krolib::logging_setup("DEBUG", fn, false);
  krolib::log::info("later");
  const auto lines = split_lines(read_file(fn));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(strip_time(lines[1]), "INFO: later");
}

TEST_F(Logging, TwoSetUpsWriteEveryRecordTwice) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("DEBUG", fn, false);
  krolib::logging_setup("DEBUG", fn, false);
  krolib::log::info("twice");
  EXPECT_EQ(split_lines(read_file(fn)).size(), 2u);
}

TEST_F(Logging, BareFileNameOpensInTheWorkingDirectory) {
  ChdirGuard cd(dir.path());
  krolib::logging_setup("DEBUG", std::string("bare.log"), false);
  krolib::log::info("here");
  EXPECT_TRUE(fs::exists(dir / "bare.log"));
}

TEST_F(Logging, UnknownLevelFailsOnlyWhenAHandlerTakesIt) {
  EXPECT_THROW(krolib::logging_setup("LOUD", (dir / "a.log").string(), false), krolib::ValueError);
  krolib::logging_reset();
  EXPECT_NO_THROW(krolib::logging_setup("LOUD", std::nullopt, false));
}

TEST_F(Logging, UncreatableDirectoryPropagatesAnOsError) {
  write_file(dir / "file", "x");
  EXPECT_THROW(krolib::logging_setup("DEBUG", (dir / "file" / "sub" / "a.log").string(), false),
               krolib::OsError);
}

TEST_F(Logging, ErrorWithTraceNamesTypeMessageAndNestedCause) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("DEBUG", fn, false);
  try {
    try {
      throw krolib::LookupError("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    krolib::log::exception("it failed");
  }
  const auto lines = split_lines(read_file(fn));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(strip_time(lines[0]), "ERROR: it failed");
  EXPECT_NE(lines[1].find("outer"), std::string::npos);
  EXPECT_EQ(lines[2], "  caused by: krolib::LookupError: inner");
}

TEST_F(Logging, NestedErrorMadeOutsideAHandlerHasNoCauseLine) {
  try {
    std::throw_with_nested(krolib::StateError("alone"));
  } catch (...) {
    EXPECT_EQ(krolib::describe_exception(std::current_exception()).find("caused by"), std::string::npos);
  }
}

TEST_F(Logging, ThreadThatThrowsLogsOneCriticalRecordAndOthersGoOn) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("DEBUG", fn, false);
  std::atomic<bool> other_done{false};
  krolib::Thread bad("bad-thread", [] { throw std::runtime_error("boom"); });
  krolib::Thread good("good-thread", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    other_done = true;
  });
  good.start();
  bad.start();
  bad.join();
  good.join();
  EXPECT_FALSE(bad.is_alive());
  EXPECT_TRUE(other_done);
  int critical = 0;
  for (const auto& l : split_lines(read_file(fn)))
    if (strip_time(l).rfind("CRITICAL: ", 0) == 0) {
      ++critical;
      EXPECT_EQ(strip_time(l), "CRITICAL: unhandled exception in thread bad-thread");
    }
  EXPECT_EQ(critical, 1);
  EXPECT_NE(read_file(fn).find("std::runtime_error: boom"), std::string::npos);
}

TEST_F(Logging, MainFlowHookLogsUnhandledExceptionAndReturnsNonZero) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("DEBUG", fn, false);
  const int status = krolib::run_main_guarded([]() -> int { throw krolib::OsError("gone", 2); });
  EXPECT_NE(status, 0);
  const auto lines = split_lines(read_file(fn));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(strip_time(lines[0]), "CRITICAL: unhandled exception");
  EXPECT_EQ(lines[1].rfind("krolib::OsError: gone: ", 0), 0u) << lines[1];
}

TEST_F(Logging, RecordsFromManyThreadsNeverInterleave) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("DEBUG", fn, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) krolib::log::info(fmt::format("thread {} record {} {}", t, i, std::string(100, 'x')));
    });
  for (auto& t : threads) t.join();
  const auto lines = split_lines(read_file(fn));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(strip_time(l), std::regex(R"(INFO: thread \d record \d+ x{100})"))) << l;
}

// Threads that nobody joins log as fast as they can while the main thread ends the process, as an
// HTTP connection thread does when a request comes in during the supervisor's exit.
[[noreturn]] void exit_while_threads_log(const std::string& fn) {
  krolib::logging_reset();
  krolib::logging_setup(krolib::Level::debug, fn, false);
  for (int t = 0; t < 4; ++t)
    std::thread([t] {
      for (long i = 0;; ++i) krolib::log::info(fmt::format("thread {} record {}", t, i));
    }).detach();
  if (!wait_until([&] { return fs::exists(fn) && fs::file_size(fn) > 64 * 1024; })) std::_Exit(3);
  std::exit(0);
}

TEST_F(Logging, ThreadsLoggingWhileTheProcessExitsLeaveItAnOrdinaryExitAndWholeRecords) {
  const auto fn = (dir / "a.log").string();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EXIT(exit_while_threads_log(fn), ::testing::ExitedWithCode(0), "");
  }
  const std::regex record(R"(INFO: thread \d record \d+)");
  for (const auto& l : split_lines(read_file(fn))) ASSERT_TRUE(std::regex_match(strip_time(l), record)) << l;
}

// The files of a rotated log, oldest first: "{fn}.N" ... "{fn}.1", "{fn}".
std::vector<std::string> rotated_lines(const std::string& fn, int keep) {
  std::vector<std::string> lines;
  for (int g = keep; g >= 0; --g) {
    const std::string name = g == 0 ? fn : fn + "." + std::to_string(g);
    if (!fs::exists(name)) continue;
    for (auto& l : split_lines(read_file(name))) lines.push_back(std::move(l));
  }
  return lines;
}

TEST_F(Logging, RotationKeepsEveryRecordWholeAndInOrderWhileThreadsLog) {
  const auto fn = (dir / "a.log").string();
  // 4 threads of 300 records of ~150 bytes pass a 16 KiB bound about ten times; 20 files keep all.
  krolib::logging_setup("DEBUG", fn, false, krolib::LogRotation{16 * 1024, 20});
  constexpr int threads_n = 4, records_n = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < records_n; ++i)
        krolib::log::info(fmt::format("thread {} record {} {}", t, i, std::string(100, 'x')));
    });
  for (auto& t : threads) t.join();
  krolib::logging_reset();

  EXPECT_TRUE(fs::exists(fn + ".9"));
  EXPECT_FALSE(fs::exists(fn + ".20"));
  const auto lines = rotated_lines(fn, 20);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads_n * records_n));
  std::vector<int> next(threads_n, 0);
  const std::regex record(R"(INFO: thread (\d) record (\d+) x{100})");
  for (const auto& l : lines) {
    std::smatch m;
    const std::string r = strip_time(l);
    ASSERT_TRUE(std::regex_match(r, m, record)) << l;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << l;
    next[t] = std::stoi(m[2]) + 1;
  }
  // Each file was cut between two records, at the first record past the bound.
  for (int g = 1; fs::exists(fn + "." + std::to_string(g)); ++g) {
    SCOPED_TRACE(g);
    const auto size = fs::file_size(fn + "." + std::to_string(g));
    EXPECT_GE(size, 16u * 1024);
    EXPECT_LT(size, 16u * 1024 + 4 * 200);
  }
}

TEST_F(Logging, RotationKeepsTheNamedNumberOfFilesAndDeletesTheOldest) {
  const auto fn = (dir / "a.log").string();
  krolib::logging_setup("DEBUG", fn, false, krolib::LogRotation{1024, 3});
  for (int i = 0; i < 200; ++i) krolib::log::info(fmt::format("record {} {}", i, std::string(100, 'x')));
  krolib::logging_reset();
  for (int g = 1; g <= 3; ++g) EXPECT_TRUE(fs::exists(fn + "." + std::to_string(g))) << g;
  EXPECT_FALSE(fs::exists(fn + ".4"));
  // The newest records are those kept, in order, with nothing missing between them.
  const auto lines = rotated_lines(fn, 3);
  ASSERT_FALSE(lines.empty());
  ASSERT_LT(lines.size(), 200u);
  for (std::size_t k = 0; k < lines.size(); ++k)
    EXPECT_EQ(strip_time(lines[k]), fmt::format("INFO: record {} {}", 200 - lines.size() + k, std::string(100, 'x')));
}

TEST_F(Logging, FileAtItsBoundIsRotatedAtSetUpBeforeTheFirstRecord) {
  const auto fn = (dir / "a.log").string();
  write_file(fn, std::string(2000, 'o') + "\n");
  krolib::logging_setup("DEBUG", fn, false, krolib::LogRotation{1024, 5});
  krolib::log::info("first of this run");
  krolib::logging_reset();
  EXPECT_EQ(read_file(fn + ".1"), std::string(2000, 'o') + "\n");
  EXPECT_EQ(strip_time(split_lines(read_file(fn)).at(0)), "INFO: first of this run");
}

}  // namespace
