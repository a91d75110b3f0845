// Child processes, without a shell: create from an argument vector with a working directory, ask
// without blocking whether the child has ended, terminate, kill, and run a command to its end.
// Creation errors (executable not found, missing directory) come back as OsError in the parent.
// A `Process` owns the OS handle; its status may be polled from several threads at once: the
// exit status is reaped once and remembered. `attach` takes hold of a process that this one did
// not create (one an earlier supervisor left running), known by its pid and start time, so that a
// pid the system has since given to another process is never taken for it nor signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krolib {

// How a child's window comes up (Windows; POSIX has no such thing and ignores it). `normal` is
// CreateProcess's own default; `minimized` is SW_SHOWMINNOACTIVE, so that it never takes the focus
// from the operator; `hidden` is SW_HIDE and, for a console program, no console window.
enum class WindowMode { normal, minimized, hidden };

struct SpawnOptions {
  WindowMode window = WindowMode::normal;
  // A console program gets no console window (CREATE_NO_WINDOW) whatever `window` says; its
  // standard streams are still the console's it is given.
  bool no_console_window = false;
  // terminate and kill end the child together with everything it started: on POSIX the child
  // leads a process group of its own, which the signals go to; on Windows it is created in a job
  // object of its own, which TerminateJobObject ends. The job does not end with the supervisor
  // (no KILL_ON_JOB_CLOSE): a program outlives a supervisor's death either way.
  bool kill_tree = false;
};

class Process {
 public:
  // Starts argv[0] (found by the platform's search rules) with the arguments argv[1..] in
  // `directory`; the child inherits the environment and the standard streams.
  // Throws OsError when the child cannot be created, ValueError for an empty argv or a NUL byte in
  // an argument or in `directory` (the system would cut the text there and start something else).
  static std::shared_ptr<Process> spawn(const std::vector<std::string>& argv,
                                        const std::string& directory, const SpawnOptions& options = {});

  // The process `pid` when it still runs and started at `start_time` (process_start_time's
  // value); nullptr when it has ended, never existed, or the pid now names another process. It is
  // not our child: on POSIX its exit code is unknown (returncode and wait give 0 once it has
  // ended) and its start time is checked again before each signal; on Windows the open handle
  // keeps the pid from being reused and gives the exit code.
  static std::shared_ptr<Process> attach(long pid, std::uint64_t start_time);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Neither waits for the child nor ends it: a child still running is left to run on, and its
  // end is collected later without blocking, so it does not stay a zombie.
  ~Process();

  long pid() const noexcept;
  // The start time the system gives the process (see process_start_time), read when it was
  // created or attached; 0 when the system did not tell.
  std::uint64_t start_time() const noexcept;
  // Never blocks. True once the child has ended.
  bool poll();
  // The child's exit code once it has ended (a signal number N is reported as -N on POSIX).
  std::optional<int> returncode();
  // Once the child has ended by a signal (POSIX), its number; nothing while it runs, when it
  // exited, and on Windows, whose exit codes are all codes (0xC0000005 included).
  std::optional<int> end_signal();
  // Blocks until the child has ended and returns its exit code.
  int wait();
  // Blocks until the child has ended (true) or `period` has passed (false), waking at the end
  // itself (a pidfd on Linux, the process handle on Windows); where the kernel gives no pidfd it
  // sleeps the period and then looks.
  bool wait_for(std::chrono::steady_clock::duration period);
  // The polite request to end: SIGTERM on POSIX; on Windows TerminateProcess(h, 1). With
  // kill_tree, SIGTERM to the process group (while its leader, the child, has not been reaped:
  // then the group's id cannot name another group) and TerminateJobObject(job, 1), which also ends
  // what the child left behind when it has ended itself.
  void terminate();
  // The forced end: SIGKILL on POSIX; on Windows the same as terminate.
  void kill();

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

// The executable file that `spawn` would start for `program` (its argv[0]) in `directory`, found
// by the same rules and without starting anything; nothing when there is none. POSIX: a name with
// a "/" taken relative to `directory`, else the first executable regular file along PATH
// (relative entries, and an empty one, taken relative to `directory`). Windows: CreateProcessW's
// order (the caller's folder, the current folder, the system folders, PATH; ".exe" appended to a
// name without an extension).
//   "sh", "/tmp" => "/usr/bin/sh";  "./run.sh", "/opt/x" => "/opt/x/./run.sh" when it is there
std::optional<std::string> find_program(const std::string& program, const std::string& directory);
// Why the system would refuse to start `argv` whatever the program, or nothing when it takes it:
// an argument holding a NUL byte, which spawn refuses on every system; Linux refuses (E2BIG) one argument of more than 32 pages with its NUL (MAX_ARG_STRLEN, 128 KiB),
// and the arguments, the program's path and this process's environment together, each string
// with its NUL and its pointer, past ARG_MAX (sysconf, a quarter of the stack limit, which the
// kernel caps at 6 MiB); Windows a command line, quoted as spawn quotes it, of more than 32,767
// characters with its NUL, which spawn refuses itself too (Wine's CreateProcessW takes any
// length). The environment counted is the caller's, which a child inherits.
//   ["sh", "-c", <1,000,000 bytes>] => "argument 3 is 1000001 bytes with its NUL, more than the
//                                       131072 the system takes for one argument"
std::optional<std::string> command_line_refusal(const std::vector<std::string>& argv);
// When the process `pid` started, in the system's own unit, to tell it from a later process that
// got the same pid: on Linux field 22 of /proc/PID/stat (clock ticks since boot), on Windows
// GetProcessTimes' creation time (100 ns since 1601). Nothing when no process has the pid, or it
// has ended (a zombie on Linux counts as ended).
std::optional<std::uint64_t> process_start_time(long pid);

// The executable file of the running process `pid` as the system reports it: the target of
// /proc/PID/exe on Linux (without the " (deleted)" the kernel adds once the file was replaced),
// QueryFullProcessImageNameW on Windows. Nothing when no process has the pid, it has ended, or
// the system does not tell (another user's process on Linux).
std::optional<std::string> process_executable(long pid);

// The arguments the running process `pid` was started with, its program first: /proc/PID/cmdline
// on Linux, at most max_process_arguments_size bytes of it. Nothing when no process has the pid,
// the system does not tell (another user's process, Windows), or they are longer.
std::optional<std::vector<std::string>> process_arguments(long pid);
inline constexpr std::size_t max_process_arguments_size = 64 * 1024;

// The interpreter that the system runs for the script at `path`, as process_executable would then
// name it: the program of its "#!" line, or for "#!/usr/bin/env NAME" NAME found along PATH from
// `directory`. Nothing for a file that is no such script, and on Windows, which reads no "#!".
//   "#!/bin/sh -e" => "/bin/sh";  "#! /usr/bin/env python3" => "/usr/bin/python3"
std::optional<std::string> script_interpreter(const std::string& path, const std::string& directory);

// This boot of the machine, as a text to keep beside a pid and start time: on Linux
// /proc/sys/kernel/random/boot_id; on Windows the boot time (the clock less the time since the
// boot) in whole seconds since 1970, rounded to boot_time_step_seconds. Nothing when the system
// does not tell.
std::optional<std::string> boot_id();
// True when `recorded`, a boot_id() of an earlier process, names the boot the machine runs now.
// On Windows the two boot times may differ by the clock's corrections since (NTP, a change by
// hand) and by the rounding: up to boot_time_tolerance_seconds counts as the same boot.
bool is_current_boot(std::string_view recorded);
inline constexpr long boot_time_step_seconds = 10;
inline constexpr long boot_time_tolerance_seconds = 60;

// This process's pid and its parent's (nothing when the system does not tell).
long current_pid();
std::optional<long> parent_pid();

// Runs the command to its end in `directory` and returns its exit code.
int run_to_end(const std::vector<std::string>& argv, const std::string& directory,
               const SpawnOptions& options = {});

}  // namespace krolib
