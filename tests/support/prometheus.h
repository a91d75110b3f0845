// Debian's prometheus package for the metrics tests: promtool to check an exposition or a rules
// file, and a Prometheus server on a free loopback port with a generated configuration and a
// temporary storage folder, stopped by its pid. `unavailable()` says why they cannot run here
// (not installed), so that only then a test skips.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/testing.h"

namespace kro_testing {

inline std::optional<std::string> prometheus_unavailable() {
  for (const char* tool : {"promtool", "prometheus"}) {
    const RunResult r = run_command({tool, "--version"}, fs::current_path(), 30s);
    if (r.status != 0)
      return fmt::format("{} cannot run (Debian package 'prometheus', installed by scripts/setup): {}", tool, r.err);
  }
  return std::nullopt;
}

// `promtool check metrics` on `exposition`, fed on its standard input from a file in `dir`.
inline RunResult promtool_check_metrics(const fs::path& dir, const std::string& exposition) {
  const fs::path fn = dir / "exposition.txt";
  write_file(fn, exposition);
  return run_command({"sh", "-c", "exec promtool check metrics < \"$0\"", fn.string()}, dir, 30s);
}

}  // namespace kro_testing
