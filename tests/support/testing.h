// Helpers of the Linux tests on top of the shared core (support/core.h: temporary directories,
// file helpers, waits with a deadline, the captured log): running a real executable with its
// output captured, the working directory and environment for one test, and a root and control port
// of its own for the real loaders of one test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "support/core.h"
#include "support/in_order.h"

namespace kro_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kro_test_core::LogCapture;
using kro_test_core::read_file;
using kro_test_core::split_lines;
using kro_test_core::strip_time;
using kro_test_core::TempDir;
using kro_test_core::wait_until;
using kro_test_core::write_file;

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

// A private X server (Xvfb) for one test, and for the lifetime of the object the environment that
// sends Qt and xdotool to it (QT_QPA_PLATFORM=xcb, DISPLAY). `display()` is empty, and the
// environment left alone, when no server could be started.
class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  const std::string& display() const { return _display; }

 private:
  int _pid = -1;
  std::string _display;
  TempDir _aux;
  std::optional<ScopedEnv> _platform;
  std::optional<ScopedEnv> _display_env;
  std::optional<ScopedEnv> _lsan;
};

// Visible top-level windows as xdotool finds them: {"--pid", "123"} those of a process,
// {"--name", "^Chyba$"} those whose title matches.
std::vector<std::string> visible_windows(const std::vector<std::string>& how);

// The definition file of a reference managed program (tools/refprog) living in `home`, with its
// status file and quit file there; `options` are more refprog options.
std::string refprog_definition(const fs::path& home, const std::string& options = "",
                               int start_timeout = 10, int stop_timeout = 5);

// The records that a log file gains from the moment of construction on: the installation's log,
// to which every real loader of a test appends.
class LogTail {
 public:
  explicit LogTail(fs::path file);
  // "LEVEL: message" of every record appended since construction.
  std::vector<std::string> records() const;
  int count(const std::string& record) const;
  bool contains(const std::string& record) const { return count(record) > 0; }
  // A failure carries the log as it stands, which shows what the loader waited on meanwhile.
  ::testing::AssertionResult wait_for(const std::string& record, std::chrono::milliseconds timeout = 30s) const;
  // The same, given up as soon as `writer` has ended, since it logs nothing more; a failure
  // carries its standard error too (a sanitizer's report, a crash).
  ::testing::AssertionResult wait_for(const std::string& record, AsyncRun& writer,
                                      std::chrono::milliseconds timeout = 30s) const;
  // Index of the first `record` at or after `from`; -1 when missing.
  long index_of(const std::string& record, long from = 0) const;
  // Everything appended since construction, trace lines included.
  std::string text() const;
  const fs::path& path() const { return _file; }

 private:
  ::testing::AssertionResult _missing(const std::string& record, std::chrono::milliseconds timeout) const;

  fs::path _file;
  std::uintmax_t _offset = 0;
};

// The test's own root and control port (kro_test_core::LoaderRoot), given to every child started
// during the object's lifetime through KRO_ROOT and KRO_CONTROL_PORT, which the test build reads.
class TestRoot : public kro_test_core::LoaderRoot {
 public:
  TestRoot();

 private:
  ScopedEnv _root_env;
  ScopedEnv _port_env;
};

// The CPU time the calling thread has used so far: a wait that must not spin is measured by it.
std::chrono::nanoseconds thread_cpu_time();

// Runs `change` on a thread of its own after `after` (a wait in the test's thread has begun by
// then, or the change comes before it, which a wait must survive too); joined at destruction.
class Later {
 public:
  explicit Later(std::function<void()> change, std::chrono::milliseconds after = 50ms);
  ~Later();
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

 private:
  std::thread _thread;
};

}  // namespace kro_testing
