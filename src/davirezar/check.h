// loader-check: an installation checked before the supervisor meets it, with the start-up's own
// rules (launch.h, read_definition and Program, the path rewrite, the command-line splitter, the
// process creator's program search) and without starting, writing or deleting anything. Each fault
// is a finding, `file:line: error|warning: message`; an error is what ends the supervisor at
// start-up or keeps a program from starting or stopping, a warning what it runs on with. Never
// blocks on what lies at a path (FIFOs, devices) and reads files within the supervisor's bounds;
// the check as a whole ends within its time limit, whatever a file, the file system or a peer on
// the port does, and what it had not reached by then is an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The usage text of loader-check: -d, -l and --start as the supervisor takes them.
extern const std::string check_usage;

// Checks the installation that the supervisor would start with `args` (parsed against
// check_usage) from the current working directory.
CheckResult check_installation(const Args& args, const CheckSettings& settings = {});

// "data/a.ini:3: error: no option 'Directory' in section: 'General'"; a finding without a line
// leaves it out, one without a file begins with "loader-check".
std::string render_finding(const Finding& f);
// The findings one a line, then "loader-check: 1 error, 0 warnings (4 definitions in data)".
std::string render_text(const CheckResult& result);
// {"datadir": "data", "definitions": 4, "errors": 1, "warnings": 0, "findings": [{"file": ...,
// "line": 3 or null, "severity": "error", "message": ...}]}
std::string render_json(const CheckResult& result);

// The entry of loader-check: the findings on standard output (--json: as JSON), exit status 0
// without errors, 1 with errors, 2 for a command line that does not fit the usage.
int check_main(int argc, char** argv);

}  // namespace davirezar
