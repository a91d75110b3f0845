#include "davirezar/restart_policy.h"

#include <algorithm>

namespace davirezar {

RestartBackoff::Decision RestartBackoff::after_end(bool failure, Duration ran) noexcept {
  if (_settings.mode == RestartMode::no || (_settings.mode == RestartMode::on_failure && !failure)) return {};
  if (ran > _settings.delay_max) {
    _in_row = 0;
    _next_delay = _settings.delay;
  }
  if (_in_row >= _settings.limit) return Decision{false, {}, _in_row, true};
  const Decision d{true, _next_delay, ++_in_row, false};
  // A cap below the first wait (a definition's own mistake) holds the wait at the first.
  _next_delay = std::min(_next_delay * 2, std::max(_settings.delay_max, _settings.delay));
  return d;
}

}  // namespace davirezar
