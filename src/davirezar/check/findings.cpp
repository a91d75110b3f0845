#include "davirezar/check/findings.h"

#include "davirezar/check/paths.h"

namespace davirezar::check {

bool Findings::at(std::string step) {
  std::lock_guard lock(_state.mutex);
  _state.step = std::move(step);
  return !_state.over;
}

void Findings::add(Severity severity, const std::string& file, std::size_t line, std::string message) {
  std::lock_guard lock(_state.mutex);
  _state.result.findings.push_back({shown(file), line, severity, std::move(message)});
}

void Findings::set_datadir(const std::string& datadir) {
  std::lock_guard lock(_state.mutex);
  _state.result.datadir = datadir;
}

void Findings::count_definition() {
  std::lock_guard lock(_state.mutex);
  ++_state.result.definitions;
}

}  // namespace davirezar::check
