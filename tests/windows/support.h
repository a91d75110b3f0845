// Helpers of the tests that run under Wine on top of the shared core (support/core.h: temporary
// folders, whole-file reads and writes, waits with a deadline, the captured log): UTF-8 <-> UTF-16
// as krolib converts it, the test programs built beside the test executable, a child started the
// way Windows starts a detached program, a Winsock client, and a root and control port of its own
// for the loaders of one test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "krolib/utf16.h"
#include "support/core.h"

namespace kro_wintest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kro_test_core::LogCapture;
using kro_test_core::read_file;
using kro_test_core::TempDir;
using kro_test_core::utf8;
using kro_test_core::wait_until;
using kro_test_core::write_file;

using krolib::narrow;
using krolib::widen;

// A test program that lives beside the running test executable ("argv_dump" => ...\argv_dump.exe).
fs::path sibling_program(const std::string& stem);

// Starts `command_line` with DETACHED_PROCESS and no inherited handles, as Explorer starts a
// GUI program: the child has no console and no standard streams. With `stderr_file`, the child
// gets that file (and only it) as its standard error stream instead. Waits at most `timeout` for
// its end and returns its exit code (-1 when it had to be killed).
int run_detached(const std::wstring& command_line,
                 const std::optional<fs::path>& stderr_file = std::nullopt,
                 std::chrono::milliseconds timeout = 30s);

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
  // What one receive brings (at most `max` bytes); "" at the end or on a failure.
  std::string recv_some(std::size_t max = 65536);
  // A small receive buffer, for a client that stops reading: the server's sends stall soon.
  void set_receive_buffer(int bytes);
  // True when the server ends the connection (within the receive timeout) without sending more.
  bool closed_by_server();

 private:
  std::uintptr_t _s;  // SOCKET
};

// The test's own root and control port (kro_test_core::LoaderRoot), given to every child started
// during the object's lifetime through KRO_ROOT and KRO_CONTROL_PORT, which the test build reads;
// both variables are removed again at the end.
class TestRoot : public kro_test_core::LoaderRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;
};

}  // namespace kro_wintest
