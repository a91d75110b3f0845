// The start-up history: one JSON line per run in "{root}/log/loader-runs.jsonl" (time, total
// start-up duration, each program's time to readiness and outcome), kept bounded, and the last
// runs held in memory for the status view. Nothing here throws: a damaged or unreadable file is
// logged once at WARNING and set aside as "{fn}.damaged", a file that cannot be written is logged
// once at WARNING, and the supervisor goes on either way.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "davirezar/kept_file.h"
#include "davirezar/program_set.h"
#include "krolib/value.h"

namespace davirezar {

inline constexpr const char* history_fn = "log/loader-runs.jsonl";

// Unix time in seconds, to the microsecond, as the history and the status view write times.
double unix_seconds(std::chrono::system_clock::time_point t) noexcept;

// The bounds; the defaults are the supervisor's, tests make them small.
struct HistorySettings {
  // Past this many records the file is rewritten with the last `keep_records`.
  std::size_t max_records = 1000;
  std::size_t keep_records = 500;
  // Runs held in memory for the status view's chart.
  std::size_t recent_runs = 20;
};

// What the chart shows of one run.
struct RunSummary {
  double t = 0;         // Unix time of the start phase's beginning, seconds
  double duration = 0;  // seconds from the first start to the last result
  bool all_started = false;
};

// One run's record: {"t": ..., "duration": ..., "outcome": "started" | "failed", "programs":
// [{"key": ..., "ready_after": seconds | null, "outcome": "running" | "failed" | "not_started"}]}.
krolib::Map make_run_record(std::chrono::system_clock::time_point t, std::chrono::steady_clock::duration duration,
                            bool all_started, const std::vector<ProgramSet::Known>& programs);

class RunHistory {
 public:
  explicit RunHistory(std::string fn, HistorySettings settings = {});
  RunHistory(const RunHistory&) = delete;
  RunHistory& operator=(const RunHistory&) = delete;

  // Reads the file once, before the worker starts: counts its records and keeps the last runs.
  // A missing file is an empty history.
  void load();
  // Appends one run record (the worker, after each start phase) and bounds the file.
  void append(const krolib::Map& record);
  // The last runs, oldest first; safe from any thread.
  std::vector<RunSummary> recent() const;

  const std::string& fn() const noexcept { return _file.fn(); }

 private:
  // Reads every record; false (and the file set aside) when it cannot be read.
  bool _read(std::deque<krolib::Map>* keep, std::size_t keep_count);
  void _set_aside(const std::string& reason);
  void _remember(const krolib::Map& record);

  const HistorySettings _settings;
  // Used by load (before the worker starts) and then by the worker alone.
  KeptFile _file;
  std::size_t _count = 0;
  // Read by the connection threads; held only to copy or append.
  mutable std::mutex _mutex;
  std::deque<RunSummary> _recent;
};

}  // namespace davirezar
