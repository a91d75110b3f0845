// The status view's snapshot: the supervisor's version, start time and phase, the progress, and
// per program of the set (in the order of first insertion, dropped ones included) its key,
// definition file name, state, pid, start time, start duration against its StartTimeout, last
// status read and start count, its last end (exit code or signal), restarts and stall, the reason
// to show for its state, and its last records of the log, with the last runs' start-up durations;
// and its JSON form
// (GET /status.json). Taken from what the worker recorded, copied under the program set's lock;
// it reads no status file and never waits for the worker. Shows no command lines, arguments or
// directories. Nothing here throws but std::bad_alloc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "davirezar/history.h"
#include "davirezar/phase.h"
#include "davirezar/program_facts.h"
#include "davirezar/program_set.h"
#include "davirezar/status/program_log.h"
#include "krolib/value.h"

namespace davirezar {

struct ProgramRow {
  std::string key;
  std::string definition;  // the definition file's name, without its directory
  ProgramFacts::Copy facts;
  std::optional<long> pid;
  std::int64_t start_timeout = 0;
  std::vector<ProgramLog::Entry> log;
};

struct StatusSnapshot {
  std::chrono::system_clock::time_point taken_at;
  std::chrono::steady_clock::time_point taken_steady;
  PhaseTracker::Copy phase;
  double progress = 0;
  std::vector<ProgramRow> programs;
  std::vector<RunSummary> runs;
};

// When this process started (as near as static initialisation gets).
std::chrono::system_clock::time_point process_started_at() noexcept;

// The progress is the share of the set's programs that are up by their facts (is_up, where
// program_set.h says how the window's bar differs); the pid is shown while the program is
// starting, running, failed to start (its child is left running) or stopping.
// With `log`, each row gets the program's last records, the program's own command lines and
// directory cut out of them should an error's words have carried one.
StatusSnapshot take_snapshot(const ProgramSet& progs, const PhaseTracker& phase, const RunHistory* history,
                             const ProgramLog* log = nullptr);

// Why the program is in its state, for the operator, at `now`; nullopt where nothing needs saying:
//   failed      "failed to start: no status 2 within 30 s" ("failed to start" without a reason);
//               the same while it is stopped after it
//   restarting  "ended with exit code 3 after 2 s, restarting in 4 s"
//   dropped     "ended by signal 9 after 3 min"
//   stalled     "stalled for 40 s"
//   running     "restarted 2 times, last ended with exit code 3" (after restarts)
// Spans are rounded to whole seconds below 2 minutes, to minutes below 2 hours, else to hours.
std::optional<std::string> reason(const ProgramFacts::Copy& facts, std::chrono::system_clock::time_point now);

// The JSON document of GET /status.json (field names in the README):
//   {"version": "12.3", "build": "12.3.0.20", "started_at": 1.7e9, "now": 1.7e9, "phase": "starting", "step": 2,
//    "steps": 4, "run_started_at": 1.7e9, "progress": 0.25, "programs": [{"key": "a.ini",
//    "definition": "a.ini", "state": "running", "pid": 412, "started_at": 1.7e9,
//    "start_duration": 1.52, "start_timeout": 30, "start_result": "ready", "last_status": 2,
//    "starts": 1, "exit_code": 3, "signal": null, "ended_at": 1.7e9, "restarts": 1, "next_start_at": 1.7e9,
//    "stalled_since": null, "reason": "ended with exit code 3 after 2 s, restarting in 4 s",
//    "log": [{"t": 1.7e9, "level": "INFO", "text": "starting"}, ...]}, ...], "runs": [{"t": 1.7e9, "duration": 8.1, "outcome": "started"}, ...]}
krolib::Map to_value(const StatusSnapshot& snapshot);
std::string status_json(const StatusSnapshot& snapshot);

}  // namespace davirezar
