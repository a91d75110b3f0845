// Shared helpers of the tests: fresh temporary directories, file helpers, waiting on a condition
// with a deadline, running a real executable with its output captured, and capturing the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kro_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory for one test, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return _path; }
  std::string str() const { return _path.string(); }
  fs::path operator/(const fs::path& rel) const { return _path / rel; }

 private:
  fs::path _path;
};

// Changes the working directory for the lifetime of the guard.
class ChdirGuard {
 public:
  explicit ChdirGuard(const fs::path& dir);
  ~ChdirGuard();
  ChdirGuard(const ChdirGuard&) = delete;
  ChdirGuard& operator=(const ChdirGuard&) = delete;

 private:
  fs::path _old;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);
std::vector<std::string> split_lines(const std::string& text);

// Polls `cond` every 10 ms until it holds or `timeout` has passed; returns its last answer.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

struct RunResult {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// A child (no shell, found on PATH) started in `cwd` without waiting for it; standard input is
// /dev/null, both output streams go to files. Killed at destruction if it still runs.
class AsyncRun {
 public:
  AsyncRun(const std::vector<std::string>& argv, const fs::path& cwd);
  ~AsyncRun();
  AsyncRun(const AsyncRun&) = delete;
  AsyncRun& operator=(const AsyncRun&) = delete;

  int pid() const { return _pid; }
  bool running();
  // Waits for the end (killing the child after `timeout`) and returns status and output.
  const RunResult& wait(std::chrono::milliseconds timeout = 60s);
  std::string err() const { return read_file(_io / "err"); }

 private:
  void _finish(int status);
  TempDir _io;
  int _pid = -1;
  std::optional<RunResult> _result;
};

// Runs argv (no shell) in `cwd`, waits at most `timeout` (then kills it), captures both streams.
RunResult run_command(const std::vector<std::string>& argv, const fs::path& cwd,
                      std::chrono::milliseconds timeout = 60s);

// Sets (or, with nullopt, removes) an environment variable for the lifetime of the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string _name;
  std::optional<std::string> _old;
};

// The definition file of a reference managed program (tools/refprog) living in `home`, with its
// status file and quit file there; `options` are more refprog options.
std::string refprog_definition(const fs::path& home, const std::string& options = "",
                               int start_timeout = 10, int stop_timeout = 5);

// Sets up the process-wide log at DEBUG into a private file (no console) for one test, and
// drops every handler again at the end.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Whole lines as written.
  std::vector<std::string> lines() const;
  // "LEVEL: message" for every record, the time stamp cut off (trace lines are left out).
  std::vector<std::string> records() const;
  bool contains(const std::string& record) const;
  std::string text() const;
  const fs::path& path() const { return _file; }

 private:
  TempDir _dir;
  fs::path _file;
};

// The records that a log file gains from the moment of construction on: the installation's log,
// to which every real loader of a test appends.
class LogTail {
 public:
  explicit LogTail(fs::path file);
  // "LEVEL: message" of every record appended since construction.
  std::vector<std::string> records() const;
  int count(const std::string& record) const;
  bool contains(const std::string& record) const { return count(record) > 0; }
  bool wait_for(const std::string& record, std::chrono::milliseconds timeout = 30s) const;
  // Index of the first `record` at or after `from`; -1 when missing.
  long index_of(const std::string& record, long from = 0) const;
  // Everything appended since construction, trace lines included.
  std::string text() const;
  const fs::path& path() const { return _file; }

 private:
  fs::path _file;
  std::uintmax_t _offset = 0;
};

// The log file of the real loader: /kro7/log/loader.log under the test build's root.
fs::path installation_log();

// Success when each of `expected` appears in `records` in this order (others may come between).
::testing::AssertionResult appear_in_order(const std::vector<std::string>& records,
                                           const std::vector<std::string>& expected);

// "2031-04-07 06:05:04.003002: INFO: exit" => "INFO: exit"; other lines => "".
std::string strip_time(const std::string& line);

}  // namespace kro_testing
