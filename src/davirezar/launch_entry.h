// One line of the launch record (launch_record.h) and the reader of the record's bytes: what a
// later supervisor needs to know a process again (pid, start time, boot, executable) and to stop
// it when its definition is gone (directory, status file, quit file, stop timeout). It holds no
// command: what runs comes from a definition file alone. The reader takes bytes, so that it is
// tested and fuzzed from memory; it never throws, and it leaves out of an entry what could reach
// beyond the process it names (a pid of 1 or less, a quit file outside the directory, a timeout
// past max_recorded_stop_timeout). Fields it does not know are ignored, so that a later
// supervisor may add optional ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "davirezar/definition.h"
#include "krolib/files.h"
#include "krolib/value.h"

namespace davirezar {

// A supervisor runs a few dozen programs: a record larger than this, or with more lines, is not
// one of ours and is set aside unread.
inline constexpr std::size_t max_launch_record_size = 1024 * 1024;
inline constexpr std::size_t max_launch_record_entries = 1000;
// A recorded StopTimeout serves only a program whose definition is gone; a larger one is cut to
// this, so that no record can hold the recovery for hours.
inline constexpr std::int64_t max_recorded_stop_timeout = 600;

// {"key": ..., "fn": ..., "pid": ..., "start_time": ..., "boot": ..., "exe": ..., "spawned": ...,
//  "forking": ..., "directory": ..., "status_fn": ..., "quitfile": ..., "stoptimeout": ...,
//  "status_stamp": ...}
// The pid, start time and executable are null for a program whose child was not created or has
// been let go; "spawned" is the spawn's time (seconds since 1970); "status_stamp" the status
// file as the spawn found it, {"present": false} when there was none, left out without a status
// file (and by older supervisors).
struct LaunchEntry {
  std::string key;
  std::optional<long> pid;
  std::optional<std::uint64_t> start_time;
  // krolib::boot_id() and krolib::process_executable() at the spawn; empty when not recorded.
  std::string boot;
  std::string exe;
  std::optional<double> spawned;
  // A report is the started instance's once the status file differs from this: a later
  // supervisor so tells a start still under way from one that has reported.
  std::optional<krolib::FileStamp> status_stamp;
  StopSettings settings;
  // Set by the reader when the entry names a process no supervisor can have started (its pid is
  // then cleared): why, for the WARNING.
  std::optional<std::string> refused;
};

// The line of `e`, with every text as it is (the caller makes them UTF-8).
krolib::Map launch_line(const LaunchEntry& e);

struct LaunchRecordText {
  std::vector<LaunchEntry> entries;
  // Why the record as a whole cannot be read: then `entries` is empty.
  std::optional<std::string> error;
};
// The record's bytes, read whole: every non-empty line one JSON object with the texts "key", "fn"
// and "directory".
//   "" => no entries;  "{\"key\": \"a\", \"fn\": \"f\", \"directory\": \"d\", \"pid\": 1}\n"
//   => one entry, pid cleared, refused "pid 1 is no program's";  "{\"key\"" => error
LaunchRecordText parse_launch_record(std::string_view bytes);

// `quitfile` as a stop of a program without its definition may use it: a relative name that stays
// inside the directory ("quit", "run/quit"), else nothing ("/etc/x", "../x", "C:x", "").
std::optional<std::string> confined_quit_file(const std::optional<std::string>& quitfile);

}  // namespace davirezar
