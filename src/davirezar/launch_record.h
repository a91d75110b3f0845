// The record of what this supervisor runs: one JSON line per program it has started and not yet
// stopped or dropped, in "{root}/loader/running.jsonl" beside the single-instance lock, replaced
// whole (write and rename) at every change. A supervisor that was killed leaves it behind, and the
// next one reads it to stop what still runs before it starts anything (stop_left_running).
// Nothing here throws: a damaged or unreadable record is logged once at WARNING and set aside as
// "{fn}.damaged", a record that cannot be written is logged once at WARNING, and the supervisor
// goes on either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "davirezar/program.h"

namespace davirezar {

inline constexpr const char* launch_record_fn = "loader/running.jsonl";

// A supervisor runs a few dozen programs: a record larger than this, or with more lines, is not
// one of ours and is set aside unread.
inline constexpr std::size_t max_launch_record_size = 1024 * 1024;
inline constexpr std::size_t max_launch_record_entries = 1000;

// One line: {"key": ..., "fn": ..., "pid": ..., "start_time": ..., "forking": ..., "directory":
// ..., "status_fn": ..., "quitfile": ..., "stoptimeout": ..., "exitcommandline": ...}; the pid and
// start time are null for a program whose child was not created or has been let go.
struct LaunchEntry {
  std::string key;
  std::optional<long> pid;
  std::optional<std::uint64_t> start_time;
  // The definition file's path and the settings the stop needs when it is gone.
  StopSettings settings;
};

class LaunchRecord {
 public:
  explicit LaunchRecord(std::string fn);
  LaunchRecord(const LaunchRecord&) = delete;
  LaunchRecord& operator=(const LaunchRecord&) = delete;

  // Reads the record an earlier supervisor left, before this one starts anything, and keeps its
  // entries (they stay in the file until each is removed). A missing file is an empty record.
  std::vector<LaunchEntry> load();
  // Adds or replaces the entry of `entry.key` and rewrites the file.
  void put(const LaunchEntry& entry);
  // Drops the entry of `key` (if any) and rewrites the file.
  void remove(const std::string& key);
  std::vector<LaunchEntry> entries() const;

  const std::string& fn() const noexcept { return _fn; }

 private:
  // Requires `_mutex`.
  void _write();
  void _set_aside(const std::string& reason);
  void _warn_once(const std::string& message);

  const std::string _fn;
  // The worker writes; the lock only keeps a reader of entries() safe.
  mutable std::mutex _mutex;
  std::vector<LaunchEntry> _entries;
  bool _warned = false;
};

// Stops, through the program's graded stop, each program of `earlier` that still runs: one whose
// recorded process is the same process (pid and start time), or a forking one whose status file
// reads 2. Each is announced with a WARNING naming the key and the pid. The program's definition
// file gives the settings; when it is gone or no longer loads, the recorded ones do. Every entry
// is removed from `record` once handled (a program that died with the supervisor at once).
// Returns how many were stopped.
std::size_t stop_left_running(LaunchRecord& record, const std::vector<LaunchEntry>& earlier,
                              const ProgramSettings& settings);

}  // namespace davirezar
