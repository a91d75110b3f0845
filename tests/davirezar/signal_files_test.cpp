#include "davirezar/signal_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "krolib/codec.h"
#include "krolib/error.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using davirezar::max_exit_message_size;
using davirezar::read_exit_message;
using kro_testing::ChdirGuard;
using kro_testing::TempDir;
using kro_testing::write_file;

class ExitMessageTest : public ::testing::Test {
 protected:
  TempDir dir;
  ChdirGuard cd{dir.path()};
};

TEST_F(ExitMessageTest, IsReadWholeUpToTheLimitAndCutAtACharacterPastIt) {
  const std::string at_limit = std::string(max_exit_message_size - 2, 'a') + "é";  // ends on the limit
  // "é" is two bytes; here its second byte would be the first past the limit.
  const std::string cut_in_letter = std::string(max_exit_message_size - 1, 'a') + "é and more";
  const struct {
    const char* name;
    std::string content;
    std::string text;
    bool cut;
  } rows[] = {
      {"empty", "", "", false},
      {"short", "Čerpadla zastavena.\nZkontrolujte ventil V3.", "Čerpadla zastavena.\nZkontrolujte ventil V3.",
       false},
      {"exactly the limit", at_limit, at_limit, false},
      {"cut inside a letter", cut_in_letter, std::string(max_exit_message_size - 1, 'a') + "…", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "exit_message", row.content);
    const auto message = read_exit_message();
    EXPECT_EQ(message.text, row.text);
    EXPECT_EQ(message.cut, row.cut);
    EXPECT_EQ(message.size, row.content.size());
    EXPECT_EQ(message.shown, row.cut ? max_exit_message_size - 1 : row.content.size());
  }
}

TEST_F(ExitMessageTest, FifoOrLinkToDevZeroIsNoMessageAndNeitherHangsNorGrows) {
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  fs::create_symlink("/dev/zero", "zero");
  for (const char* target : {"fifo", "zero"}) {
    SCOPED_TRACE(target);
    fs::remove("exit_message");
    fs::create_symlink(target, "exit_message");
    EXPECT_THROW(read_exit_message(), krolib::OsError);
  }
}

TEST_F(ExitMessageTest, ByteOrderMarkIsNotShown) {
  write_file(dir / "exit_message", "\xEF\xBB\xBFČerpadlo stojí.\r\n");
  EXPECT_EQ(read_exit_message().text, "Čerpadlo stojí.\r\n");
}

TEST_F(ExitMessageTest, InvalidUtf8InThePartReadIsADecodeError) {
  write_file(dir / "exit_message", "ok\xff");
  EXPECT_THROW(read_exit_message(), krolib::DecodeError);
  EXPECT_TRUE(fs::exists(dir / "exit_message"));
}

TEST(SignalKey, IsTheFirstLineTrimmedAndReadOnlyUpToItsLimit) {
  TempDir dir;
  const std::string long_line(davirezar::max_signal_key_read + 10, 'k');
  const struct {
    const char* name;
    std::string content;
    std::string key;
  } rows[] = {
      {"first line", "  Mixer.INI \r\nsecond.ini\n", "Mixer.INI"},
      {"utf-8", "kůň.ini\n", "kůň.ini"},
      {"no text of the code page stays as written", "\xe8" "erpadlo.ini\n", "\xe8" "erpadlo.ini"},
      {"a first line past the limit is cut there", long_line, long_line.substr(0, davirezar::max_signal_key_read)},
      {"empty", "", ""},
      {"a byte-order mark is dropped", "\xEF\xBB\xBFkůň.ini\r\n", "kůň.ini"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "start", row.content);
    EXPECT_EQ(davirezar::read_signal_key((dir / "start").string()), row.key);
  }
  fs::remove(dir / "start");
  EXPECT_THROW(davirezar::read_signal_key((dir / "start").string()), krolib::OsError);
}

}  // namespace
