// The core every test and benchmark shares, natively and in the MinGW build: a fresh temporary
// folder, whole-file reads and writes, waiting on a condition with a deadline, the captured log, a
// free port, and a root of its own for the loaders of one test. Portable C++ only (no POSIX or
// Win32 calls); paths go to krolib as UTF-8. Helpers throw std::runtime_error when a file or
// folder cannot be made or read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kro_test_core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path as UTF-8, whatever the platform's narrow code page ("C:\\tmp\\ž" => "C:\\tmp\\ž").
std::string utf8(const fs::path& p);

// A fresh folder under the system's temporary folder, named `prefix`-{random number}, removed
// with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kro-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return _path; }
  std::string str() const { return utf8(_path); }
  fs::path operator/(const fs::path& rel) const { return _path / rel; }

 private:
  fs::path _path;
};

// The bytes as they are on disk.
std::string read_file(const fs::path& p);
// Creates the parent folders, then writes the bytes as given (no line-end translation).
void write_file(const fs::path& p, const std::string& content);
// "a\r\nb\n" => {"a", "b"}
std::vector<std::string> split_lines(const std::string& text);

// Polls `cond` every 10 ms until it holds or `timeout` has passed; returns its last answer.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

// "2031-04-07 06:05:04.003002: INFO: exit" => "INFO: exit"; other lines => "".
std::string strip_time(const std::string& line);

// A port that was free on every address a moment ago: bound on "::" port 0 as the loader binds its
// endpoint, read back and closed again, so that a loader given it serves beside those of other tests.
std::uint16_t free_port();

// A root and a control port of the test's own for the real loaders it starts, so that end-to-end
// tests run side by side and none reads another's log: a fresh root (the loader's log, lock files
// and run history) and a free port. The platform's test support hands both to the loaders
// through the environment (TestRoot of support/testing.h and of windows/support.h).
class LoaderRoot {
 public:
  LoaderRoot() : _port(free_port()) {}
  const fs::path& path() const { return _dir.path(); }
  std::uint16_t port() const { return _port; }
  // The loader's log, "/kro7/log/loader.log" of this root.
  fs::path log() const { return path() / "log" / "loader.log"; }

 private:
  TempDir _dir{"kro-root"};
  std::uint16_t _port;
};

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

}  // namespace kro_test_core
