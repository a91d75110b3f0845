#include "davirezar/status/metrics.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "davirezar/version.h"
#include "krolib/codec.h"

namespace davirezar {

namespace {

constexpr std::array all_phases{Phase::loading, Phase::starting, Phase::waiting, Phase::monitoring, Phase::stopping,
                                Phase::ended};
constexpr std::array all_states{ProgramState::not_started, ProgramState::starting, ProgramState::running,
                                ProgramState::failed,      ProgramState::stopping, ProgramState::stopped,
                                ProgramState::dropped,     ProgramState::restarting, ProgramState::stalled};

// Go's strconv formatting, which Prometheus reads back exactly: the shortest form that round-trips.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(_out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, double value) { fmt::format_to(std::back_inserter(_out), "{} {}\n", name, number(value)); }
  void sample(std::string_view name, std::string_view label, std::string_view label_value, double value) {
    fmt::format_to(std::back_inserter(_out), "{}{{{}=\"{}\"}} {}\n", name, label, escape_label_value(label_value),
                   number(value));
  }
  void sample(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              double value) {
    _out.append(name);
    char separator = '{';
    for (const auto& [label, label_value] : labels) {
      fmt::format_to(std::back_inserter(_out), "{}{}=\"{}\"", separator, label, escape_label_value(label_value));
      separator = ',';
    }
    fmt::format_to(std::back_inserter(_out), "}} {}\n", number(value));
  }
  void sample(std::string_view name, std::string_view key, std::string_view label, std::string_view label_value,
              double value) {
    fmt::format_to(std::back_inserter(_out), "{}{{key=\"{}\",{}=\"{}\"}} {}\n", name, escape_label_value(key), label,
                   escape_label_value(label_value), number(value));
  }
  std::string take() { return std::move(_out); }

 private:
  std::string _out;
};

// The start phase of this process, once it has ended: the history's last run when it began with
// this process's start phase (the history also holds the runs of earlier processes).
const RunSummary* this_run(const StatusSnapshot& s) {
  if (s.runs.empty() || !s.phase.run_started_at) return nullptr;
  const RunSummary& last = s.runs.back();
  // The worker stamps the run with the phase's start; a microsecond of rounding either way.
  return std::abs(last.t - unix_seconds(*s.phase.run_started_at)) < 1e-3 ? &last : nullptr;
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string metrics_text(const StatusSnapshot& s, const krolib::ProcessStats& process) {
  Exposition e;
  e.family("loader_info", "gauge", "The supervisor's version and build, as labels; always 1.");
  e.sample("loader_info", {{"version", version}, {"build", build_version()}}, 1);

  e.family("loader_phase", "gauge", "The supervisor's phase: 1 for the current one, 0 for the others.");
  for (const Phase p : all_phases) e.sample("loader_phase", "phase", phase_name(p), p == s.phase.phase ? 1 : 0);

  e.family("loader_progress_ratio", "gauge", "Share of the programs in the set that run, as the window's progress bar shows it (0 to 1).");
  e.sample("loader_progress_ratio", s.progress);

  // Keys are written as the load list or a start file gave them; labels must be UTF-8.
  std::vector<std::string> keys;
  keys.reserve(s.programs.size());
  for (const ProgramRow& p : s.programs) keys.push_back(krolib::json_text(p.key));

  e.family("loader_program_up", "gauge", "1 while the program runs (reported status 2 and not stopped or dropped since), else 0.");
  for (std::size_t i = 0; i < s.programs.size(); ++i)
    e.sample("loader_program_up", "key", keys[i], is_up(s.programs[i].facts) ? 1 : 0);

  e.family("loader_program_state", "gauge", "The program's state: 1 for the current one, 0 for the others.");
  for (std::size_t i = 0; i < s.programs.size(); ++i)
    for (const ProgramState st : all_states)
      e.sample("loader_program_state", keys[i], "state", state_name(st), st == s.programs[i].facts.state ? 1 : 0);

  e.family("loader_program_start_duration_seconds", "gauge",
           "Seconds the program took to report status 2 at its last start; absent until it has.");
  for (std::size_t i = 0; i < s.programs.size(); ++i) {
    const ProgramFacts::Copy& f = s.programs[i].facts;
    if (f.start_result == true && f.start_duration)
      e.sample("loader_program_start_duration_seconds", "key", keys[i],
               std::chrono::duration<double>(*f.start_duration).count());
  }

  e.family("loader_program_starts_total", "counter", "Starts of the program in this run of the supervisor.");
  for (std::size_t i = 0; i < s.programs.size(); ++i)
    e.sample("loader_program_starts_total", "key", keys[i], s.programs[i].facts.starts);

  e.family("loader_program_restarts_total", "counter", "Restarts of the program after its process ended in this run of the supervisor.");
  for (std::size_t i = 0; i < s.programs.size(); ++i)
    e.sample("loader_program_restarts_total", "key", keys[i], s.programs[i].facts.restarts);

  e.family("loader_program_stalled", "gauge",
           "1 while the program's process lives but its status file has not been rewritten within its HeartbeatTimeout, else 0.");
  for (std::size_t i = 0; i < s.programs.size(); ++i)
    e.sample("loader_program_stalled", "key", keys[i], s.programs[i].facts.state == ProgramState::stalled ? 1 : 0);

  e.family("loader_program_last_exit_code", "gauge",
           "The exit code of the program's last end that the supervisor did not ask for; absent until one, and after an end by a signal.");
  for (std::size_t i = 0; i < s.programs.size(); ++i) {
    const ProgramFacts::Copy& f = s.programs[i].facts;
    if (f.exit_code && !f.signal) e.sample("loader_program_last_exit_code", "key", keys[i], *f.exit_code);
  }

  e.family("loader_program_start_timeout_seconds", "gauge", "The program's StartTimeout: how long a start waits for status 2.");
  for (std::size_t i = 0; i < s.programs.size(); ++i)
    e.sample("loader_program_start_timeout_seconds", "key", keys[i], static_cast<double>(s.programs[i].start_timeout));

  const RunSummary* run = this_run(s);
  e.family("loader_start_phase_duration_seconds", "gauge",
           "Seconds from the first start to the last result of this run's start phase; absent until it has ended.");
  if (run) e.sample("loader_start_phase_duration_seconds", run->duration);
  e.family("loader_start_phase_all_started", "gauge",
           "1 when every program of this run's start phase reported status 2, 0 when one failed; absent until it has ended.");
  if (run) e.sample("loader_start_phase_all_started", run->all_started ? 1 : 0);

  e.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  if (process.cpu_seconds) e.sample("process_cpu_seconds_total", *process.cpu_seconds);
  e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  if (process.resident_memory_bytes)
    e.sample("process_resident_memory_bytes", static_cast<double>(*process.resident_memory_bytes));
  e.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  if (process.virtual_memory_bytes)
    e.sample("process_virtual_memory_bytes", static_cast<double>(*process.virtual_memory_bytes));
  e.family("process_open_fds", "gauge", "Number of open file descriptors (handles on Windows).");
  if (process.open_fds) e.sample("process_open_fds", static_cast<double>(*process.open_fds));
  e.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  if (process.max_fds) e.sample("process_max_fds", static_cast<double>(*process.max_fds));
  e.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  if (process.start_time_seconds) e.sample("process_start_time_seconds", *process.start_time_seconds);
  return e.take();
}

}  // namespace davirezar
