#include "krolib/folder_watch.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using kro_testing::ChdirGuard;
using kro_testing::Later;
using kro_testing::TempDir;
using kro_testing::write_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Only a notification ends a wait of this long before `deadline`: a wait that does end by then
// was woken by the change and not by its period.
constexpr auto long_period = 30s;
constexpr auto deadline = 10s;
// A wait that must end by its period.
constexpr auto short_period = 50ms;

struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& dir)> change;
};

void PrintTo(const ChangeCase& row, std::ostream* os) { *os << row.name; }

class FolderWatchChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(FolderWatchChange, EndsTheWaitAtOnceWhenTheFileChanges) {
  TempDir dir;
  write_file(dir / "old", "x");
  write_file(dir / "gone.ini", "x");
  auto watch = krolib::FolderWatch::of_file((dir / "st.ini").string());
  ASSERT_TRUE(watch.watching());
  const auto t0 = Clock::now();
  {
    Later later([&] { GetParam().change(dir.path()); });
    EXPECT_TRUE(watch.wait(long_period));
  }
  EXPECT_LT(Clock::now() - t0, deadline);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FolderWatchChange,
    testing::Values(ChangeCase{"WrittenInPlace", [](const fs::path& d) { write_file(d / "st.ini", "[General]\n"); }},
                    ChangeCase{"RenamedIntoPlace",
                               [](const fs::path& d) {
                                 write_file(d / "st.ini_", "[General]\n");
                                 fs::rename(d / "st.ini_", d / "st.ini");
                               }},
                    ChangeCase{"RemovedAfterItWasMade",
                               [](const fs::path& d) {
                                 write_file(d / "st.ini", "");
                                 fs::remove(d / "st.ini");
                               }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(FolderWatch, ChangeMadeBeforeTheWaitEndsItAtOnce) {
  TempDir dir;
  auto watch = krolib::FolderWatch::of_file((dir / "quit").string());
  write_file(dir / "quit", "");
  const auto t0 = Clock::now();
  EXPECT_TRUE(watch.wait(long_period));
  EXPECT_LT(Clock::now() - t0, deadline);
}

TEST(FolderWatch, RelativePathWatchesTheWorkingDirectory) {
  TempDir dir;
  ChdirGuard in_dir(dir.path());
  auto watch = krolib::FolderWatch::of_file("status.ini");
  ASSERT_TRUE(watch.watching());
  Later later([] { write_file("status.ini", "[General]\nStatus=2\n"); });
  EXPECT_TRUE(watch.wait(long_period));
}

TEST(FolderWatch, OtherEntriesAndHalfWrittenOnesDoNotEndAWaitForCompletedChanges) {
  TempDir dir;
  krolib::FolderWatch watch(dir.str(), {"start", "stop"}, krolib::FolderWatch::Changes::completed);
  write_file(dir / "other", "x");
  fs::rename(dir / "other", dir / "other2");
  {
    // Made and held open unwritten: its writer may not have written the key yet.
    std::FILE* f = std::fopen((dir / "start").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const auto t0 = Clock::now();
    EXPECT_FALSE(watch.wait(short_period));
    EXPECT_GE(Clock::now() - t0, short_period);
    std::fclose(f);
  }
  EXPECT_TRUE(watch.wait(long_period));  // closed after writing
}

TEST(FolderWatch, WakeFromAnotherThreadEndsTheWait) {
  TempDir dir;
  krolib::FolderWatch watch(dir.str());
  Later later([&] { watch.wake(); });
  const auto t0 = Clock::now();
  EXPECT_TRUE(watch.wait(long_period));
  EXPECT_LT(Clock::now() - t0, deadline);
  EXPECT_FALSE(watch.wait(short_period));  // one wake ends one wait
}

TEST(FolderWatch, WithoutAChangeTheWaitLastsItsPeriod) {
  TempDir dir;
  krolib::FolderWatch watch(dir.str());
  const auto t0 = Clock::now();
  EXPECT_FALSE(watch.wait(short_period));
  EXPECT_GE(Clock::now() - t0, short_period);
}

TEST(FolderWatch, MissingFolderSleepsThePeriodAndIsWatchedOnceItAppears) {
  TempDir dir;
  const auto folder = dir / "later";
  auto watch = krolib::FolderWatch::of_file((folder / "st.ini").string());
  EXPECT_FALSE(watch.watching());
  const auto cpu0 = kro_testing::thread_cpu_time();
  const auto t0 = Clock::now();
  EXPECT_FALSE(watch.wait(300ms));
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_LT(kro_testing::thread_cpu_time() - cpu0, 100ms);  // slept, did not spin

  {
    Later later([&] { fs::create_directory(folder); });
    EXPECT_TRUE(watch.wait(long_period));  // the folder appeared: the waiter looks again
  }
  EXPECT_TRUE(watch.watching());
  Later later([&] { write_file(folder / "st.ini", "x"); });
  EXPECT_TRUE(watch.wait(long_period));
}

TEST(FolderWatch, FolderDeletedAndRecreatedIsWatchedAgain) {
  TempDir dir;
  const auto folder = dir / "prog";
  fs::create_directory(folder);
  auto watch = krolib::FolderWatch::of_file((folder / "st.ini").string());
  ASSERT_TRUE(watch.watching());
  {
    Later later([&] { fs::remove_all(folder); });
    EXPECT_TRUE(watch.wait(long_period));
  }
  // Gone: waits are plain sleeps until it is back.
  while (watch.wait(short_period)) {
  }
  EXPECT_FALSE(watch.watching());
  {
    Later later([&] { fs::create_directory(folder); });
    EXPECT_TRUE(watch.wait(long_period));
  }
  Later later([&] { write_file(folder / "st.ini", "x"); });
  EXPECT_TRUE(watch.wait(long_period));
}

// No descriptor left for the watch (as when the system's limit of watches is reached): the waits
// are plain sleeps of their period, and the watch is made once descriptors are free again.
TEST(FolderWatch, WatchThatCannotBeMadeLeavesPlainSleepsOfThePeriod) {
  TempDir dir;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);  // every descriptor from `probe` up refused
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<krolib::FolderWatch> watch;
  watch.emplace(dir.str());
  const bool watching = watch->watching();
  const auto t0 = Clock::now();
  const bool woken = watch->wait(short_period);
  const auto took = Clock::now() - t0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(watching);
  EXPECT_FALSE(woken);
  EXPECT_GE(took, short_period);

  watch->wait(short_period);  // the watch is tried again
  EXPECT_TRUE(watch->watching());
}

TEST(FolderWatch, FileReplacedAThousandTimesASecondEndsEachWaitWithoutSpinning) {
  TempDir dir;
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    while (churning) {
      write_file(dir / "st.ini_", "[General]\nStatus=3\n");
      fs::rename(dir / "st.ini_", dir / "st.ini");
      std::this_thread::sleep_for(1ms);
    }
  });
  auto watch = krolib::FolderWatch::of_file((dir / "st.ini").string());
  const auto cpu0 = kro_testing::thread_cpu_time();
  const auto t0 = Clock::now();
  int wakes = 0;
  while (Clock::now() - t0 < 1s) wakes += watch.wait(100ms) ? 1 : 0;
  const auto cpu = kro_testing::thread_cpu_time() - cpu0;
  churning = false;
  churn.join();
  EXPECT_GT(wakes, 0);
  // One wake per change at most, each a read of the queued events: far from a core.
  EXPECT_LT(cpu, 500ms);
}

}  // namespace
