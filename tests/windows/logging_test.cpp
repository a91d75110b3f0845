// The log file in the active ANSI code page: under Wine that is Windows-1250, as on the plant's
// machines, because the tests run in a cs_CZ.UTF-8 locale (see CMakeLists.txt). A letter the
// code page lacks becomes "?" and the record is kept.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "krolib/logging.h"
#include "support.h"

namespace {

using namespace kro_wintest;

class WindowsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine derives the code page from the locale it runs under; without cs_CZ it is 1252.
    ASSERT_EQ(GetACP(), 1250u) << "Wine does not run in Windows-1250 here: LC_ALL=cs_CZ.UTF-8, with LOCPATH "
                                  "holding that locale, is wanted (tests/windows/CMakeLists.txt)";
    krolib::logging_reset();
  }
  void TearDown() override { krolib::logging_reset(); }
};

// What follows ": INFO: " in the log file's only record, bytes as they are in the file.
std::string logged_bytes(const std::string& message) {
  TempDir dir;
  const std::string fn = utf8(dir / "loader.log");
  krolib::logging_setup(krolib::Level::debug, fn, false);
  krolib::log::info(message);
  krolib::logging_reset();
  const std::string text = read_file(fn);
  const auto at = text.find(": INFO: ");
  return at == std::string::npos ? text : text.substr(at + 8);
}

TEST_F(WindowsLog, RecordIsWrittenInWindows1250WithUnknownLettersAsQuestionMarks) {
  struct Row {
    const char* name;
    std::string message;  // UTF-8, as the program makes it
    std::string bytes;    // Windows-1250, as the file holds it
  };
  const Row rows[] = {
      {"czech letters", "Příliš žluťoučký kůň úpěl ďábelské ódy",
       "P\xf8\xed" "li\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2 \xfap\xecl \xef\xe1" "belsk\xe9 \xf3" "dy\r\n"},
      {"capitals and the euro sign", "ŠČŘŽÝÁÍÉŮ €", "\x8a\xc8\xd8\x8e\xdd\xc1\xcd\xc9\xd9 \x80\r\n"},
      {"letters outside the code page", "kůň ж ø", "k\xf9\xf2 ? ?\r\n"},
      {"a character beyond U+FFFF is one question mark", "a\xf0\x9f\x98\x80z", "a?z\r\n"},
      // Escaped before the code page is met, as on every platform: the log shows which byte it was.
      {"a broken UTF-8 sequence", "a\xff" "b", "a\\xffb\r\n"},
      {"ASCII", "plain ascii", "plain ascii\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(logged_bytes(row.message), row.bytes);
  }
}

TEST_F(WindowsLog, RecordWithATraceKeepsEveryLineAndItsLetters) {
  TempDir dir;
  const std::string fn = utf8(dir / "loader.log");
  krolib::logging_setup(krolib::Level::debug, fn, false);
  try {
    throw std::runtime_error("soubor řízení ж chybí");
  } catch (...) {
    krolib::log::exception("chyba při čtení");
  }
  krolib::logging_reset();
  const std::string text = read_file(fn);
  EXPECT_NE(text.find(": ERROR: chyba p\xf8i \xe8ten\xed\r\nstd::runtime_error: soubor \xf8\xed" "zen\xed ? chyb\xed\r\n"),
            std::string::npos)
      << text;
}

TEST_F(WindowsLog, RotationClosesRenamesAndReopensWithoutLosingACzechRecordOfAnyThread) {
  TempDir dir;
  const std::string fn = utf8(dir / "loader.log");
  krolib::logging_setup(krolib::Level::debug, fn, false, krolib::LogRotation{8 * 1024, 30});
  constexpr int threads_n = 3, records_n = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < records_n; ++i) krolib::log::info(fmt::format("vlákno {} záznam {} kůň", t, i));
    });
  for (auto& t : threads) t.join();
  krolib::logging_reset();

  EXPECT_TRUE(fs::exists(fn + ".2"));
  std::string all;
  for (int g = 30; g >= 0; --g) {
    const std::string name = g == 0 ? fn : fn + "." + std::to_string(g);
    if (fs::exists(name)) all += read_file(name);
  }
  std::vector<int> next(threads_n, 0);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < all.size();) {
    const auto end = all.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a record without its CR LF";
    const std::string line = all.substr(at, end - at);
    at = end + 2;
    ++lines;
    const auto mark = line.find(": INFO: vl\xe1kno ");
    ASSERT_NE(mark, std::string::npos) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + mark + 15, "%d z\xe1znam %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads_n) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    EXPECT_TRUE(line.ends_with(" k\xf9\xf2")) << line;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(threads_n * records_n));
}

}  // namespace
