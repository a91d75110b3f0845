// What becomes of a program whose process ended without being asked to: restarted after a delay
// that doubles with each restart in a row up to a cap, or let go. A run longer than the cap counts
// as a recovery and starts the count afresh; the limit of restarts in a row lets go of a program
// that keeps dying. Plain values and arithmetic: the worker keeps one RestartBackoff per program
// and drives it from its passes. Never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace davirezar {

// Restart=no|on-failure|always: an end that is not asked for is let go, restarted when it was a
// failure (an exit code other than 0, a signal, a forking program's status lost, a stall), or
// restarted whatever it was.
enum class RestartMode { no, on_failure, always };

// The defaults keep a program's end what it always was: dropped.
struct RestartSettings {
  using Duration = std::chrono::steady_clock::duration;
  RestartMode mode = RestartMode::no;
  Duration delay = std::chrono::seconds(1);       // RestartDelay: the first wait
  Duration delay_max = std::chrono::seconds(60);  // RestartDelayMax: the cap, and the run that resets
  int limit = 5;                                  // RestartLimit: restarts in a row
};

class RestartBackoff {
 public:
  using Duration = RestartSettings::Duration;

  explicit RestartBackoff(RestartSettings settings = {}) : _settings(settings), _next_delay(settings.delay) {}

  struct Decision {
    bool restart = false;
    Duration delay{};      // when restart: the wait before the start
    int restarts = 0;      // restarts in a row, this one included
    bool limit_reached = false;  // let go because of the limit (the others: the mode says so)
  };
  // The process ended after a run of `ran` (its start included); `failure` as RestartMode says.
  // With:  delay 1 s, max 4 s, limit 3:  ends after 0.1 s => 1 s, 2 s, 4 s, then let go;
  //        an end after a run of 5 s between them starts again at 1 s.
  Decision after_end(bool failure, Duration ran) noexcept;

  const RestartSettings& settings() const noexcept { return _settings; }
  // Restarts in a row so far, the last decided one included.
  int in_row() const noexcept { return _in_row; }

 private:
  RestartSettings _settings;
  int _in_row = 0;
  Duration _next_delay;
};

}  // namespace davirezar
