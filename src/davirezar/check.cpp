// Each check mirrors one step of the start-up or of a program's start and stop, in their order,
// and goes on after a fault so that one run lists them all. The supervisor's own code decides
// wherever it can: the check calls it and turns its error into a finding.
#include "davirezar/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "davirezar/check/findings.h"
#include "davirezar/check/image_size.h"
#include "davirezar/check/installation.h"
#include "davirezar/check/definition.h"
#include "davirezar/check/paths.h"
#include "davirezar/check/programs.h"
#include "davirezar/check/port.h"
#include "davirezar/gui/frame_layout.h"
#include "davirezar/program.h"
#include "davirezar/status_file.h"
#include "davirezar/web.h"
#include "krolib/codec.h"
#include "krolib/configparser.h"
#include "krolib/files.h"
#include "krolib/fs.h"
#include "krolib/port_probe.h"
#include "krolib/process.h"
#include "krolib/records.h"
#include "krolib/root.h"
#include "krolib/shlex.h"
#include "krolib/platform/system.h"

namespace davirezar {

namespace fs = std::filesystem;
using check::is_dir;
using check::is_present;
using check::kind_of;
using check::native;
using check::not_a_folder;
using check::shown;
using check::image_head_size;
using check::image_size;

const std::string check_usage = fmt::format(R"(
loader-check.

Usage:
  loader-check [options]

Options:
  -d, --datadir=<path>       Path to data directory.
  -l=<fn>                    Path to load list [default: load.list].
  --start=<prog1,prog2,...>  Manually override start list.
  --json                     Print the findings as JSON.
  --port=<port>              Control port to look at [default: {}].

The check ends within 30 seconds whatever a file or a peer on the port does (the
port's probe within 2 of them); what it has not reached by then is an error.
)",
                                             web::web_port);

CheckSettings::CheckSettings() : log_dir(krolib::kro_path("log")), port(web::web_port) {}

int CheckResult::errors() const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [](const Finding& f) { return f.severity == Severity::error; }));
}

int CheckResult::warnings() const { return static_cast<int>(findings.size()) - errors(); }

namespace {

class Checker {
 public:
  explicit Checker(check::CheckState& state)
      : _args(state.args), _settings(state.settings), _out(state), _port(_settings.port, _settings.probe_timeout) {}

  void run() {
    if (!_out.at("the log folder")) return;
    check::check_log_folder(_out, _settings.log_dir);
    if (!_out.at("the data directory")) return;
    const std::optional<std::string> datadir = check::check_datadir(_out, _args);
    if (!_out.at("the KRO8 marker")) return;
    const bool is_kro8 = check::check_generation(_out);
    if (!_out.at("the splash image")) return;
    check::check_splash(_out, is_kro8);
    if (datadir) check::check_programs(_out, _port, _args, *datadir);
    if (!_out.at(fmt::format("port {}", _settings.port))) return;
    check::check_port(_out, _port);
  }

 private:
  const Args& _args;
  const CheckSettings& _settings;
  check::Findings _out;
  check::PortHolder _port;
};

std::string plural(int n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

}  // namespace

CheckResult check_installation(const Args& args, const CheckSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
  auto state = std::make_shared<check::CheckState>(args, settings);
  std::thread([state] {
    try {
      Checker(*state).run();
    } catch (const std::exception& e) {
      std::lock_guard lock(state->mutex);
      state->result.findings.push_back(
          {"", 0, Severity::error, fmt::format("the check failed at {}: {}", state->step, krolib::printable(e.what()))});
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->ended.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  if (state->ended.wait_until(lock, deadline, [&] { return state->done; })) return std::move(state->result);
  state->over = true;
  CheckResult result = state->result;
  result.complete = false;
  result.findings.push_back(
      {"", 0, Severity::error,
       fmt::format("the check did not end within its {:g} s: it stopped at {}, and what follows is not checked",
                   static_cast<double>(settings.time_limit.count()) / 1000, state->step)});
  return result;
}

std::string render_finding(const Finding& f) {
  const std::string file = f.file.empty() ? std::string("loader-check") : f.file;
  const std::string where = f.line == 0 ? file : fmt::format("{}:{}", file, f.line);
  return fmt::format("{}: {}: {}", where, f.severity == Severity::error ? "error" : "warning", f.message);
}

std::string render_text(const CheckResult& result) {
  std::string out;
  for (const Finding& f : result.findings) out += render_finding(f) + "\n";
  out += fmt::format("loader-check: {}, {} ({} in {})\n", plural(result.errors(), "error"),
                     plural(result.warnings(), "warning"), plural(static_cast<int>(result.definitions), "definition"),
                     result.datadir.empty() ? std::string("no datadir") : shown(result.datadir));
  return out;
}

std::string render_json(const CheckResult& result) {
  krolib::List findings;
  for (const Finding& f : result.findings) {
    krolib::Map m;
    m.append_unique("file", f.file);
    m.append_unique("line", f.line == 0 ? krolib::Value() : krolib::Value(static_cast<long long>(f.line)));
    m.append_unique("severity", f.severity == Severity::error ? "error" : "warning");
    m.append_unique("message", f.message);
    findings.emplace_back(std::move(m));
  }
  krolib::Map out;
  out.append_unique("datadir", result.datadir.empty() ? krolib::Value() : krolib::Value(result.datadir));
  out.append_unique("definitions", static_cast<long long>(result.definitions));
  out.append_unique("errors", result.errors());
  out.append_unique("warnings", result.warnings());
  out.append_unique("findings", std::move(findings));
  return krolib::to_json(krolib::Value(std::move(out))) + "\n";
}

int check_main(int argc, char** argv) {
  auto command_line = parse_command_line_or_exit(check_usage.c_str(), argc, argv);
  if (const int* status = std::get_if<int>(&command_line)) return *status;
  const Args& args = std::get<Args>(command_line);
  CheckSettings settings;
  const std::string port = text_arg(args, "--port").value_or("");
  const std::optional<std::uint16_t> parsed = parse_port(port);
  if (!parsed) {
    std::cerr << "--port takes a port number from 1 to 65535, not '" << port << "'\n" << check_usage;
    return 2;
  }
  settings.port = *parsed;
  const CheckResult result = check_installation(args, settings);
  // A console shows every letter only through the console's own call; what is redirected, and the
  // JSON always, is UTF-8.
  if (flag_arg(args, "--json")) {
    std::cout << render_json(result) << std::flush;
  } else if (const std::string text = render_text(result); !krolib::platform::write_console(stdout, text)) {
    std::cout << text << std::flush;
  }
  // A check cut off by its time limit may still be held in the system on its thread: the process
  // ends without it.
  if (!result.complete) std::_Exit(result.exit_status());
  return result.exit_status();
}

}  // namespace davirezar
