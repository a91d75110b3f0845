// One managed program: the settings of its definition file (definition.h) and the handle of its
// child process. `start` launches it and waits for its status file to read 2, written by the
// instance just started; `stop` runs the graded sequence (quit file, status 4, process end,
// terminate, kill, exit command) and takes back a quit file that the program left.
// Construction fails with the errors of the definition file; start and stop report success as
// booleans and let only the failures the supervisor does not expect (a legacy start that cannot
// spawn, an exit command that cannot be started) escape. A quit file that cannot be made is
// logged, and the stop goes on to end the child.
// Fixed by the installation's interface, kept as they are: `start`, `stop`, `is_running`,
// `is_stopped` and the settings as public fields of the definition's names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "davirezar/definition.h"
#include "davirezar/launch_record_ref.h"
#include "davirezar/program_facts.h"
#include "davirezar/waits.h"
#include "krolib/files.h"
#include "krolib/process.h"

namespace davirezar {

// What a program is given besides its definition file; the default is the supervisor's, tests
// shorten the period.
struct ProgramSettings {
  std::chrono::milliseconds poll_period = default_poll_period;
  // Off, the waits only poll, as before they woke on the change itself: the benchmarks' baseline.
  bool change_notification = true;
};

// Its settings, the Definition's fields, are fixed at construction.
class Program : public Definition {
 public:
  // Reads and checks the definition file at `fn`; starts nothing.
  explicit Program(std::string fn, ProgramSettings settings = {});
  // A program known only from the launch record: it can be stopped, not started, and has no exit
  // command.
  explicit Program(const StopSettings& recorded, ProgramSettings settings = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Worker thread only. A start while the program still holds the living child of an earlier
  // start is refused with a WARNING and gives that start's result again: one Program
  // owns one child, so a key listed twice cannot drop the first child's handle.
  //
  // A status 2 is the new instance's report only once the status file has been created, replaced
  // or written since the spawn (see _instance_status): a 2 left by the run before a power loss, or
  // by an instance that was terminated, must not start the next program of the load list before
  // this one runs. A 2 that was there before the spawn and is never rewritten is taken at the
  // StartTimeout with a WARNING, for programs that write their status once for good.
  bool start();
  // The same start, given up as soon as `given_up` says so (checked at each poll of the wait for
  // the status): a restart that a quit request must not hold up. False when given up.
  bool start(const std::function<bool()>& given_up);
  // A quit file this stop made and the program left (it ended by the terminate or kill step, or
  // without taking it; a forking program's copy that never took it) is removed, so that the next
  // start does not quit at once and the next stop does not wait a StopTimeout for it.
  bool stop();

  // From here on each start tells `record` of its child under `key`, and each stop and drop says
  // it has ended. Before the worker starts.
  void keep_record(std::string key, std::shared_ptr<LaunchRecordRef> record);
  // Takes `proc`, a process an earlier supervisor left running, as this program's child, so that
  // stop() ends it; the wait after its kill is limited to StopTimeout (ERROR, and the stop goes on).
  // Worker thread only, before stop().
  void adopt(std::shared_ptr<krolib::Process> proc);
  // The worker's sweep found it dead and let it go.
  void dropped();
  // Removes a regular file at quit_path(), with INFO "{fn}: removing the quit file it left, {path}".
  void remove_quit_file_left() const;

  // How its child ended, for the log and the facts: its pid, exit code or (POSIX) the signal
  // that ended it, and how long it ran since its start began; nothing while it runs or without
  // one. Worker thread only.
  struct ProcessEnd {
    long pid = 0;
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::chrono::steady_clock::duration ran{};
    // By RestartMode's rule: an exit code other than 0, or a signal.
    bool failure() const noexcept { return signal || exit_code.value_or(0) != 0; }
  };
  std::optional<ProcessEnd> process_end() const;
  // How long ago its status file was last written; nothing without one (or no file there).
  std::optional<std::chrono::system_clock::duration> status_age() const;
  // The start of this run's last start, on the monotonic clock; nothing before the first.
  std::optional<std::chrono::steady_clock::time_point> last_start() const;
  // How long ago that was; zero before the first start.
  std::chrono::steady_clock::duration since_last_start() const;

  // Safe from any thread, also while the worker is inside start() or stop() of this program.
  bool is_running() const;
  bool is_stopped() const;

  // The child handle as one consistent value: the record stays valid for whoever holds it, even
  // after stop() has cleared the field.
  std::shared_ptr<krolib::Process> proc() const;
  std::optional<long> pid() const;

  // What this program went through in this run; start and stop record it, the worker's sweep
  // records the drop.
  ProgramFacts& facts() noexcept { return _facts; }
  const ProgramFacts& facts() const noexcept { return _facts; }

 private:
  // The sequences proper; start and stop record their facts around them.
  bool _start(const std::function<bool()>& given_up);
  bool _stop();
  void _set_proc(std::shared_ptr<krolib::Process> proc);
  krolib::SpawnOptions _spawn_options() const;
  std::string _msg(std::string_view text) const;
  // get_status of the status file, with a WARNING the first time it is too large.
  std::optional<std::int64_t> _get_status() const;
  // Each value it reads goes into the program's facts.
  bool _wait_for_status(std::int64_t status, std::int64_t timeout);
  // The start's wait for its instance's status 2.
  bool _wait_for_report(const std::function<bool()>& given_up);
  struct InstanceStatus {
    std::optional<std::int64_t> status;
    bool fresh = true;  // written since the spawn, or read before any spawn
  };
  // The status, and whether the status file has been written since the last spawn. Any thread.
  InstanceStatus _instance_status() const;

  const ProgramSettings _settings;
  // Set before the worker starts, then used by the worker alone.
  std::string _record_key;
  std::shared_ptr<LaunchRecordRef> _record;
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
