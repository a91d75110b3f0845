// What one program went through in this run, recorded by the worker as it happens (start, the
// status reads of the waits, stop, the sweep that drops it), so that the status view can show it
// without reading a status file or waiting for the worker. Never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace davirezar {

enum class ProgramState { not_started, starting, running, failed, stopping, stopped, dropped, restarting, stalled };

// The names of the status view: "not_started", "starting", "running", "failed", "stopping",
// "stopped", "dropped", "restarting", "stalled".
constexpr std::string_view state_name(ProgramState state) noexcept {
  switch (state) {
    case ProgramState::not_started: return "not_started";
    case ProgramState::starting: return "starting";
    case ProgramState::running: return "running";
    case ProgramState::failed: return "failed";
    case ProgramState::stopping: return "stopping";
    case ProgramState::stopped: return "stopped";
    case ProgramState::dropped: return "dropped";
    case ProgramState::restarting: return "restarting";
    case ProgramState::stalled: return "stalled";
  }
  return "unknown";
}

// Written by the worker thread, read by the control endpoint's connection threads; the lock is
// held only to write one fact or to copy them all, so a reader never sees half a transition.
class ProgramFacts {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Copy {
    ProgramState state = ProgramState::not_started;
    int starts = 0;
    std::optional<SystemTime> started_at;
    std::optional<SteadyTime> started_steady;
    // From the last start to its result: status 2 read (true) or given up (false).
    std::optional<std::chrono::steady_clock::duration> start_duration;
    std::optional<bool> start_result;
    std::optional<std::int64_t> last_status;
    // Why the last start failed, for the operator: "no status 2 within 30 s", "cannot start: ...".
    std::optional<std::string> start_failure;
    // The last end of its process that the supervisor did not ask for: when, and its exit code or
    // (POSIX) the signal that ended it.
    std::optional<SystemTime> ended_at;
    std::optional<int> exit_code;
    std::optional<int> signal;
    // Restarts made in this run, and when the next one is due while it waits for it.
    int restarts = 0;
    std::optional<SystemTime> next_start_at;
    // Since when its status file has not been rewritten within its HeartbeatTimeout.
    std::optional<SystemTime> stalled_since;
  };

  void starting() {
    std::lock_guard lock(_mutex);
    _f.state = ProgramState::starting;
    ++_f.starts;
    _f.started_at = std::chrono::system_clock::now();
    _f.started_steady = std::chrono::steady_clock::now();
    _f.start_duration.reset();
    _f.start_result.reset();
  }
  void started(bool ok) {
    std::lock_guard lock(_mutex);
    _f.state = ok ? ProgramState::running : ProgramState::failed;
    _f.start_result = ok;
    if (ok) _f.start_failure.reset();
    _f.next_start_at.reset();
    _f.stalled_since.reset();
    if (_f.started_steady) _f.start_duration = std::chrono::steady_clock::now() - *_f.started_steady;
  }
  void start_failed(std::string why) {
    std::lock_guard lock(_mutex);
    _f.start_failure = std::move(why);
  }
  // Its process ended without being asked to: an exit code, or the signal that ended it.
  void ended(std::optional<int> exit_code, std::optional<int> signal) {
    std::lock_guard lock(_mutex);
    _f.ended_at = std::chrono::system_clock::now();
    _f.exit_code = exit_code;
    _f.signal = signal;
  }
  void restarting(SystemTime next_start_at) {
    std::lock_guard lock(_mutex);
    _f.state = ProgramState::restarting;
    ++_f.restarts;
    _f.next_start_at = next_start_at;
  }
  void stalled(SystemTime since) {
    std::lock_guard lock(_mutex);
    _f.state = ProgramState::stalled;
    _f.stalled_since = since;
  }
  void unstalled() {
    std::lock_guard lock(_mutex);
    if (_f.state == ProgramState::stalled) _f.state = ProgramState::running;
    _f.stalled_since.reset();
  }
  void stopping() { set_state(ProgramState::stopping); }
  void stopped() { set_state(ProgramState::stopped); }
  void dropped() { set_state(ProgramState::dropped); }
  // Each status read of a wait, whatever it gave (nullopt: no status to read).
  void status_read(std::optional<std::int64_t> status) {
    std::lock_guard lock(_mutex);
    _f.last_status = status;
  }

  // The last start's result alone, for the once-a-second passes that need no more.
  std::optional<bool> start_result() const {
    std::lock_guard lock(_mutex);
    return _f.start_result;
  }

  Copy copy() const {
    std::lock_guard lock(_mutex);
    return _f;
  }

 private:
  void set_state(ProgramState state) {
    std::lock_guard lock(_mutex);
    _f.state = state;
  }
  mutable std::mutex _mutex;
  Copy _f;
};

}  // namespace davirezar
