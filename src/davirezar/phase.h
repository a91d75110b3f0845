// The worker's phase (loading, starting, waiting, monitoring, stopping, ended), with the place of
// the program it starts or stops, as the status view shows it. Written by the worker thread, read
// by the control endpoint's connection threads. Nothing here throws.
// Kept as they are: the phases' names, which /status.json and /metrics publish to their readers.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace davirezar {

enum class Phase { loading, starting, waiting, monitoring, stopping, ended };

// "loading", "starting", "waiting", "monitoring", "stopping", "ended"
std::string_view phase_name(Phase phase) noexcept;

// The worker's phase with, while it starts or stops programs, the program's place (from 0) and
// how many there are. The lock is held only to write or to copy.
class PhaseTracker {
 public:
  struct Copy {
    Phase phase = Phase::loading;
    std::size_t index = 0;
    std::size_t count = 0;
    // When the start phase began; absent before it.
    std::optional<std::chrono::system_clock::time_point> run_started_at;
  };
  void set(Phase phase, std::size_t index = 0, std::size_t count = 0);
  Copy copy() const;

 private:
  mutable std::mutex _mutex;
  Copy _c;
};

}  // namespace davirezar
