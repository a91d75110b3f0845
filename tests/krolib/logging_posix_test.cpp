// The log file under a limit it runs into for real: a child process with a file-size limit
// (RLIMIT_FSIZE, SIGXFSZ ignored, so that a write past it fails with EFBIG as on a full disk)
// logs records of two lengths past the limit.
#include "krolib/logging.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "support/testing.h"

namespace {

using namespace kro_testing;

constexpr rlim_t file_size_limit = 16 * 1024;
constexpr int records_logged = 200;

// Even records are long, odd ones short: near the limit a long one no longer fits while the
// short one after it still does.
std::string record_text(int i) {
  return (i % 2 == 0 ? "long " : "short ") + std::to_string(i) + " " + std::string(i % 2 == 0 ? 900 : 10, 'x');
}

[[noreturn]] void log_past_the_limit(const std::string& fn) {
  krolib::logging_reset();
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{file_size_limit, file_size_limit};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
  krolib::logging_setup(krolib::Level::debug, fn, false);
  for (int i = 0; i < records_logged; ++i) krolib::log::info(record_text(i));
  std::_Exit(0);
}

TEST(LoggingPosix, RecordThatDoesNotFitIsDroppedWholeAndTheNextStartsOnItsOwnLine) {
  TempDir dir;
  const std::string fn = (dir / "log" / "x.log").string();
  EXPECT_EXIT(log_past_the_limit(fn), ::testing::ExitedWithCode(0), "");

  const std::string text = read_file(fn);
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), file_size_limit);
  EXPECT_EQ(text.back(), '\n');
  const std::regex line_format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: INFO: (long|short) (\d+) x+)");
  int expected_next = 0;
  bool dropped_one = false;
  bool whole_after_a_drop = false;
  for (const auto& line : split_lines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_format)) << "not a whole record: " << line.substr(0, 80);
    const int i = std::stoi(m[2]);
    EXPECT_EQ(line.substr(line.find("INFO: ") + 6), record_text(i));
    if (i != expected_next) dropped_one = true;
    if (dropped_one) whole_after_a_drop = true;
    expected_next = i + 1;
  }
  // The limit was reached, and records were still written whole after one was dropped.
  EXPECT_TRUE(dropped_one);
  EXPECT_TRUE(whole_after_a_drop);
}

// The Windows build writes the active ANSI code page instead (tests/windows/logging_test.cpp).
TEST(LoggingPosix, RecordIsWrittenInTheProgramsUtf8WithEveryLetterKept) {
  TempDir dir;
  const std::string fn = (dir / "x.log").string();
  krolib::logging_reset();
  krolib::logging_setup(krolib::Level::debug, fn, false);
  const std::string message = "Příliš žluťoučký kůň, жø \xf0\x9f\x98\x80";
  krolib::log::info(message);
  krolib::logging_reset();
  const std::string text = read_file(fn);
  EXPECT_EQ(text.substr(text.find(": INFO: ") + 8), message + "\n");
}

}  // namespace
