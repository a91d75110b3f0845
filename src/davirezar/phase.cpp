#include "davirezar/phase.h"

namespace davirezar {

std::string_view phase_name(Phase phase) noexcept {
  switch (phase) {
    case Phase::loading: return "loading";
    case Phase::starting: return "starting";
    case Phase::waiting: return "waiting";
    case Phase::monitoring: return "monitoring";
    case Phase::stopping: return "stopping";
    case Phase::ended: return "ended";
  }
  return "unknown";
}

void PhaseTracker::set(Phase phase, std::size_t index, std::size_t count) {
  std::lock_guard lock(_mutex);
  if (phase == Phase::starting && !_c.run_started_at) _c.run_started_at = std::chrono::system_clock::now();
  _c.phase = phase;
  _c.index = index;
  _c.count = count;
}

PhaseTracker::Copy PhaseTracker::copy() const {
  std::lock_guard lock(_mutex);
  return _c;
}

}  // namespace davirezar
