// The quit signals in this test process: a module of its own, because a signal sent to the process
// reaches any thread that does not block it, and here no thread exists before the test blocks
// them, so the waiting thread alone takes them.
#include "davirezar/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "support/testing.h"

namespace {

using davirezar::QuitSignals;
using kro_testing::LogCapture;
using kro_testing::wait_until;
using namespace std::chrono_literals;

TEST(QuitSignals, EachQuitSignalIsLoggedByNameAndCallsTheCallbackOnTheWaitingThread) {
  davirezar::block_quit_signals();
  LogCapture log;
  std::atomic<int> calls{0};
  std::atomic<bool> on_another_thread{true};
  const auto test_thread = std::this_thread::get_id();
  QuitSignals signals(
      [&] {
        if (std::this_thread::get_id() == test_thread) on_another_thread.store(false);
        ++calls;
      },
      20ms);
  const struct {
    int signal;
    const char* name;
  } rows[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  int expected = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::kill(::getpid(), row.signal), 0);
    ++expected;
    EXPECT_TRUE(wait_until([&] { return calls.load() == expected; }));
    EXPECT_TRUE(log.contains(fmt::format("INFO: received {}, quitting", row.name)));
  }
  EXPECT_TRUE(on_another_thread.load());
}

TEST(QuitSignals, EndEndsTheWaitingThreadWithinAboutOnePollPeriod) {
  davirezar::block_quit_signals();
  auto signals = std::make_unique<QuitSignals>([] {});
  const auto t0 = std::chrono::steady_clock::now();
  signals.reset();
  // Without its poll the thread would wait for a signal that never comes; seconds of margin over the
  // period for a loaded machine under the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, davirezar::quit_signal_poll_period + 5s);
}

}  // namespace
