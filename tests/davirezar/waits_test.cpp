#include "davirezar/waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "krolib/configparser.h"
#include "krolib/error.h"
#include "krolib/root.h"
#include "krolib/shlex.h"
#include "programs_testing.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using kro_testing::LogCapture;
using kro_testing::TempDir;
using kro_testing::write_file;
using programs_testing::test_poll_period;
using programs_testing::records_with;
using programs_testing::write_status;
using namespace std::chrono_literals;

class WaitsTest : public programs_testing::ProgramFixture {};

TEST_F(WaitsTest, WaitWithLimitZeroOrLessTestsNothingAndTimesOut) {
  const auto fn = (tmp / "status.ini").string();
  write_status(fn, 2);
  for (const std::int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    LogCapture rowlog;
    EXPECT_FALSE(davirezar::wait_for_status(fn, 2, limit, test_poll_period));
    EXPECT_FALSE(davirezar::wait_for_quitfile_disappear((tmp / "none").string(), limit, test_poll_period));
    EXPECT_EQ(records_with(rowlog, ""),
              (std::vector<std::string>{fmt::format("ERROR: timeout reached ({}s)", limit),
                                        fmt::format("ERROR: timeout reached ({}s)", limit)}));
  }
}

TEST_F(WaitsTest, WaitsLogTheirSuccessLine) {
  const auto fn = (tmp / "status.ini").string();
  write_status(fn, 4);
  EXPECT_TRUE(davirezar::wait_for_status(fn, 4, 5, test_poll_period));
  EXPECT_TRUE(davirezar::wait_for_quitfile_disappear((tmp / "none").string(), 5, test_poll_period));
  auto child = krolib::Process::spawn({"/bin/sh", "-c", "exit 0"}, tmp.str());
  EXPECT_TRUE(davirezar::wait_for_process_exit(*child, std::nullopt, test_poll_period));
  EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: found correct status (4)",
                                                     "INFO: quit file is gone, good!",
                                                     "INFO: process is gone, good!"}));
}


}  // namespace

// ---- waits that wake on the change ------------------------------------------------------------

namespace wake {

// With a poll of this long only the change itself can end a wait before `deadline`.
constexpr auto long_poll = std::chrono::milliseconds(30s);
constexpr auto deadline = 10s;

void replace_status(const fs::path& fn, int status) {
  const fs::path temp = fn.string() + "_";
  write_status(temp, status);
  fs::rename(temp, fn);
}

}  // namespace wake

struct WakeCase {
  const char* name;
  // Makes what the wait waits for happen, on another thread; returns the wait's result.
  std::function<bool(const fs::path& tmp)> wait;
  const char* success;
};

void PrintTo(const WakeCase& row, std::ostream* os) { *os << row.name; }

class WaitWakes : public testing::TestWithParam<WakeCase> {};

TEST_P(WaitWakes, OnTheChangeLongBeforeItsPoll) {
  TempDir tmp;
  kro_testing::ChdirGuard cwd(tmp.path());
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(GetParam().wait(tmp.path()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, wake::deadline);
  EXPECT_EQ(log.records(), std::vector<std::string>{GetParam().success});
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitWakes,
    testing::Values(
        WakeCase{"StatusFileRenamedIntoPlace",
                 [](const fs::path& tmp) {
                   kro_testing::Later later([&] { wake::replace_status(tmp / "st.ini", 2); });
                   return davirezar::wait_for_status((tmp / "st.ini").string(), 2, 20, wake::long_poll);
                 },
                 "INFO: found correct status (2)"},
        WakeCase{"StatusFileWrittenInPlace",
                 [](const fs::path& tmp) {
                   write_status(tmp / "st.ini", 3);
                   kro_testing::Later later([&] { write_status(tmp / "st.ini", 4); });
                   return davirezar::wait_for_status((tmp / "st.ini").string(), 4, 20, wake::long_poll);
                 },
                 "INFO: found correct status (4)"},
        WakeCase{"StatusFileByRelativePath",
                 [](const fs::path&) {
                   kro_testing::Later later([] { wake::replace_status("st.ini", 2); });
                   return davirezar::wait_for_status("st.ini", 2, 20, wake::long_poll);
                 },
                 "INFO: found correct status (2)"},
        WakeCase{"StatusFileWhoseFolderAppearsLater",
                 [](const fs::path& tmp) {
                   kro_testing::Later later([&] {
                     fs::create_directory(tmp / "later");
                     wake::replace_status(tmp / "later" / "st.ini", 2);
                   });
                   return davirezar::wait_for_status((tmp / "later" / "st.ini").string(), 2, 20, wake::long_poll);
                 },
                 "INFO: found correct status (2)"},
        WakeCase{"StatusFolderDeletedAndRecreated",
                 [](const fs::path& tmp) {
                   fs::create_directory(tmp / "p");
                   write_status(tmp / "p" / "st.ini", 3);
                   kro_testing::Later later([&] {
                     fs::remove_all(tmp / "p");
                     std::this_thread::sleep_for(20ms);
                     fs::create_directory(tmp / "p");
                     wake::replace_status(tmp / "p" / "st.ini", 2);
                   });
                   return davirezar::wait_for_status((tmp / "p" / "st.ini").string(), 2, 20, wake::long_poll);
                 },
                 "INFO: found correct status (2)"},
        WakeCase{"QuitFileRemoved",
                 [](const fs::path& tmp) {
                   write_file(tmp / "quit", "");
                   kro_testing::Later later([&] { fs::remove(tmp / "quit"); });
                   return davirezar::wait_for_quitfile_disappear((tmp / "quit").string(), 20, wake::long_poll);
                 },
                 "INFO: quit file is gone, good!"},
        WakeCase{"ChildEnds",
                 [](const fs::path& tmp) {
                   auto child = krolib::Process::spawn({"/bin/sh", "-c", "sleep 0.2"}, tmp.string());
                   return davirezar::wait_for_process_exit(*child, 20, wake::long_poll);
                 },
                 "INFO: process is gone, good!"}),
    [](const auto& row) { return std::string(row.param.name); });

// A change the folder's watch never hears of (made through a hard link in another folder, as a
// network folder reports nothing): the wait ends by its poll.
TEST_F(WaitsTest, ChangeWithoutANotificationEndsTheWaitByThePoll) {
  fs::create_directory(tmp / "watched");
  fs::create_directory(tmp / "elsewhere");
  write_status(tmp / "elsewhere" / "st.ini", 3);
  fs::create_hard_link(tmp / "elsewhere" / "st.ini", tmp / "watched" / "st.ini");
  const auto t0 = std::chrono::steady_clock::now();
  kro_testing::Later later([&] {
    std::FILE* f = std::fopen((tmp / "elsewhere" / "st.ini").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("[General]\nStatus=2\n", f);
    std::fclose(f);
  });
  EXPECT_TRUE(davirezar::wait_for_status((tmp / "watched" / "st.ini").string(), 2, 20, test_poll_period));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, wake::deadline);
}

// A status folder that cannot be watched (it is missing all along): the wait polls and ends at
// its limit, asleep in between.
TEST_F(WaitsTest, UnwatchableStatusFolderEndsTheWaitAtItsLimitWithoutSpinning) {
  const auto cpu0 = kro_testing::thread_cpu_time();
  EXPECT_FALSE(davirezar::wait_for_status((tmp / "missing" / "st.ini").string(), 2, 1, test_poll_period));
  EXPECT_LT(kro_testing::thread_cpu_time() - cpu0, 500ms);
  EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: timeout reached (1s)"});
}

// Hostile: the status file replaced a thousand times a second, never with the awaited value.
TEST_F(WaitsTest, StatusFileReplacedAThousandTimesASecondEndsTheWaitAtItsLimitWithoutSpinning) {
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    while (churning) {
      wake::replace_status(tmp / "st.ini", 3);
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto cpu0 = kro_testing::thread_cpu_time();
  const bool found = davirezar::wait_for_status((tmp / "st.ini").string(), 2, 1);
  const auto cpu = kro_testing::thread_cpu_time() - cpu0;
  churning = false;
  churn.join();
  EXPECT_FALSE(found);
  // One read per change: a small share of the second, far from the core a spin would take.
  EXPECT_LT(cpu, 500ms);
  EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: timeout reached (1s)"});
}

// Without notification the waits are the plain polls of before: the baseline of the benchmarks.
TEST_F(WaitsTest, WaitsWithoutNotificationPollOnly) {
  kro_testing::Later later([&] { wake::replace_status(tmp / "st.ini", 2); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(davirezar::wait_for_status((tmp / "st.ini").string(), 2, 20, 1000ms, false));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
}
