#include "davirezar/check/findings.h"

#include <algorithm>

#include "davirezar/check/paths.h"
#include "davirezar/web.h"
#include "krolib/root.h"

namespace davirezar {

CheckSettings::CheckSettings() : log_dir(krolib::kro_path("log")), port(web::web_port) {}

int CheckResult::errors() const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [](const Finding& f) { return f.severity == Severity::error; }));
}

int CheckResult::warnings() const { return static_cast<int>(findings.size()) - errors(); }

namespace check {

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

}  // namespace check

}  // namespace davirezar
