// Helpers of the tests that run under Wine: a fresh temporary folder per test, whole-file reads
// and writes, waiting on a condition with a deadline, UTF-8 <-> UTF-16, the test programs built
// beside the test executable, a child started the way Windows starts a detached program, and a
// Winsock client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kro_wintest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return _path; }
  std::string str() const;  // UTF-8
  fs::path operator/(const fs::path& rel) const { return _path / rel; }

 private:
  fs::path _path;
};

std::string read_file(const fs::path& p);  // bytes as they are on disk (binary)
void write_file(const fs::path& p, const std::string& content);
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
std::string utf8(const fs::path& p);

// A test program that lives beside the running test executable ("argv_dump" => ...\argv_dump.exe).
fs::path sibling_program(const std::string& stem);

// Starts `command_line` with DETACHED_PROCESS and no inherited handles, as Explorer starts a
// GUI program: the child has no console and no standard streams. With `stderr_file`, the child
// gets that file (and only it) as its standard error stream instead. Waits at most `timeout` for
// its end and returns its exit code (-1 when it had to be killed).
int run_detached(const std::wstring& command_line,
                 const std::optional<fs::path>& stderr_file = std::nullopt,
                 std::chrono::milliseconds timeout = 30s);

// Sets up the process-wide log at DEBUG into a private file (no console) for one test, and drops
// every handler again at the end.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // "LEVEL: message" for every record, the time stamp cut off.
  std::vector<std::string> records() const;
  bool contains(const std::string& record) const;

 private:
  TempDir _dir;
  fs::path _file;
};

// A plain TCP client over Winsock for the server tests: connects to a numeric address ("127.0.0.1",
// "::1"), sends bytes as given and reads until the server closes (at most 10 s per receive).
class WinsockClient {
 public:
  WinsockClient(const std::string& address, std::uint16_t port);
  ~WinsockClient();
  WinsockClient(const WinsockClient&) = delete;
  WinsockClient& operator=(const WinsockClient&) = delete;
  void send(const std::string& data);
  std::string read_to_end();

 private:
  std::uintptr_t _s;  // SOCKET
};

}  // namespace kro_wintest
