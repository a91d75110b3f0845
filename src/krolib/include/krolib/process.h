// Child processes, without a shell: create from an argument vector with a working directory, ask
// without blocking whether the child has ended, terminate, kill, and run a command to its end.
// Creation errors (executable not found, missing directory) come back as OsError in the parent.
// A `Process` owns the OS handle; its status may be polled from several threads at once: the
// exit status is reaped once and remembered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace krolib {

class Process {
 public:
  // Starts argv[0] (found by the platform's search rules) with the arguments argv[1..] in
  // `directory`; the child inherits the environment and the standard streams.
  // Throws OsError when the child cannot be created, ValueError for an empty argv.
  static std::shared_ptr<Process> spawn(const std::vector<std::string>& argv,
                                        const std::string& directory);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Neither waits for the child nor ends it: a child still running is left to run on, and its
  // end is collected later without blocking, so it does not stay a zombie.
  ~Process();

  long pid() const noexcept;
  // Never blocks. True once the child has ended.
  bool poll();
  // The child's exit code once it has ended (a signal number N is reported as -N on POSIX).
  std::optional<int> returncode();
  // Blocks until the child has ended and returns its exit code.
  int wait();
  // The polite request to end: SIGTERM on POSIX; on Windows TerminateProcess(h, 1).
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

// Runs the command to its end in `directory` and returns its exit code.
int run_to_end(const std::vector<std::string>& argv, const std::string& directory);

}  // namespace krolib
