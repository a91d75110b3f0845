#include "krolib/quitfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "krolib/error.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using kro_testing::ChdirGuard;
using kro_testing::LogCapture;
using kro_testing::TempDir;
using kro_testing::wait_until;
using kro_testing::write_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto short_interval = 20ms;
// Long enough that a test can act between two checks on a slow, sanitized build.
constexpr auto slow_interval = 500ms;
// How long a test watches for something that must not happen: many short intervals.
constexpr auto quiet_window = 200ms;

std::string state_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const krolib::StateError& e) {
    return e.what();
  }
  return "(no StateError)";
}

TEST(QuitFile, ConstructingTouchesNoFile) {
  TempDir dir;
  write_file(dir / "quit", "");
  krolib::QuitFile qf((dir / "quit").string());
  EXPECT_EQ(qf.fn(), (dir / "quit").string());
  EXPECT_TRUE(fs::exists(dir / "quit"));
}

TEST(QuitFile, CheckAndDeleteConsumesOnlyARegularFile) {
  TempDir dir;
  const auto path = dir / "quit";
  krolib::QuitFile qf(path.string());

  EXPECT_FALSE(qf.check_and_delete());  // nothing there, nothing raised

  fs::create_directory(path);
  EXPECT_FALSE(qf.check_and_delete());
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove(path);

  write_file(path, "anything");
  EXPECT_TRUE(qf.check_and_delete());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(qf.check_and_delete());
}

TEST(QuitFile, RelativePathIsResolvedInTheWorkingDirectoryOfEachCheck) {
  TempDir a;
  TempDir b;
  krolib::QuitFile qf("quit");
  write_file(b / "quit", "");
  {
    ChdirGuard in_a(a.path());
    EXPECT_FALSE(qf.check_and_delete());
  }
  ChdirGuard in_b(b.path());
  EXPECT_TRUE(qf.check_and_delete());
}

TEST(QuitFile, StaleFileIsReportedAtOnceAndStopDuringTheSleepReturnsWhenItEnds) {
  TempDir dir;
  const auto path = dir / "quit";
  write_file(path, "");
  krolib::QuitFile qf(path.string());
  std::atomic<int> calls{0};
  std::atomic<Clock::rep> called_at{0};

  qf.start_checking(
      [&] {
        called_at = Clock::now().time_since_epoch().count();
        ++calls;
      },
      slow_interval);
  // The first check does not wait one interval.
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }, slow_interval / 2));
  EXPECT_FALSE(fs::exists(path));

  // The watcher sleeps now. A file that appears during the sleep is never seen: the stop waits
  // for the sleep to end and no check follows it.
  write_file(path, "");
  qf.stop_checking();
  const Clock::time_point callback_time{Clock::duration(called_at.load())};
  EXPECT_GE(Clock::now() - callback_time, slow_interval);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(calls.load(), 1);
}

TEST(QuitFile, EveryNewFileGivesOneMoreCallback) {
  TempDir dir;
  const auto path = dir / "quit";
  krolib::QuitFile qf(path.string());
  std::atomic<int> calls{0};
  qf.start_checking([&] { ++calls; }, short_interval);

  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    write_file(path, "");
    EXPECT_TRUE(wait_until([&] { return calls.load() == n; }));
    EXPECT_FALSE(fs::exists(path));
  }
  qf.stop_checking();
  EXPECT_EQ(calls.load(), 2);
}

TEST(QuitFile, DirectoryAtThePathIsNeverDeletedNorReported) {
  TempDir dir;
  const auto path = dir / "quit";
  fs::create_directory(path);
  krolib::QuitFile qf(path.string());
  std::atomic<int> calls{0};
  qf.start_checking([&] { ++calls; }, short_interval);

  EXPECT_FALSE(wait_until([&] { return calls.load() > 0 || !fs::exists(path); }, quiet_window));
  EXPECT_TRUE(fs::is_directory(path));

  // The watcher kept checking all along: a file in its place is found.
  fs::remove(path);
  write_file(path, "");
  EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
  qf.stop_checking();
}

TEST(QuitFile, WrongUseOfTheTwoStatesFailsWithTheFixedTexts) {
  TempDir dir;
  const auto path = dir / "quit";
  krolib::QuitFile qf(path.string());
  EXPECT_EQ(state_error_text([&] { qf.stop_checking(); }), "no quit file checking thread running");

  std::atomic<int> first{0};
  std::atomic<int> second{0};
  qf.start_checking([&] { ++first; }, short_interval);
  EXPECT_EQ(state_error_text([&] { qf.start_checking([&] { ++second; }, short_interval); }),
            "quit file checking thread already running");

  // The first watcher runs on with its own callback.
  write_file(path, "");
  EXPECT_TRUE(wait_until([&] { return first.load() == 1; }));
  EXPECT_EQ(second.load(), 0);

  qf.stop_checking();
  EXPECT_EQ(state_error_text([&] { qf.stop_checking(); }), "no quit file checking thread running");
}

TEST(QuitFile, RestartedWatcherUsesTheSecondSettings) {
  TempDir dir;
  const auto path = dir / "quit";
  krolib::QuitFile qf(path.string());
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  qf.start_checking([&] { ++first; }, short_interval);
  qf.stop_checking();
  qf.start_checking([&] { ++second; }, short_interval);

  write_file(path, "");
  EXPECT_TRUE(wait_until([&] { return second.load() == 1; }));
  EXPECT_EQ(first.load(), 0);
  qf.stop_checking();
}

TEST(QuitFile, StopDuringTheCallbackReturnsAfterItAndOneMoreSleep) {
  TempDir dir;
  const auto path = dir / "quit";
  write_file(path, "");
  krolib::QuitFile qf(path.string());
  std::atomic<bool> in_callback{false};
  std::atomic<bool> release{false};
  qf.start_checking(
      [&] {
        in_callback = true;
        while (!release) std::this_thread::sleep_for(1ms);
      },
      slow_interval);
  ASSERT_TRUE(wait_until([&] { return in_callback.load(); }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    qf.stop_checking();
    stopped = true;
  });
  write_file(path, "");
  EXPECT_FALSE(wait_until([&] { return stopped.load(); }, quiet_window));

  const auto released = Clock::now();
  release = true;
  stopper.join();
  EXPECT_GE(Clock::now() - released, slow_interval);
  EXPECT_TRUE(fs::exists(path));  // no check after the stop
}

TEST(QuitFile, DestroyingAWatchingObjectStopsItsThread) {
  TempDir dir;
  const auto path = dir / "quit";
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    krolib::QuitFile qf(path.string());
    qf.start_checking([calls] { ++*calls; }, short_interval);
    write_file(path, "");
    ASSERT_TRUE(wait_until([&] { return calls->load() == 1; }));
  }
  write_file(path, "");
  EXPECT_FALSE(wait_until([&] { return !fs::exists(path); }, quiet_window));
  EXPECT_EQ(calls->load(), 1);
}

TEST(QuitFile, FailingCallbackEndsTheWatcherThroughTheThreadHookAndStaysWatching) {
  LogCapture log;
  TempDir dir;
  const auto path = dir / "quit";
  write_file(path, "");
  krolib::QuitFile qf(path.string());
  qf.start_checking([] { throw std::runtime_error("callback broke"); }, 10s);

  ASSERT_TRUE(wait_until([&] { return log.text().find("callback broke") != std::string::npos; }));
  bool hook_line = false;
  for (const auto& record : log.records())
    if (record.rfind("CRITICAL: unhandled exception in thread ", 0) == 0) hook_line = true;
  EXPECT_TRUE(hook_line) << log.text();

  // No further checks, but still the watching state until stopped.
  write_file(path, "");
  EXPECT_EQ(state_error_text([&] { qf.start_checking([] {}, short_interval); }),
            "quit file checking thread already running");
  const auto before_stop = Clock::now();
  qf.stop_checking();  // the thread has ended: no 10 s sleep to wait out
  EXPECT_LT(Clock::now() - before_stop, 5s);
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace

namespace {

// The variant that also looks when the file's folder reports it made.
class NotifiedQuitFile : public krolib::QuitFile {
 public:
  explicit NotifiedQuitFile(std::string fn) : QuitFile(std::move(fn)) { change_notification = true; }
};

// Longer than any test may take: only a notification can bring a file to the watcher's notice.
constexpr auto long_interval = 30s;

TEST(QuitFile, WithNotificationAFileMadeBetweenTwoLooksIsTakenAtOnceAndTheStopEndsTheInterval) {
  TempDir dir;
  const auto path = dir / "quit";
  NotifiedQuitFile qf(path.string());
  std::atomic<int> calls{0};
  qf.start_checking([&] { ++calls; }, long_interval);
  const auto t0 = Clock::now();
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    write_file(dir / "q_", "");
    fs::rename(dir / "q_", path);
    EXPECT_TRUE(wait_until([&] { return calls.load() == n; }));
    EXPECT_FALSE(fs::exists(path));
  }
  qf.stop_checking();
  EXPECT_LT(Clock::now() - t0, long_interval / 3);
  write_file(path, "");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(fs::exists(path));  // no look after the stop
}

// "q_" in a program's directory is the supervisor's own: a link another user placed there, to
// have the supervisor empty or create a file of their choosing, is removed as itself.
TEST(QuitFileMaking, LinkAtTheTemporaryNameInTheProgramsDirectoryIsRemovedNeverWrittenThrough) {
  TempDir home;
  TempDir outside;
  write_file(outside / "victim", "precious");
  for (const fs::path& target : {outside / "victim", outside / "created"}) {
    SCOPED_TRACE(target.filename().string());
    fs::create_symlink(target, home / "q_");
    krolib::create_quit_file((home / "quit").string(), home.str());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / "quit")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "q_")));
    fs::remove(home / "quit");
  }
  EXPECT_EQ(kro_testing::read_file(outside / "victim"), "precious");
  EXPECT_FALSE(fs::exists(outside / "created"));
}

}  // namespace
