// Debian's prometheus package for the metrics tests: promtool to check an exposition or a rules
// file, and a Prometheus server on a free loopback port with a generated configuration and a
// temporary storage folder, stopped by its pid. `prometheus_unavailable()` says why they cannot run here
// (not installed), so that only then a test skips.
#pragma once

#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "krolib/http_server.h"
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

// A Prometheus server on 127.0.0.1 and a free port, scraping `target` every second, with
// `rule_file` loaded and its storage in a folder of its own; stopped by its pid (SIGTERM, then
// the kill of AsyncRun) when the object goes.
class PrometheusServer {
 public:
  PrometheusServer(const fs::path& dir, const std::string& target, const fs::path& rule_file) : _dir(dir) {
    // A port the system had free a moment ago; Prometheus fails its start should another
    // process take it meanwhile, and the test then says so.
    {
      const krolib::KroHttpServer probe("127.0.0.1", 0, [](const krolib::KroRequest&) { return krolib::KroResponse{}; });
      _port = probe.server_port();
    }
    write_file(dir / "prometheus.yml", fmt::format("global:\n"
                                                   "  scrape_interval: 1s\n"
                                                   "  evaluation_interval: 1s\n"
                                                   "rule_files:\n"
                                                   "  - '{}'\n"
                                                   "scrape_configs:\n"
                                                   "  - job_name: loader\n"
                                                   "    static_configs:\n"
                                                   "      - targets: ['{}']\n",
                                                   rule_file.string(), target));
    _run = std::make_unique<AsyncRun>(
        std::vector<std::string>{"prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir / "tsdb").string(),
                                 fmt::format("--web.listen-address=127.0.0.1:{}", _port)},
        dir);
  }
  ~PrometheusServer() {
    if (_run->running()) ::kill(_run->pid(), SIGTERM);
    _run->wait(10s);
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  std::uint16_t port() const { return _port; }
  bool running() { return _run->running(); }
  std::string err() const { return _run->err(); }

  // The JSON answer of the HTTP query API for an instant query, or empty when it does not answer.
  std::string query(const std::string& promql) {
    const RunResult r = run_command({"curl", "-sS", "--max-time", "5", "--get", "--data-urlencode", "query=" + promql,
                                     fmt::format("http://127.0.0.1:{}/api/v1/query", _port)},
                                    _dir, 10s);
    return r.status == 0 ? r.out : std::string();
  }

 private:
  fs::path _dir;
  std::uint16_t _port = 0;
  std::unique_ptr<AsyncRun> _run;
};

}  // namespace kro_testing
