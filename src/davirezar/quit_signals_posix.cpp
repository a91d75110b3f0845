#include "davirezar/quit_signals.h"

#include <signal.h>

#include <string_view>

#include <fmt/format.h>

#include "davirezar/event_log.h"
#include "krolib/error.h"
#include "krolib/logging.h"

namespace davirezar {

namespace {

struct QuitSignal {
  int number;
  std::string_view name;
};

constexpr QuitSignal quit_signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

sigset_t quit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& s : quit_signals) sigaddset(&set, s.number);
  return set;
}

std::string_view signal_name(int number) {
  for (const auto& s : quit_signals)
    if (s.number == number) return s.name;
  return "an unknown signal";
}

}  // namespace

void block_quit_signals() {
  const sigset_t set = quit_signal_set();
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw krolib::OsError("cannot block the quit signals", rc);
}

QuitSignals::QuitSignals(std::function<void()> on_quit, std::chrono::milliseconds poll_period)
    : _on_quit(std::move(on_quit)), _poll_period(poll_period) {
  _thread = std::make_unique<krolib::Thread>("quit-signals", [this] { _wait_loop(); },
                                             krolib::Thread::Kind::joinable);
  _thread->start();
}

QuitSignals::~QuitSignals() {
  stop();
  if (_thread) _thread->join();
}

void QuitSignals::stop() noexcept { _waiting.store(false); }

void QuitSignals::_wait_loop() {
  const sigset_t set = quit_signal_set();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(_poll_period);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(_poll_period - seconds);
  const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
  while (_waiting.load()) {
    // Takes a signal only because every thread of the process blocks the three: one that did not
    // would receive it instead, and the default action would end the process.
    const int number = sigtimedwait(&set, nullptr, &timeout);
    if (number < 0) continue;  // EAGAIN at the timeout, EINTR
    krolib::log::info(fmt::format("received {}, quitting", signal_name(number)));
    event_log::report(event_log::EventId::quit_requested, {fmt::format("the signal {}", signal_name(number))});
    _on_quit();
  }
}

}  // namespace davirezar
