// Headless Chromium for the browser tests: started with a fresh profile and the flags that keep it
// off the network, on one URL, and ended when the test is done. `unavailable()` says why it cannot
// run here (not installed), so that only then a test skips.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "krolib/process.h"
#include "support/http_client.h"
#include "support/testing.h"

namespace kro_testing {

class Chromium {
 public:
  static std::string executable() { return "chromium"; }

  // nullopt when Chromium can run here, otherwise the reason it cannot.
  static std::optional<std::string> unavailable() {
    const RunResult r = run_command({executable(), "--version"}, fs::current_path(), 60s);
    if (r.status != 0) return "chromium is not installed (Debian package 'chromium'): " + r.err;
    return std::nullopt;
  }

  explicit Chromium(const std::string& url) {
    std::vector<std::string> argv = {executable(),
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + _profile.str()};
    // Its sandbox refuses to start as root.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back(url);
    // Chromium talks a lot on its standard streams; a shell sends that to a file.
    std::string command = "exec";
    for (const std::string& a : argv) command += " '" + a + "'";
    command += " >'" + (_profile / "chromium.out").string() + "' 2>&1";
    _process = krolib::Process::spawn({"/bin/sh", "-c", command}, _profile.str());
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  ~Chromium() {
    if (!_process->poll()) {
      _process->terminate();
      if (!wait_until([&] { return _process->poll(); }, 5s)) _process->kill();
    }
    _process->wait();
  }

  bool exited() { return _process->poll(); }
  std::optional<int> returncode() { return _process->returncode(); }
  std::string output() const {
    const fs::path out = _profile / "chromium.out";
    return fs::exists(out) ? read_file(out) : "";
  }

 private:
  TempDir _profile;
  std::shared_ptr<krolib::Process> _process;
};

// The page a browser loads from one loopback origin to post a quit request to another.
inline std::string cross_origin_quit_page(std::uint16_t endpoint_port) {
  return "<!doctype html>\n<title>quit</title>\n<script>\n"
         "fetch('http://127.0.0.1:" +
         std::to_string(endpoint_port) +
         "/quit', {method: 'POST', headers: {'Content-Type': 'application/json'}})\n"
         "  .then(r => fetch('/report?status=' + r.status))\n"
         "  .catch(e => fetch('/report?error=' + encodeURIComponent(String(e))));\n"
         "</script>\n";
}

// Serves, from a loopback origin of its own, the page that posts the quit request to
// `endpoint_port`, and keeps what the page reports of its fetch ("status=200" or "error=...").
class QuitPage {
 public:
  explicit QuitPage(std::uint16_t endpoint_port)
      : _server([this, endpoint_port](const krolib::KroRequest& r) {
          krolib::KroResponse resp;
          if (r.get("PATH_INFO") == "/report") {
            std::lock_guard lock(_mutex);
            _reports.push_back(r.get("QUERY_STRING"));
          } else {
            resp.headers.add("Content-Type", "text/html; charset=utf-8");
            resp.body = cross_origin_quit_page(endpoint_port);
          }
          return resp;
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(_server.port()) + "/"; }
  std::vector<std::string> reports() const {
    std::lock_guard lock(_mutex);
    return _reports;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _reports;
  TestServer _server;  // last: it stops before the reports go
};

}  // namespace kro_testing
