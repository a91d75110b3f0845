// What the window does on its ticks and what it logs, without any window system: both backends
// (tests/davirezar/gui_test on Qt, tests/windows/frame_test on Win32) apply these decisions to a
// real window.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "davirezar/gui/frame_behaviour.h"
#include "krolib/thread.h"
#include "support/testing.h"

namespace {

using namespace davirezar;
using namespace kro_testing;

// Reaches what the backends use, as a backend's window does.
class Behaviour : public FrameBehaviour {
 public:
  using FrameBehaviour::decide_tick;
  using FrameBehaviour::load_bitmap;
  using FrameBehaviour::log_close_event;
  using FrameBehaviour::Tick;
};

TEST(FrameBehaviour, EachTickAppliesTheLastRequestAndClosesOnceTheWorkerHasEnded) {
  constexpr bool show = true;
  constexpr bool hide = false;
  struct Row {
    const char* name;
    std::vector<bool> requests;  // in this order, through the worker's FrameRef
    bool worker_alive;
    Behaviour::Tick expected;
  };
  const Row rows[] = {
      {"no request yet: hidden", {}, true, {false, false}},
      {"shown", {show}, true, {true, false}},
      {"hidden", {hide}, true, {false, false}},
      {"the last request counts: hidden", {show, hide}, true, {false, false}},
      {"the last request counts: shown", {hide, show}, true, {true, false}},
      {"worker ended while shown: close", {show}, false, {true, true}},
      {"worker ended while hidden: close all the same", {show, hide}, false, {false, true}},
      {"worker ended before any request: close", {}, false, {false, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LogCapture log;
    Behaviour b;
    FrameRef& ref = b;
    for (const bool request : row.requests) request ? ref._show() : ref._hide();
    EXPECT_EQ(b.decide_tick(row.worker_alive), row.expected);
    const std::vector<std::string> closing = {"INFO: detected end of worker thread, closing myself"};
    EXPECT_EQ(log.records(), row.expected.close ? closing : std::vector<std::string>{});
  }
}

TEST(FrameBehaviour, ARequestFromAnotherThreadReachesTheNextTick) {
  Behaviour b;
  krolib::Thread requester("requester", [&] { b._show(); });
  requester.start();
  requester.join();
  EXPECT_TRUE(b.decide_tick(true).visible);
}

TEST(FrameBehaviour, LoadingTheSplashImageLogsWhatWasAskedAndWhetherItLoaded) {
  struct Row {
    const char* name;
    std::optional<std::string> bitmap_fn;
    bool loads;
    std::vector<std::string> records;
  };
  const Row rows[] = {
      {"no path", std::nullopt, true, {"INFO: no bitmap path specified!"}},
      {"a usable image", "/kro7/splash.bmp", true, {"INFO: loading bitmap from /kro7/splash.bmp"}},
      {"no usable image", "/kro7/splash.bmp", false,
       {"INFO: loading bitmap from /kro7/splash.bmp", "ERROR: failed to load bitmap!"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LogCapture log;
    std::vector<std::string> loaded;
    Behaviour::load_bitmap(row.bitmap_fn, [&](const std::string& fn) {
      loaded.push_back(fn);
      return row.loads;
    });
    EXPECT_EQ(log.records(), row.records);
    EXPECT_EQ(loaded, row.bitmap_fn ? std::vector<std::string>{*row.bitmap_fn} : std::vector<std::string>{});
  }
}

TEST(FrameBehaviour, TheCloseHandlerLogsItsLineAtDebug) {
  const LogCapture log;
  Behaviour::log_close_event();
  EXPECT_EQ(log.records(), std::vector<std::string>{"DEBUG: closeEvent"});
}

TEST(FrameBehaviour, TicksEvery100Milliseconds) {
  EXPECT_EQ(FrameBehaviour::tick_period, std::chrono::milliseconds(100));
}

}  // namespace
