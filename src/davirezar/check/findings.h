// What the rooms of loader-check share: the findings and the check's settings and result, the
// state that the check's thread and its caller hold together, and `Findings`, through which a
// room reports each finding as it finds it and marks each step as it begins, so that a check cut
// off by its time limit says where it stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "davirezar/launch.h"

namespace davirezar {

enum class Severity { warning, error };

struct Finding {
  std::string file;  // the file or folder at fault; empty for the installation as a whole
  std::size_t line = 0;  // counted from 1; 0 when the fault has no line
  Severity severity = Severity::error;
  std::string message;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// The bounds that loader-check's help and the README state.
inline constexpr std::chrono::milliseconds default_probe_timeout{2000};
inline constexpr std::chrono::milliseconds default_check_time_limit{30000};

// What the check looks at besides the command line; the defaults are the supervisor's, tests
// point them elsewhere.
struct CheckSettings {
  std::string log_dir;  // default: the installation's log folder
  std::uint16_t port = 0;  // default: the control endpoint's port
  // Bounds the probe of a process that holds the port as a whole: the connect, the request and
  // its whole answer.
  std::chrono::milliseconds probe_timeout = default_probe_timeout;
  // Bounds the whole check: past it the check ends with what it has found, and one error naming
  // where it stopped.
  std::chrono::milliseconds time_limit = default_check_time_limit;
  CheckSettings();
};

struct CheckResult {
  std::vector<Finding> findings;
  std::string datadir;  // as the supervisor would take it; empty when there is none
  std::size_t definitions = 0;  // definition files looked at
  // False when the time limit ended the check: its last step may still be running, on a thread
  // of its own that the caller's process should not wait for (check_main ends without it).
  bool complete = true;
  int errors() const;
  int warnings() const;
  // 0 without errors, 1 with.
  int exit_status() const { return errors() > 0 ? 1 : 0; }
};

namespace check {

// What a check's thread and its caller share. The check may outlive the call (a step held in the
// system past the time limit, a share that does not answer), so it owns its inputs, and the
// findings pass to the caller under the lock.
struct CheckState {
  CheckState(const Args& a, const CheckSettings& s) : args(a), settings(s) {}
  const Args args;
  const CheckSettings settings;
  std::mutex mutex;
  std::condition_variable ended;
  // Guarded by `mutex`:
  CheckResult result;
  std::string step;  // what the check looks at, for the error when its time runs out
  bool done = false;
  bool over = false;  // the caller has taken the result: the check stops at its next step
};

// The check's side of the state; each call takes the lock for as long as it writes.
class Findings {
 public:
  explicit Findings(CheckState& state) : _state(state) {}
  // Each step begins here: false once the caller has given up waiting, so that a check cut off
  // does no more than the step it was in.
  bool at(std::string step);
  // `file` as the administrator finds it (`shown`).
  void add(Severity severity, const std::string& file, std::size_t line, std::string message);
  void error(const std::string& file, std::size_t line, std::string message) {
    add(Severity::error, file, line, std::move(message));
  }
  void warning(const std::string& file, std::size_t line, std::string message) {
    add(Severity::warning, file, line, std::move(message));
  }
  void set_datadir(const std::string& datadir);
  void count_definition();

 private:
  CheckState& _state;
};

}  // namespace check

}  // namespace davirezar
