// The status page's records of each program, fed from the real process-wide logger as the run
// sequence attaches them: which records are kept, how many, and what of them is cut away.
#include "davirezar/status/program_log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/testing.h"

namespace {

using namespace kro_testing;

std::vector<std::string> texts(const std::vector<davirezar::ProgramLog::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(std::string(krolib::level_name(e.level)) + ": " + e.text);
  return out;
}

class ProgramLogTest : public ::testing::Test {
 protected:
  LogCapture capture;
  std::shared_ptr<davirezar::ProgramLog> log = std::make_shared<davirezar::ProgramLog>("/kro7/loader/data");
  const std::string mixer = "/kro7/loader/data/mixer.ini";
  const std::string scale = "/kro7/loader/data/scale.ini";
};

TEST_F(ProgramLogTest, KeepsEachProgramsRecordsAtInfoAndAboveWithoutItsPathOrCommandLines) {
  davirezar::attach_program_log(log);
  krolib::log::info(mixer + ": starting");
  krolib::log::debug(mixer + ": using popen");
  krolib::log::info(mixer + ": started /kro7/bin/mixer -c \"line 3\" --with pid 7 with pid 412");
  krolib::log::info(scale + ": starting");
  krolib::log::warning(mixer + ": no quitfile specified, using process.terminate");
  krolib::log::info(mixer + ": running exit commandline /kro7/bin/cleanup --all");
  krolib::log::exception(mixer + ": popen exception");
  // Not about one program of the data directory.
  krolib::log::info("args: {\"--datadir\": null}");
  krolib::log::info("/elsewhere/mixer.ini: starting");
  krolib::log::error("/kro7/loader/data/mixer.ini does not exist");
  EXPECT_EQ(texts(log->recent(mixer)),
            (std::vector<std::string>{"INFO: starting", "INFO: started with pid 412",
                                      "WARNING: no quitfile specified, using process.terminate",
                                      "INFO: running exit commandline", "ERROR: popen exception"}));
  EXPECT_EQ(texts(log->recent(scale)), std::vector<std::string>{"INFO: starting"});
  EXPECT_TRUE(log->recent("/kro7/loader/data/other.ini").empty());
  const auto entries = log->recent(mixer);
  EXPECT_LE(entries.front().t, entries.back().t);
  EXPECT_LE(entries.back().t, std::chrono::system_clock::now());
}

TEST_F(ProgramLogTest, KeepsTheLastTwentyRecordsOfAProgramEachCutAtACharacter) {
  for (int i = 0; i < 25; ++i) log->add(krolib::Level::info, std::chrono::system_clock::now(), fmt::format("{}: record {}", mixer, i));
  const auto kept = texts(log->recent(mixer));
  ASSERT_EQ(kept.size(), davirezar::program_log_size);
  EXPECT_EQ(kept.front(), "INFO: record 5");
  EXPECT_EQ(kept.back(), "INFO: record 24");

  // Two-byte letters across the cut.
  std::string long_text;
  while (long_text.size() < 2 * davirezar::program_log_text_size) long_text += "ř";
  log->add(krolib::Level::warning, std::chrono::system_clock::now(), scale + ": x" + long_text);
  const std::string text = log->recent(scale).at(0).text;
  EXPECT_EQ(text.size(), davirezar::program_log_text_size - 1);
  EXPECT_TRUE(text.ends_with("ř"));
}

TEST(WithoutCommandLine, CutsTheCommandLinesOfTheRecordsThatCarryOne) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"started /kro7/bin/mixer -c 3 with pid 412", "started with pid 412"},
      {"started  with pid 5", "started with pid 5"},
      {"running exit commandline cleanup.bat /q", "running exit commandline"},
      {"starting", "starting"},
      {"exit commandline returned 0", "exit commandline returned 0"},
      {"already started with pid 7, not starting a second instance", "already started with pid 7, not starting a second instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(davirezar::without_command_line(c.in), c.out);
  }
}

}  // namespace
