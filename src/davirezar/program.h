// One managed program: the settings of its definition file (INI, section General) and the handle
// of its child process. `start` launches it and waits for its status file to read 2, written by
// the instance just started; `stop` runs the graded sequence (quit file, status 4, process end,
// terminate, kill, exit command) and takes back a quit file that the program left.
// Construction fails with krolib errors (a missing file, broken INI, a missing required key, a
// timeout that is not a whole number); start and stop report success as booleans and let only the
// failures the supervisor does not expect (a legacy start that cannot spawn, an exit command that
// cannot be started) escape. A quit file that cannot be made is logged, and the stop goes on to
// end the child.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "davirezar/launch_entry.h"
#include "davirezar/program_facts.h"
#include "krolib/configparser.h"
#include "krolib/error.h"
#include "krolib/files.h"
#include "krolib/process.h"

namespace davirezar {

// "file {fn} does not exist": nothing, or no regular file, at a definition file's path.
class NoDefinitionFileError : public krolib::OsError {
 public:
  using OsError::OsError;
};

// The three waits test their condition this often, on the monotonic clock.
inline constexpr std::chrono::milliseconds default_poll_period{100};

// A status file holds one key: one larger than this is not a status file, and reading it whole
// at every poll (10 a second, and at every repaint) would cost what it cannot be worth.
inline constexpr std::size_t max_status_file_size = 1024 * 1024;

// A definition file holds a dozen keys; one larger than this is refused as a whole rather than
// read into memory.
inline constexpr std::size_t max_definition_file_size = 1024 * 1024;

// A definition file larger than max_definition_file_size.
class DefinitionTooLargeError : public krolib::OsError {
 public:
  using OsError::OsError;
};

// The section of a definition file, and the texts of the start-up's warnings about one, which
// loader-check reports too.
inline constexpr std::string_view definition_section = "General";
inline constexpr std::string_view name_ignored_warning = "Name item ignored (it is deprecated)";
// The values of Window, letter case aside; an empty one counts as absent (normal).
inline constexpr std::string_view window_values = "normal, minimized or hidden";

inline constexpr std::string_view legacy_start_warning = "no quitfile specified, falling back to legacy process start";

// A program key or a path made from one as it goes into a log line or an error message, through
// krolib::printable: a NUL, which no key may hold, as the two characters "\0", a byte of no
// encoding and a control character as "\xNN", so that none reaches the log raw:
//   "a.ini" => "a.ini";  "a.ini<NUL>junk" => "a.ini\0junk";  "mix\xe8.ini" => "mix\\xe8.ini"
std::string render_key(std::string_view key);

// True when a definition file is at `fn`: a regular file, and a path without a NUL (the system
// would read it only up to the NUL, so that "a.ini<NUL>junk" would name a.ini).
bool definition_file_exists(const std::string& fn);

// The definition file at `fn` read as the supervisor reads it: "file {fn} does not exist"
// (NoDefinitionFileError) when no regular file is there, DefinitionTooLargeError past
// max_definition_file_size, the reader's errors for a file that breaks the INI dialect. Read
// without blocking on what lies at the path.
krolib::KroConfigParser read_definition(const std::string& fn);

// Optional texts count only when not empty.
inline bool is_set(const std::optional<std::string>& s) { return s && !s->empty(); }

// What a program is given besides its definition file; the default is the supervisor's, tests
// shorten the period.
struct ProgramSettings {
  std::chrono::milliseconds poll_period = default_poll_period;
  // Off, the waits only poll, as before they woke on the change itself: the benchmarks' baseline.
  bool change_notification = true;
};

// [General] Status of the file at `fn`, or nullopt when there is none to read (no file, broken or
// half-written INI, no key, not a whole number, no regular file but a FIFO, device, directory or
// socket, a file larger than max_status_file_size). Never blocks on what lies at the path and
// never throws because of the file's contents.
std::optional<std::int64_t> get_status(const std::string& fn);

// get_status, telling besides whether the file was taken as no status for its size.
struct StatusRead {
  std::optional<std::int64_t> status;
  bool too_large = false;
};
StatusRead read_status(const std::string& fn);

// Each tests until its test succeeds (logging its success line, true) or `timeout` seconds have
// passed (ERROR "timeout reached ({timeout}s)", false). A timeout of 0 or less makes no test.
// Between two tests each sleeps at most `poll_period`; with `change_notification` it tests again
// as soon as the file's folder reports a change or the child ends, so that the wait costs the
// program's own time and not the rest of a poll.
bool wait_for_status(const std::string& fn, std::int64_t status, std::int64_t timeout,
                     std::chrono::milliseconds poll_period = default_poll_period,
                     bool change_notification = true);
bool wait_for_quitfile_disappear(const std::string& fn, std::int64_t timeout,
                                 std::chrono::milliseconds poll_period = default_poll_period,
                                 bool change_notification = true);
// Without a timeout, waits as long as the child lives.
bool wait_for_process_exit(krolib::Process& proc, std::optional<std::int64_t> timeout,
                           std::chrono::milliseconds poll_period = default_poll_period,
                           bool change_notification = true);

class LaunchRecord;

class Program {
 public:
  // Reads and checks the definition file at `fn`; starts nothing.
  explicit Program(std::string fn, ProgramSettings settings = {});
  // A program known only from the launch record: it can be stopped, not started, and has no exit
  // command.
  explicit Program(const StopSettings& recorded, ProgramSettings settings = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Worker thread only. A start while the program still holds the child of an earlier start (not
  // stopped since) is refused with a WARNING and gives that start's result again: one Program
  // owns one child, so a key listed twice cannot drop the first child's handle.
  //
  // A status 2 is the new instance's report only once the status file has been created, replaced
  // or written since the spawn (see _instance_status): a 2 left by the run before a power loss, or
  // by an instance that was terminated, must not start the next program of the load list before
  // this one runs. A 2 that was there before the spawn and is never rewritten is taken at the
  // StartTimeout with a WARNING, for programs that write their status once for good.
  bool start();
  // A quit file this stop made and the program left (it ended by the terminate or kill step, or
  // without taking it; a forking program's copy that never took it) is removed, so that the next
  // start does not quit at once and the next stop does not wait a StopTimeout for it.
  bool stop();

  // From here on each start puts the program's line (its child's pid and start time) into
  // `record` under `key`, and each stop and drop removes it. Before the worker starts.
  void keep_record(std::string key, std::shared_ptr<LaunchRecord> record);
  // Takes `proc`, a process an earlier supervisor left running, as this program's child, so that
  // stop() ends it; the wait after its kill is limited to StopTimeout (ERROR, and the stop goes on).
  // Worker thread only, before stop().
  void adopt(std::shared_ptr<krolib::Process> proc);
  // The worker's sweep found it dead and let it go.
  void dropped();
  StopSettings stop_settings() const;
  // The quit file's path: QuitFile in Directory (an absolute QuitFile stands for itself); nullopt
  // without a QuitFile.
  std::optional<std::string> quit_path() const;
  // Removes a regular file at quit_path(), with INFO "{fn}: removing the quit file it left, {path}".
  void remove_quit_file_left() const;

  // Safe from any thread, also while the worker is inside start() or stop() of this program.
  bool is_running() const;
  bool is_stopped() const;

  // A non-empty IsForking, whatever its text ("0" and "no" included).
  bool is_forking() const noexcept { return isforking && !isforking->empty(); }

  // The child handle as one consistent value: the record stays valid for whoever holds it, even
  // after stop() has cleared the field.
  std::shared_ptr<krolib::Process> proc() const;
  std::optional<long> pid() const;

  // What this program went through in this run; start and stop record it, the worker's sweep
  // records the drop.
  ProgramFacts& facts() noexcept { return _facts; }
  const ProgramFacts& facts() const noexcept { return _facts; }

  // Settings, fixed at construction. Optional texts that are empty count as absent where used.
  const std::string fn;
  std::string commandline;
  std::optional<std::string> exitcommandline;
  std::optional<std::string> isforking;
  std::string directory;
  std::optional<std::string> status_fn;
  std::int64_t starttimeout = 0;
  std::int64_t stoptimeout = 0;
  std::optional<std::string> quitfile;
  // Window: how the child comes up on Windows (normal, minimized, hidden; no effect on POSIX).
  krolib::WindowMode window = krolib::WindowMode::normal;
  // KillTree: terminate and kill end the child with everything it started.
  bool killtree = false;

 private:
  // The sequences proper; start and stop record their facts around them.
  bool _start();
  bool _stop();
  void _set_proc(std::shared_ptr<krolib::Process> proc);
  krolib::SpawnOptions _spawn_options() const;
  std::string _msg(std::string_view text) const;
  // get_status of the status file, with a WARNING the first time it is too large.
  std::optional<std::int64_t> _get_status() const;
  // Each value it reads goes into the program's facts.
  bool _wait_for_status(std::int64_t status, std::int64_t timeout);
  // The start's wait for its instance's status 2.
  bool _wait_for_report();
  struct InstanceStatus {
    std::optional<std::int64_t> status;
    bool fresh = true;  // written since the spawn, or read before any spawn
  };
  // The status, and whether the status file has been written since the last spawn. Any thread.
  InstanceStatus _instance_status() const;

  const ProgramSettings _settings;
  // Set before the worker starts, then used by the worker alone.
  std::string _record_key;
  std::shared_ptr<LaunchRecord> _record;
  // The result of the last start that ran; worker thread only.
  bool _started_ok = false;
  // The child is adopted (adopt), not started here; worker thread only.
  bool _adopted = false;

  // Written by the worker (start, stop), read by any thread; held only to copy or swap the
  // handle, never across a wait.
  mutable std::mutex _proc_mutex;
  std::shared_ptr<krolib::Process> _proc;
  std::optional<long> _pid;
  // The status file as the last spawn found it (set by the worker, read by the window's thread in
  // is_running, under _proc_mutex); `reported` once it has been written since, or its 2 was taken
  // at the StartTimeout. Nothing before the first spawn: a 2 counts then as it reads.
  struct SpawnStatus {
    krolib::FileStamp at_spawn;
    bool reported = false;
  };
  mutable std::optional<SpawnStatus> _spawn_status;
  // Status reads happen on the worker and the window's thread: the first to find the file too
  // large warns.
  mutable std::atomic<bool> _warned_too_large{false};
  ProgramFacts _facts;
};

}  // namespace davirezar
