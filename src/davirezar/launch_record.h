// The record of what this supervisor runs: one JSON line per program it has started and not yet
// stopped or dropped (launch_entry.h), in "{root}/loader/running.jsonl" beside the single-instance
// lock, replaced whole (write and rename) at every change. A supervisor that was killed leaves it
// behind, and the next one reads it to stop what still runs before it starts anything
// (stop_left_running). The folder is writable by whoever runs the supervisor, so the record is
// taken as a claim to check, never as an order: it names processes, and chooses nothing that runs.
// Nothing here throws: a damaged, unreadable or linked record is logged once at WARNING and set
// aside as "{fn}.damaged", a record that cannot be written is logged once at WARNING, and the
// supervisor goes on either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "davirezar/kept_file.h"
#include "davirezar/launch_entry.h"
#include "davirezar/program.h"

namespace davirezar {

inline constexpr const char* launch_record_fn = "loader/running.jsonl";

// The entry of a child just spawned: its pid and start time, this boot, the executable the system
// reports for it, now as its spawn time, and the status file's stamp taken before the spawn.
LaunchEntry launch_entry_of(std::string key, const krolib::Process& child, StopSettings settings,
                            std::optional<krolib::FileStamp> status_stamp = std::nullopt);

class LaunchRecord : public LaunchRecordRef {
 public:
  explicit LaunchRecord(std::string fn);
  LaunchRecord(const LaunchRecord&) = delete;
  LaunchRecord& operator=(const LaunchRecord&) = delete;

  // Reads the record an earlier supervisor left, before this one starts anything, and keeps its
  // entries (they stay in the file until each is removed). A missing file is an empty record; a
  // link, or anything but a regular file, is refused.
  std::vector<LaunchEntry> load();
  // Adds or replaces the entry of `entry.key` and rewrites the file.
  void put(const LaunchEntry& entry);
  // Drops the entry of `key` (if any) and rewrites the file.
  void remove(const std::string& key);
  std::vector<LaunchEntry> entries() const;

  // put and remove, as a program tells of its child.
  void started(const std::string& key, const krolib::Process& child, const StopSettings& settings,
               const std::optional<krolib::FileStamp>& status_stamp) override {
    put(launch_entry_of(key, child, settings, status_stamp));
  }
  void ended(const std::string& key) override { remove(key); }

  const std::string& fn() const noexcept { return _file.fn(); }

 private:
  // Requires `_mutex`.
  void _write();

  // The worker writes; the lock only keeps a reader of entries() safe.
  mutable std::mutex _mutex;
  KeptFile _file;
  std::vector<LaunchEntry> _entries;
};

// What the recovery is given besides the record.
struct Recovery {
  // Where the definition of a recorded key is looked for ("{datadir}/{key}"), never the path the
  // record names.
  std::string datadir;
  // The start list of this run: its programs are stopped in reverse order, then the others in
  // the order they were started, as the stop phase does.
  std::vector<std::string> start_list;
  ProgramSettings settings;
  // Looked at before each program: true ends the recovery there.
  std::function<bool()> quit_requested;
};

// Stops, through the program's graded stop, each program of `earlier` that still runs. A process
// is taken for a recorded program only when it is the very process recorded (pid, start time,
// boot and executable all match) and its executable is the one its definition starts (without
// the definition: one inside the installation's root); a pid of 1 or less, this process's and its
// parent's never are. A forking program counts as running when its status file reads 2. Each is
// announced with one WARNING; every other entry gets one WARNING saying why it is not used, and
// one from another boot of the machine one INFO. The settings come from the definition file
// alone; when it is gone, the stop uses the recorded StopTimeout and quit file and runs no exit
// command. Every entry is removed from `record` once handled; those left when a quit request
// ends the recovery stay for the next supervisor. Returns how many were stopped.
std::size_t stop_left_running(LaunchRecord& record, const std::vector<LaunchEntry>& earlier, const Recovery& recovery);

}  // namespace davirezar
