// Quit requests by POSIX signal: SIGTERM, SIGINT and SIGHUP ask the supervisor to quit, as the
// quit file does. `block_quit_signals` holds the three back in the calling thread and so in every
// thread started after it (a child gets a clean signal mask at its spawn); the main sequence calls
// it first, before any other thread exists. `QuitSignals` then takes them on a thread of its own:
// for each it logs INFO "received {signal name}, quitting" and calls its callback there, so no work
// happens in a signal handler. On Windows both do nothing: the window's close and the end of the
// session reach the window's closeEvent, which ends the run the same way. Nothing here throws
// except on allocation and when the thread cannot be started.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "krolib/thread.h"

namespace davirezar {

// How long one wait for a signal lasts, and so how soon `stop` is noticed.
inline constexpr std::chrono::milliseconds quit_signal_poll_period{200};

void block_quit_signals();

class QuitSignals {
 public:
  // Starts waiting at once; `on_quit` runs on the waiting thread, once per signal received.
  explicit QuitSignals(std::function<void()> on_quit,
                       std::chrono::milliseconds poll_period = quit_signal_poll_period);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Asks the thread to end and returns at once; the destructor waits for it (at most one
  // poll period). Signals that come later stay blocked and pending and are not acted on.
  void stop() noexcept;

 private:
  void _wait_loop();

  const std::function<void()> _on_quit;
  const std::chrono::milliseconds _poll_period;
  // Cleared by the owner's thread, read by the waiting thread.
  std::atomic<bool> _waiting{true};
  // Absent where there is nothing to wait for (Windows). Last, so that it is joined first.
  std::unique_ptr<krolib::Thread> _thread;
};

}  // namespace davirezar
