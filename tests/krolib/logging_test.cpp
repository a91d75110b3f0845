#include "krolib/logging.h"

#include <gtest/gtest.h>

#include <regex>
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

}  // namespace
