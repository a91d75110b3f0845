// One managed program: the settings of its definition file (INI, section General) and the handle
// of its child process. `start` launches it and waits for its status file to read 2; `stop` runs
// the graded sequence (quit file, status 4, process end, terminate, kill, exit command).
// Construction fails with krolib errors (a missing file, broken INI, a missing required key, a
// timeout that is not a whole number); start and stop report success as booleans and let only the
// failures the supervisor does not expect (a legacy start that cannot spawn, a quit file or exit
// command that cannot be made) escape.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "davirezar/program_facts.h"
#include "krolib/error.h"
#include "krolib/process.h"

namespace davirezar {

// "file {fn} does not exist": nothing, or no regular file, at a definition file's path.
class NoDefinitionFileError : public krolib::OsError {
 public:
  using OsError::OsError;
};

// The three waits test their condition this often, on the monotonic clock.
inline constexpr std::chrono::milliseconds default_poll_period{100};

// What a program is given besides its definition file; the default is the supervisor's, tests
// shorten the period.
struct ProgramSettings {
  std::chrono::milliseconds poll_period = default_poll_period;
};

// [General] Status of the file at `fn`, or nullopt when there is none to read (no file, broken or
// half-written INI, no key, not a whole number). Never throws because of the file's contents.
std::optional<std::int64_t> get_status(const std::string& fn);

// Each polls until its test succeeds (logging its success line, true) or `timeout` seconds have
// passed (ERROR "timeout reached ({timeout}s)", false). A timeout of 0 or less makes no test.
// `facts`, when given, learns every status value the wait reads.
bool wait_for_status(const std::string& fn, std::int64_t status, std::int64_t timeout,
                     std::chrono::milliseconds poll_period = default_poll_period,
                     ProgramFacts* facts = nullptr);
bool wait_for_quitfile_disappear(const std::string& fn, std::int64_t timeout,
                                 std::chrono::milliseconds poll_period = default_poll_period);
// Without a timeout, waits as long as the child lives.
bool wait_for_process_exit(krolib::Process& proc, std::optional<std::int64_t> timeout,
                           std::chrono::milliseconds poll_period = default_poll_period);

class Program {
 public:
  // Reads and checks the definition file at `fn`; starts nothing.
  explicit Program(std::string fn, ProgramSettings settings = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Worker thread only.
  bool start();
  bool stop();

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

 private:
  // The sequences proper; start and stop record their facts around them.
  bool _start();
  bool _stop();
  void _set_proc(std::shared_ptr<krolib::Process> proc);
  std::string _msg(std::string_view text) const;

  const ProgramSettings _settings;

  // Written by the worker (start, stop), read by any thread; held only to copy or swap the
  // handle, never across a wait.
  mutable std::mutex _proc_mutex;
  std::shared_ptr<krolib::Process> _proc;
  std::optional<long> _pid;
  ProgramFacts _facts;
};

}  // namespace davirezar
