// Each check mirrors one step of the start-up or of a program's start and stop, in their order,
// and goes on after a fault so that one run lists them all. The supervisor's own code decides
// wherever it can: the rooms in check/ call it and turn its error into a finding.
#include "davirezar/check.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "davirezar/check/findings.h"
#include "davirezar/check/installation.h"
#include "davirezar/check/port.h"
#include "davirezar/check/programs.h"
#include "krolib/codec.h"

namespace davirezar {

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
    if (datadir) {
      if (!_out.at("the load list")) return;
      check::check_programs(_out, _port, _args, *datadir);
    }
    if (!_out.at(fmt::format("port {}", _settings.port))) return;
    check::check_port(_out, _port);
  }

 private:
  const Args& _args;
  const CheckSettings& _settings;
  check::Findings _out;
  check::PortHolder _port;
};

}  // namespace

CheckResult check_installation(const Args& args, const CheckSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
  auto state = std::make_shared<check::CheckState>(args, settings);
  std::thread checking([state] {
    try {
      Checker(*state).run();
    } catch (const std::exception& e) {
      check::Findings(*state).error("", 0, fmt::format("the check failed at {}: {}", state->step,
                                                       krolib::printable(e.what())));
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->ended.notify_all();
  });
  std::unique_lock lock(state->mutex);
  if (state->ended.wait_until(lock, deadline, [&] { return state->done; })) {
    CheckResult result = std::move(state->result);
    lock.unlock();
    // Joined, not left to end while the process exits: MinGW's runtime may hang an exit that a
    // thread is still leaving.
    checking.join();
    return result;
  }
  // Still held in the system (a file, the file system): the caller ends the process without it.
  checking.detach();
  state->over = true;
  CheckResult result = state->result;
  result.complete = false;
  result.findings.push_back(
      {"", 0, Severity::error,
       fmt::format("the check did not end within its {:g} s: it stopped at {}, and what follows is not checked",
                   static_cast<double>(settings.time_limit.count()) / 1000, state->step)});
  return result;
}

}  // namespace davirezar
