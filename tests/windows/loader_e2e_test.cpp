// loader.exe end to end under Wine, started as Explorer starts it (detached: no console, no
// standard streams), with refprog.exe as its managed programs, in a fresh working directory and
// with a root and control port of its own per test, read back from its log in that root. Its
// window and message boxes appear on the session's X server: the boxes are read through Win32 and
// closed by a key press the X server delivers, the window is checked in a screenshot of the
// server, and the control endpoint is reached by the host's own curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "davirezar/event_log.h"
#include "desktop.h"
#include "krolib/codec.h"
#include "krolib/fs.h"
#include "krolib/process.h"
#include "support.h"
#include "support/in_order.h"

namespace {

using namespace kro_wintest;
using kro_test_core::split_lines;
using kro_test_core::strip_time;
using kro_testing::appear_in_order;

constexpr auto run_timeout = 60s;
constexpr auto box_timeout = 30s;
// ReportEventW's strings (eventlog) and its source, id and type (advapi's fixme lines: Wine keeps
// no Event Log of its own).
constexpr const char* event_log_channels = "-all,+eventlog,fixme+advapi";
constexpr const char* generation_refused =
    "KRO7 již běží. Ukončete ho nejprve korektně nebo restartujte počítač.";

// Paths in definition files and command lines with forward slashes, in UTF-8: the definition's
// command line is split by POSIX shell rules, where a backslash can escape.
std::string slashed(const fs::path& p) { return krolib::path_to_utf8(p, /*generic=*/true); }

// The records that the log gains from the moment of construction on.
class LogTail {
 public:
  explicit LogTail(fs::path file) : _file(std::move(file)) {
    std::error_code ec;
    const auto size = fs::file_size(_file, ec);
    _offset = ec ? 0 : size;
  }
  std::string text() const {
    if (!fs::exists(_file)) return "";
    const std::string all = read_file(_file);
    return all.size() > _offset ? all.substr(_offset) : std::string();
  }
  // "LEVEL: message" of every record appended since construction.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& line : split_lines(text())) {
      auto r = strip_time(line);
      if (!r.empty()) out.push_back(std::move(r));
    }
    return out;
  }
  long count(const std::string& record) const {
    const auto all = records();
    return std::count(all.begin(), all.end(), record);
  }
  bool wait_for(const std::string& record, std::chrono::milliseconds timeout = 30s) const {
    return wait_until([&] { return count(record) > 0; }, timeout);
  }

 private:
  fs::path _file;
  std::uintmax_t _offset = 0;
};

class LoaderE2e : public ::testing::Test {
 protected:
  // Working directories and roots on the host's drive.
  static void SetUpTestSuite() {
    fs::create_directories(KRO_E2E_TMP);
    SetEnvironmentVariableW(L"TMP", fs::path(KRO_E2E_TMP).c_str());
    SetEnvironmentVariableW(L"TEMP", fs::path(KRO_E2E_TMP).c_str());
  }

  LoaderE2e() { fs::create_directories(datadir()); }
  ~LoaderE2e() override {
    // A failed test leaves nothing running: Windows does not end the children with the loader.
    for (const auto& f : _pid_files) {
      std::error_code ec;
      if (!fs::exists(f, ec)) continue;
      const DWORD pid = static_cast<DWORD>(std::stoul(read_file(f)));
      HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
      if (!h) continue;
      // Only while the id is still the program's own: an ended one's id may have been reused.
      std::wstring image(MAX_PATH, L'\0');
      DWORD size = static_cast<DWORD>(image.size());
      if (QueryFullProcessImageNameW(h, 0, image.data(), &size) &&
          fs::path(image.substr(0, size)).filename() == L"refprog.exe") {
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 5000);
      }
      CloseHandle(h);
    }
  }

  fs::path datadir() const { return dir / "data"; }
  std::string def(const std::string& key) const { return slashed(datadir()) + "/" + key; }
  fs::path home(const std::string& key) const { return dir / krolib::path_from_utf8("home_" + key); }
  fs::path status_fn(const std::string& key) const { return home(key) / "status.ini"; }

  // The definition of a reference program `key` living in its own directory with its status
  // file and quit file there; `options` are more refprog options.
  void define(const std::string& key, const std::string& options, int start_timeout = 10,
              int stop_timeout = 5, const std::string& more_keys = "") {
    fs::create_directories(home(key));
    const fs::path pid_file = home(key) / "pid";
    _pid_files.push_back(pid_file);
    const std::string definition =
        "[General]\nCommandLine = \"" KRO_REFPROG_EXE "\" --status \"" + slashed(status_fn(key)) +
        "\" --quitfile quit --poll 0.05 --pid-file \"" + slashed(pid_file) + "\" " + options +
        "\nDirectory = " + slashed(home(key)) + "\nStatusFilePath = " + slashed(status_fn(key)) +
        "\nQuitFile = " + slashed(home(key) / "quit") + "\nStartTimeout = " + std::to_string(start_timeout) +
        "\nStopTimeout = " + std::to_string(stop_timeout) + "\n" + more_keys;
    // A definition is Windows-1250 text unless a byte-order mark makes it UTF-8.
    const bool ascii = std::all_of(definition.begin(), definition.end(), [](char c) { return c >= 0; });
    write_file(datadir() / krolib::path_from_utf8(key), (ascii ? "" : "\xEF\xBB\xBF") + definition);
  }
  // Defined and appended to the load list.
  void add_program(const std::string& key, const std::string& options, int start_timeout = 10,
                   int stop_timeout = 5, const std::string& more_keys = "") {
    define(key, options, start_timeout, stop_timeout, more_keys);
    _load_list += key + "\n";
    write_file(datadir() / "load.list", _load_list);
  }

  std::unique_ptr<DetachedProcess> start_loader() const {
    return std::make_unique<DetachedProcess>(
        std::vector<std::string>{KRO_LOADER_EXE, "-d", slashed(datadir()), "-s"}, dir.path());
  }
  // Started from the host's shell with Wine's channels of the Event Log on, which land in `trace`
  // (read_event_trace).
  std::unique_ptr<DetachedProcess> start_traced_loader(const fs::path& trace) const {
    return DetachedProcess::traced({KRO_LOADER_EXE, "-d", slashed(datadir()), "-s"}, dir.path(), event_log_channels,
                                   trace);
  }
  std::optional<int> unload() const {
    return DetachedProcess({KRO_LOADER_EXE, "-u"}, dir.path()).wait(30s);
  }

  unsigned long pid_of(const std::string& key) const {
    std::error_code ec;
    const fs::path f = home(key) / "pid";
    return fs::exists(f, ec) ? std::stoul(read_file(f)) : 0;
  }

  std::vector<std::string> records() const { return _log.records(); }
  std::string log_text() const { return _log.text(); }
  long count(const std::string& record) const { return _log.count(record); }
  bool wait_logged(const std::string& record, std::chrono::milliseconds timeout = 30s) const {
    return _log.wait_for(record, timeout);
  }
  void expect_in_order(const std::vector<std::string>& expected) const {
    EXPECT_TRUE(appear_in_order(records(), expected));
  }
  // Waits for the box and returns it; nullopt once `loader` has ended without one.
  std::optional<ShownBox> wait_for_box(const std::string& title, const DetachedProcess& loader) const {
    std::optional<ShownBox> box;
    wait_until([&] {
      box = find_box(title, loader.pid());
      return box || !loader.running();
    }, box_timeout);
    return box;
  }

  // Presses Return on the box as the operator would, and again should a press have come before
  // the box took keys, until the box is gone; false when it stays.
  bool close_box(const std::string& title, const ShownBox& box, const DetachedProcess& loader) const {
    const auto gone = [&] { return !find_box(title, loader.pid()); };
    return wait_until([&] {
      if (gone()) return true;
      press_key(box.x_window, "Return");
      return wait_until(gone, 2s);
    }, box_timeout);
  }

  TestRoot root;
  TempDir dir;

 private:
  LogTail _log{root.log()};
  std::string _load_list;
  std::vector<fs::path> _pid_files;
};

TEST_F(LoaderE2e, WholeRunStartsInOrderMonitorsServesStartAndStopFilesAndEndsOnUnloadWithStatusZero) {
  add_program("a.ini", "--start-delay 0.2");
  add_program("b.ini", "");
  add_program("d.ini", "--exit-after 2");  // ends by itself during the wait before monitoring
  define("c.ini", "");                     // started by a start file
  write_file(dir / "quit", "");            // left over from an earlier run: must not end this one

  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  ASSERT_TRUE(wait_logged("INFO: detected program d.ini not running"));
  write_file(dir / "start", "c.ini\r\n");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(dir / "start"); }, 30s)) << "start file not served";
  write_file(dir / "stop", "a.ini\r\n");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(dir / "stop"); }, 30s)) << "stop file not served";
  EXPECT_TRUE(loader->running());
  EXPECT_EQ(unload(), 0);
  const auto status = loader->wait(run_timeout);

  ASSERT_TRUE(status) << "loader did not end";
  EXPECT_EQ(*status, 0);
  expect_in_order({
      "INFO: " + std::string(40, '*'),
      "INFO: starting loader v12.3",
      "INFO: using " + slashed(datadir()) + " as datadir",
      "INFO: reading load list",
      "INFO: loading programs",
      "DEBUG: loaded [a.ini b.ini d.ini]",
      // Taken before the working directory is touched, so that a refused second instance leaves
      // the running one's signal files alone.
      "INFO: windows detected, trying mutex-based singleton",
      "INFO: stale quit file found, removed",
      "INFO: starting worker thread",
      "INFO: starting all programs [a.ini b.ini d.ini]",
      "INFO: " + def("a.ini") + ": starting",
      "INFO: " + def("a.ini") + ": waiting for correct status",
      "INFO: found correct status (2)",
      "INFO: " + def("b.ini") + ": starting",
      "INFO: " + def("d.ini") + ": starting",
      "DEBUG: start_states: {\"a.ini\": true, \"b.ini\": true, \"d.ini\": true}",
      "INFO: all programs started, entering monitoring loop",
      "INFO: detected program d.ini not running",
      "INFO: found start file",
      "INFO: " + def("c.ini") + ": starting",
      "INFO: found stop file",
      "INFO: " + def("a.ini") + ": stopping",
      "INFO: " + def("a.ini") + ": stopped",
      "INFO: quit file callback",
      "INFO: detected quit signal, breaking out of loop",
      "INFO: exited program monitoring loop",
      "INFO: " + def("b.ini") + ": stopping",
      "INFO: quit file is gone, good!",
      "INFO: found correct status (4)",
      "INFO: process is gone, good!",
      "INFO: " + def("b.ini") + ": stopped",
      "INFO: " + def("c.ini") + ": stopping",
      "INFO: " + def("c.ini") + ": stopped",
      "INFO: end of worker thread",
      "INFO: detected end of worker thread, closing myself",
      "DEBUG: gui has exited",
      "DEBUG: before worker join",
      "INFO: exit",
  });
  // Detached, the loader has no standard error stream; its whole run is in the log all the same,
  // and nothing failed for want of a console.
  EXPECT_EQ(records().back(), "INFO: exit");
  for (const std::string& r : records()) {
    EXPECT_NE(r.rfind("ERROR: ", 0), 0u) << r;
    EXPECT_NE(r.rfind("CRITICAL: ", 0), 0u) << r;
  }
  EXPECT_EQ(count("INFO: quit file callback"), 1);
  EXPECT_EQ(count("INFO: " + def("d.ini") + ": stopping"), 0);
  EXPECT_EQ(count("INFO: exit_message file found, will display message (and delete the file)"), 0);
  for (const char* key : {"a.ini", "b.ini", "c.ini"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(read_file(status_fn(key)), "[General]\nStatus=4\n");
  }
}

TEST_F(LoaderE2e, PostQuitFromTheHostsCurlEndsTheRunAndTheProgramThatIgnoresItsQuitFileIsTerminated) {
  add_program("a.ini", "");
  add_program("deaf.ini", "--ignore-quitfile", /*start_timeout=*/10, /*stop_timeout=*/1);

  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  const UnixResult curl = run_unix({"curl", "-s", "-S", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                    "-X", "POST", "http://127.0.0.1:" + std::to_string(root.port()) + "/quit"});
  ASSERT_EQ(curl.status, 0) << curl.err;
  ASSERT_EQ(curl.out, "200");
  const auto status = loader->wait(run_timeout);

  ASSERT_TRUE(status) << "loader did not end";
  EXPECT_EQ(*status, 0);
  const std::string deaf = def("deaf.ini");
  expect_in_order({
      "INFO: all programs started, entering monitoring loop",
      "INFO: exited program monitoring loop",
      "INFO: stopping all programs [deaf.ini a.ini]",
      "INFO: " + deaf + ": stopping",
      "INFO: " + deaf + ": creating quit file " + slashed(home("deaf.ini") / "quit"),
      "INFO: " + deaf + ": waiting for quit file to disappear",
      "ERROR: timeout reached (1s)",
      "INFO: " + deaf + ": waiting for correct status",
      "ERROR: timeout reached (1s)",
      "INFO: " + deaf + ": waiting for process to exit",
      "ERROR: timeout reached (1s)",
      "INFO: " + deaf + ": trying to terminate",
      "INFO: process is gone, good!",
      "INFO: " + deaf + ": stopped",
      "INFO: " + def("a.ini") + ": stopping",
      "INFO: " + def("a.ini") + ": stopped",
      "DEBUG: stop_states: {\"deaf.ini\": true, \"a.ini\": true}",
      "INFO: end of worker thread",
      "DEBUG: stopping web",
      "INFO: exit",
  });
  EXPECT_EQ(count("INFO: " + deaf + ": trying to kill"), 0);
  EXPECT_EQ(count("INFO: quit file callback"), 0);
  EXPECT_EQ(records().back(), "INFO: exit");
}

// The loader's own top-level window (shown or hidden); nullptr when it has none.
HWND window_of(unsigned long pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{static_cast<DWORD>(pid)};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner != s->pid) return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The loader's window once it has appeared (nullptr after 10 s without it).
HWND loader_window(const DetachedProcess& loader) {
  HWND window = nullptr;
  wait_until([&] { return (window = window_of(loader.pid())) != nullptr; }, 10s);
  return window;
}

// Windows ends a session (shut-down, restart, log-off) by asking every top-level window whether it
// may end (WM_QUERYENDSESSION), telling it that it ends (WM_ENDSESSION), and ending the process
// once that message has been answered: the programs are stopped by then, as on a quit request.
TEST_F(LoaderE2e, EndOfTheSessionStopsEveryProgramBeforeTheLoaderAnswersIt) {
  add_program("a.ini", "");
  add_program("b.ini", "");
  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  const HWND window = loader_window(*loader);
  ASSERT_NE(window, nullptr);

  DWORD_PTR may_end = FALSE;
  ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &may_end), 0);
  EXPECT_EQ(may_end, static_cast<DWORD_PTR>(TRUE));
  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 60000, &answer), 0);
  // As Windows would now.
  loader->terminate();

  for (const char* key : {"a.ini", "b.ini"}) EXPECT_EQ(read_file(status_fn(key)), "[General]\nStatus=4\n") << key;
  expect_in_order({
      "INFO: the session ends, quitting",
      "INFO: detected quit signal, breaking out of loop",
      "INFO: stopping all programs [b.ini a.ini]",
      "DEBUG: stop_states: {\"b.ini\": true, \"a.ini\": true}",
      "INFO: end of worker thread",
  });
}

// Windows Installer has the Restart Manager close the programs that hold the files it replaces: the
// same two messages with ENDSESSION_CLOSEAPP. An upgrade must not stop the plant: the close is
// refused, and even when the Restart Manager goes on (a forced close) nothing is stopped.
TEST_F(LoaderE2e, RestartManagersCloseIsRefusedAndEveryProgramKeepsRunning) {
  add_program("a.ini", "");
  add_program("b.ini", "");
  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  const HWND window = loader_window(*loader);
  ASSERT_NE(window, nullptr);

  DWORD_PTR may_end = TRUE;
  ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &may_end), 0);
  EXPECT_EQ(may_end, static_cast<DWORD_PTR>(FALSE));
  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer), 0);
  // A quit request would show within a pass of the once-a-second monitoring loop; the messages
  // were answered at once, and nothing of a stop follows within two passes.
  EXPECT_FALSE(wait_logged("INFO: detected quit signal, breaking out of loop", 2s));
  EXPECT_TRUE(loader->running());
  for (const char* key : {"a.ini", "b.ini"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(read_file(status_fn(key)), "[General]\nStatus=2\n");
    EXPECT_TRUE(krolib::process_start_time(static_cast<long>(pid_of(key))).has_value());
  }
  EXPECT_EQ(count("INFO: the restart manager asks the loader to close (ENDSESSION_CLOSEAPP), refused: the programs "
                  "keep running"),
            1);
  EXPECT_EQ(count("WARNING: the restart manager closes the loader all the same, the programs are left running "
                  "without it"),
            1);
  EXPECT_EQ(count("INFO: the session ends, quitting"), 0);

  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(loader->wait(60s), 0);
  for (const char* key : {"a.ini", "b.ini"}) EXPECT_EQ(read_file(status_fn(key)), "[General]\nStatus=4\n") << key;
}

// Saved as Notepad's "UTF-8 with BOM" or PowerShell 5.1's `Set-Content -Encoding UTF8` save them:
// the load list (the mark before a comment), a definition, a `start` file and the status files.
TEST_F(LoaderE2e, ByteOrderMarksInTheLoadListDefinitionStartFileAndStatusFilesAreRead) {
  const std::string bom = "\xEF\xBB\xBF";
  define("a.ini", "--status-bom");
  define("b.ini", "--status-bom");
  write_file(datadir() / "a.ini", bom + read_file(datadir() / "a.ini"));
  write_file(datadir() / "load.list", bom + "; the plant\r\na.ini\r\n");

  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  write_file(dir / "start_", bom + "b.ini\r\n");
  fs::rename(dir / "start_", dir / "start");
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    return fs::exists(status_fn("b.ini"), ec) && read_file(status_fn("b.ini")) == bom + "[General]\nStatus=2\n";
  }));
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(loader->wait(60s), 0);
  expect_in_order({
      "DEBUG: loaded [a.ini]",
      "DEBUG: start_states: {\"a.ini\": true}",
      "INFO: found start file",
      "INFO: " + def("b.ini") + ": starting",
      "DEBUG: stop_states: {\"a.ini\": true, \"b.ini\": true}",
  });
  for (const char* key : {"a.ini", "b.ini"}) EXPECT_EQ(read_file(status_fn(key)), bom + "[General]\nStatus=4\n") << key;
}

// The delays 0.5, 1 and 2 s, each crash found by the once-a-second sweep: every run is shorter
// than RestartDelayMax, so the fourth end drops it; a clean exit under on-failure is left alone.
TEST_F(LoaderE2e, ProgramThatKeepsFailingIsRestartedWithGrowingDelaysUntilItsLimitAndACleanExitIsLeftAlone) {
  add_program("a.ini", "");
  add_program("crash.ini", "--exit-after 0.2 --exit-code 3", 10, 5,
              "Restart = on-failure\nRestartDelay = 0.5\nRestartDelayMax = 10\nRestartLimit = 3\n");
  add_program("clean.ini", "--exit-after 0.2", 10, 5, "Restart = on-failure\n");
  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("ERROR: " + def("crash.ini") +
                              ": ended 4 times in a row within RestartDelayMax (10.0 s) of its start, not restarted "
                              "again (RestartLimit=3)",
                          60s));
  expect_in_order({"INFO: detected program crash.ini not running",
                   "INFO: " + def("crash.ini") + ": restarting in 0.5 s (restart 1 in a row, at most 3)",
                   "INFO: " + def("crash.ini") + ": starting",
                   "INFO: " + def("crash.ini") + ": restarting in 1.0 s (restart 2 in a row, at most 3)",
                   "INFO: " + def("crash.ini") + ": starting",
                   "INFO: " + def("crash.ini") + ": restarting in 2.0 s (restart 3 in a row, at most 3)",
                   "INFO: " + def("crash.ini") + ": starting"});
  EXPECT_EQ(count("INFO: " + def("crash.ini") + ": starting"), 4);
  EXPECT_EQ(count("INFO: " + def("clean.ini") + ": starting"), 1);
  EXPECT_EQ(count("INFO: detected program clean.ini not running"), 1);
  const auto recs = records();
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [&](const std::string& r) {
    return r.starts_with("WARNING: " + def("crash.ini") + ": pid ") && r.find(" ended with exit code 3 after ") != std::string::npos;
  }));
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(loader->wait(run_timeout), 0);
}

// The state /status.json gives program `key`, read by the host's curl; empty when not found.
std::string state_served(unsigned short port, const std::string& key) {
  const UnixResult curl =
      run_unix({"curl", "-s", "-S", "-m", "10", "http://127.0.0.1:" + std::to_string(port) + "/status.json"});
  const auto at = curl.out.find("\"key\": \"" + key + "\"");
  if (curl.status != 0 || at == std::string::npos) return "";
  const std::string lead = "\"state\": \"";
  const auto state = curl.out.find(lead, at);
  if (state == std::string::npos) return "";
  const auto from = state + lead.size();
  return curl.out.substr(from, curl.out.find('"', from) - from);
}

// A program that is not required and never reports fails its start (the limit of a second)
// and the run goes on: monitoring is entered and the two beside it stay up.
TEST_F(LoaderE2e, ProgramNotRequiredThatNeverReportsFailsItsStartAndTheRunMonitorsTheOthers) {
  add_program("a.ini", "");
  add_program("never.ini", "--start-delay 60", /*start_timeout=*/1, /*stop_timeout=*/1, "Required = 0\n");
  add_program("b.ini", "");
  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop")) << log_text();
  expect_in_order({"INFO: " + def("a.ini") + ": starting", "INFO: " + def("never.ini") + ": starting",
                   "ERROR: " + def("never.ini") + ": failed to start, going on without it: it is not required (Required=0)",
                   "INFO: " + def("b.ini") + ": starting", "INFO: all programs started, entering monitoring loop"});
  EXPECT_EQ(state_served(root.port(), "never.ini"), "failed");
  for (const char* key : {"a.ini", "b.ini"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(state_served(root.port(), key), "running");
    EXPECT_TRUE(krolib::process_start_time(static_cast<long>(pid_of(key))));
    EXPECT_EQ(count(std::string("INFO: detected program ") + key + " not running"), 0);
  }
  EXPECT_EQ(count("WARNING: some programs failed to start, skipped monitoring loop"), 0);
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(loader->wait(run_timeout), 0);
}

// Rewrites every 0.2 s, then none from 6 s after its start on, once the sweeps run (they begin
// 5 s after the entry of monitoring): with a limit of a second, stalled within the limit plus one
// pass of the sweep; under OnStall=report it is left running untouched.
TEST_F(LoaderE2e, ProgramWhoseHeartbeatStopsIsReportedStalledInTheLogAndStatusAndLeftRunning) {
  add_program("s.ini", "--heartbeat 0.2 --stall-after 6", 10, 5, "HeartbeatTimeout = 1\n");
  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  const unsigned long pid = pid_of("s.ini");
  const std::string lead = "WARNING: " + def("s.ini") + ": stalled: its status file was last written ";
  const std::string tail = " s ago, more than its HeartbeatTimeout of 1.0 s";
  std::string warning;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : records())
      if (r.starts_with(lead) && r.ends_with(tail)) warning = r;
    return !warning.empty();
  }, 20s)) << log_text();
  // The age the sweep found: past the limit (written to a tenth, so 1.04 reads 1.0), and by about
  // one pass of a second, with a wide slack for the pass's own work and Wine's timers under a
  // loaded machine; the figure is printed below and bench/supervision --wine's.
  const double age = std::stod(warning.substr(lead.size(), warning.size() - lead.size() - tail.size()));
  EXPECT_GE(age, 1.0);
  EXPECT_LE(age, 2.0 + 2.0);
  std::printf("[ figures  ] %s\n", warning.c_str());
  EXPECT_EQ(state_served(root.port(), "s.ini"), "stalled");
  EXPECT_EQ(pid_of("s.ini"), pid);
  EXPECT_TRUE(krolib::process_start_time(static_cast<long>(pid)));
  EXPECT_FALSE(fs::exists(home("s.ini") / "quit"));
  EXPECT_EQ(count("INFO: " + def("s.ini") + ": stopping"), 0);
  EXPECT_EQ(count("INFO: " + def("s.ini") + ": starting"), 1);
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(loader->wait(run_timeout), 0);
  const auto recs = records();
  EXPECT_EQ(std::count_if(recs.begin(), recs.end(), [&](const std::string& r) { return r.starts_with(lead); }), 1);
}

TEST_F(LoaderE2e, LoaderEndedByTerminateProcessHasWhatItLeftRunningStoppedByTheNextBeforeItStartsAgain) {
  add_program("a.ini", "");
  add_program("deaf.ini", "--ignore-quitfile", /*start_timeout=*/10, /*stop_timeout=*/1);
  const std::vector<std::string> keys{"a.ini", "deaf.ini"};

  auto first = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  first->terminate();
  ASSERT_TRUE(first->wait(30s));
  std::map<std::string, std::pair<unsigned long, std::uint64_t>> before;
  for (const auto& key : keys) {
    const unsigned long pid = pid_of(key);
    const auto start_time = krolib::process_start_time(static_cast<long>(pid));
    ASSERT_TRUE(start_time) << key << " did not outlive its loader";
    before[key] = {pid, *start_time};
  }

  const LogTail log{root.log()};
  auto second = start_loader();
  ASSERT_TRUE(log.wait_for("INFO: all programs started, entering monitoring loop", 60s));
  const auto recs = log.records();
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const auto [pid, start_time] = before[key];
    EXPECT_NE(krolib::process_start_time(static_cast<long>(pid)), start_time);
    // A new instance runs. deaf.ini's start found the status 2 its predecessor left and may have
    // come before the new one wrote its pid file; Wine gives a freed pid out again at once.
    EXPECT_TRUE(wait_until([&, pid = pid, start_time = start_time] {
      const unsigned long now = pid_of(key);
      const auto t = krolib::process_start_time(static_cast<long>(now));
      return t && !(now == pid && *t == start_time);
    }, 10s));
    EXPECT_TRUE(appear_in_order(recs, {fmt::format("WARNING: {}: pid {} was left running by an earlier supervisor, "
                                                   "stopping it", key, pid),
                                       "INFO: " + def(key) + ": stopped", "INFO: starting all programs [a.ini deaf.ini]",
                                       "INFO: " + def(key) + ": starting"}));
  }
  EXPECT_TRUE(appear_in_order(recs, {"INFO: " + def("deaf.ini") + ": trying to terminate",
                                     "INFO: starting all programs [a.ini deaf.ini]"}));

  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(second->wait(run_timeout), 0);
  for (const auto& key : keys)
    EXPECT_TRUE(wait_until([&] { return !krolib::process_start_time(static_cast<long>(pid_of(key))); }, 10s)) << key;
}

TEST_F(LoaderE2e, SecondLoaderIsRefusedWithChybaClosedByTheOperatorsKeyAndExitsOneWhileTheFirstRunsOn) {
  add_program("a.ini", "");
  auto first = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));

  auto second = start_loader();
  ASSERT_TRUE(wait_logged("ERROR: mutex already taken, exitting with error"));
  const auto box = wait_for_box("Chyba", *second);
  ASSERT_TRUE(box) << "no Chyba box; second loader ended: " << !second->running();
  EXPECT_EQ(box->text, generation_refused);
  EXPECT_TRUE(second->running()) << "the box waits for the operator";
  EXPECT_EQ(count("DEBUG: exit 1"), 0);

  ASSERT_TRUE(close_box("Chyba", *box, *second)) << "the box did not close on Return";
  const auto refused = second->wait(box_timeout);
  ASSERT_TRUE(refused) << "the refused loader did not end";
  EXPECT_EQ(*refused, 1);
  EXPECT_EQ(count("DEBUG: exit 1"), 1);
  // Refused before it created its worker: it started nothing.
  EXPECT_EQ(count("INFO: starting worker thread"), 1);
  EXPECT_EQ(count("INFO: " + def("a.ini") + ": starting"), 1);

  // The first one runs on unharmed and still answers the quit file.
  EXPECT_TRUE(first->running());
  EXPECT_EQ(read_file(status_fn("a.ini")), "[General]\nStatus=2\n");
  EXPECT_EQ(unload(), 0);
  const auto status = first->wait(run_timeout);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(records().back(), "INFO: exit");
  EXPECT_EQ(read_file(status_fn("a.ini")), "[General]\nStatus=4\n");
}

TEST_F(LoaderE2e, ExitMessageIsShownInInformaceWithLettersOutsideTheCodePageAndClosedByTheOperatorsKey) {
  // b.ini never reports, so the start fails and the stop phase follows at once.
  add_program("a.ini", "");
  add_program("b.ini", "--never-report", /*start_timeout=*/1, /*stop_timeout=*/1);
  // Czech letters (in Windows-1250) beside letters no ANSI code page of the plant holds, one of
  // them beyond UTF-16's first plane.
  const std::string message = "Čerpadla zastavena – zkontrolujte ventil V3.\nTlak ✓ 2 bar, Ω, 🚰";

  auto loader = start_loader();
  // After the stale exit_message of an earlier run is removed, as a program leaves one.
  ASSERT_TRUE(wait_logged("INFO: starting worker thread"));
  write_file(dir / "exit_message", message);
  const auto box = wait_for_box("Informace", *loader);
  ASSERT_TRUE(box) << "no Informace box; loader ended: " << !loader->running();
  EXPECT_EQ(box->text, message);
  EXPECT_TRUE(loader->running()) << "the box waits for the operator";
  EXPECT_FALSE(fs::exists(dir / "exit_message"));
  EXPECT_TRUE(appear_in_order(records(), {
      "WARNING: some programs failed to start, skipped monitoring loop",
      "INFO: end of worker thread",
      "INFO: exit_message file found, will display message (and delete the file)",
  }));
  EXPECT_EQ(count("INFO: exit"), 0);

  ASSERT_TRUE(close_box("Informace", *box, *loader)) << "the box did not close on Return";
  const auto status = loader->wait(box_timeout);
  ASSERT_TRUE(status) << "the loader did not end after the box";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(records().back(), "INFO: exit");
}

// A 24-bit BMP of one colour (0xRRGGBB), as WIC reads it: rows bottom up, each padded to 4 bytes.
std::string solid_bmp(int width, int height, std::uint32_t rgb) {
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = row * static_cast<std::uint32_t>(height);
  std::string b;
  const auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  b += "BM";
  le(14 + 40 + pixels, 4);
  le(0, 4);
  le(14 + 40, 4);                       // the pixels' offset
  le(40, 4);                            // BITMAPINFOHEADER
  le(static_cast<std::uint32_t>(width), 4);
  le(static_cast<std::uint32_t>(height), 4);
  le(1, 2);                             // planes
  le(24, 2);                            // bits per pixel
  le(0, 4);                             // BI_RGB
  le(pixels, 4);
  le(2835, 4);                          // 72 dpi
  le(2835, 4);
  le(0, 4);
  le(0, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      le(rgb & 0xFF, 1);
      le(rgb >> 8 & 0xFF, 1);
      le(rgb >> 16 & 0xFF, 1);
    }
    b.append(row - static_cast<std::uint32_t>(width) * 3, '\0');
  }
  return b;
}

constexpr std::uint32_t no_image_area = 0x9999ff, bar_background = 0x000055, bar_fill = 0x5555ff;

struct WindowCase {
  const char* name;
  bool splash_mode;
  const char* file;  // the splash image written, or none
  std::string content;
  std::vector<std::string> image_records;  // what the loader logs about the image, in order
  int width;
  int height;
  std::uint32_t area;  // the colour around the bar
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

const WindowCase window_cases[] = {
    {"SplashWithAnImageWicCannotRead", true, "splash.png", "not an image at all, though named like one\n",
     {"INFO: loading bitmap from splash.png", "ERROR: failed to load bitmap!"}, 400, 400, no_image_area},
    {"SplashWithA600x300Bmp", true, "splash.bmp", solid_bmp(600, 300, 0x208040),
     {"INFO: loading bitmap from splash.bmp"}, 600, 300, 0x208040},
    // The field's mode: the whole of the session's 1280 x 1024 screen.
    {"FullScreenWithoutAnImage", false, nullptr, "", {"WARNING: no bitmap found!", "INFO: no bitmap path specified!"},
     1280, 1024, no_image_area},
};

class LoaderWindow : public LoaderE2e, public ::testing::WithParamInterface<WindowCase> {};

// With margin m (12 in splash mode, 80 full screen) the bar's background in a w x h window is
// (m, h - m - 10, w - 2m, 14) and, at progress one half, the fill (m + 2, h - m - 8, (w - 2m - 4) / 2,
// 10), each drawn one pixel wider and taller by its pen: for a 400 x 400 splash window
// (12, 378, 376, 14) and (14, 380, 186, 10).
TEST_P(LoaderWindow, ShowsTheBarAtHalfWhileOneOfTwoProgramsRunsWhereTheModeWantsIt) {
  const WindowCase& c = GetParam();
  // a.ini runs but reports only when the test writes its status file for it; meanwhile b.ini is
  // not started, so one of two programs counts as running.
  add_program("a.ini", "--start-delay 3600", /*start_timeout=*/60);
  add_program("b.ini", "");
  if (c.file) write_file(dir / c.file, c.content);

  auto loader = std::make_unique<DetachedProcess>(
      c.splash_mode ? std::vector<std::string>{KRO_LOADER_EXE, "-d", slashed(datadir()), "-s"}
                    : std::vector<std::string>{KRO_LOADER_EXE, "-d", slashed(datadir())},
      dir.path());
  ASSERT_TRUE(wait_logged("INFO: " + def("a.ini") + ": waiting for correct status"));
  std::vector<ScreenRect> windows;
  ASSERT_TRUE(wait_until([&] {
    windows = visible_windows_of(loader->pid());
    return windows.size() == 1;
  }, 10s)) << "the loader shows " << windows.size() << " windows";
  // A splash window is centred on the session's 1280 x 1024 screen, centres counted as Qt counts
  // them; a full-screen one covers it.
  const ScreenRect w = windows.front();
  EXPECT_EQ(w.left, c.splash_mode ? 1279 / 2 - (c.width - 1) / 2 : 0);
  EXPECT_EQ(w.top, c.splash_mode ? 1023 / 2 - (c.height - 1) / 2 : 0);
  EXPECT_EQ(w.width, c.width);
  EXPECT_EQ(w.height, c.height);

  struct Pixel {
    const char* where;
    int x;
    int y;
    std::uint32_t rgb;
  };
  const int m = c.splash_mode ? 12 : 80;
  const int top = c.height - m - 10, right = c.width - m, fill_right = m + 2 + (c.width - 2 * m - 4) / 2,
            middle = top + 7;
  // The area is sampled right of the middle: refprog.exe is a console program, and the console
  // window each of them gets opens at the screen's top left, where it covers a full-screen window
  // under Wine without a window manager (the topmost flag is not kept against windows mapped later).
  const Pixel expected[] = {
      {"area", c.width * 3 / 4, c.height / 2, c.area},
      {"above the bar", 100, top - 1, c.area},
      {"left of the bar", m - 1, middle, c.area},
      {"bar border, top left", m, top, bar_background},
      {"fill, first column", m + 2, middle, bar_fill},
      {"fill, top row", 100, top + 2, bar_fill},
      {"fill, bottom row", 100, top + 12, bar_fill},
      {"fill, last column", fill_right, middle, bar_fill},
      {"empty part, first column", fill_right + 1, middle, bar_background},
      {"bar border, right column", right, middle, bar_background},
      {"right of the bar", right + 1, middle, c.area},
      {"bar border, bottom row", 100, top + 14, bar_background},
      {"below the bar", 100, top + 15, c.area},
  };
  const auto at = [&](const Screenshot& shot, const Pixel& p) { return shot.rgb(w.left + p.x, w.top + p.y); };
  // Repainted every 100 ms: the first captures may come before the first paint.
  std::optional<Screenshot> shot;
  wait_until([&] {
    shot = Screenshot::capture();
    return std::all_of(std::begin(expected), std::end(expected), [&](const Pixel& p) { return at(*shot, p) == p.rgb; });
  }, 10s);
  ASSERT_TRUE(shot);
  for (const Pixel& p : expected) {
    SCOPED_TRACE(p.where);
    EXPECT_EQ(at(*shot, p), p.rgb) << std::hex << "at (" << std::dec << p.x << ", " << p.y << ")";
  }

  write_file(status_fn("a.ini"), "[General]\nStatus=2\n");  // as a.ini would once started
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  EXPECT_EQ(unload(), 0);
  const auto status = loader->wait(run_timeout);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  std::vector<std::string> sequence = c.image_records;
  sequence.insert(sequence.end(), {"INFO: starting worker thread",
                                   "DEBUG: start_states: {\"a.ini\": true, \"b.ini\": true}",
                                   "INFO: end of worker thread", "INFO: exit"});
  expect_in_order(sequence);
  EXPECT_EQ(count("ERROR: failed to load bitmap!"),
            std::count(c.image_records.begin(), c.image_records.end(), "ERROR: failed to load bitmap!"));
}

INSTANTIATE_TEST_SUITE_P(Modes, LoaderWindow, ::testing::ValuesIn(window_cases),
                         [](const auto& row) { return std::string(row.param.name); });

// The X windows whose name holds `part`.
std::vector<XWindow> named(const std::vector<XWindow>& windows, const std::string& part) {
  std::vector<XWindow> out;
  std::copy_if(windows.begin(), windows.end(), std::back_inserter(out),
               [&](const XWindow& w) { return w.name.find(part) != std::string::npos; });
  return out;
}

std::string names_of(const std::vector<XWindow>& windows) {
  std::string out;
  for (const XWindow& w : windows) out += w.id + " \"" + w.name + "\"\n";
  return out;
}

// A console program that the loader (a GUI process, as in the field) starts gets a console of its
// own. Each runs as a copy of argv_dump in its own folder, so that the console windows, titled with
// the program's path, tell the programs apart; it reports what it got and runs until its quit
// file comes. The hidden one's exit command is a console program run by cmd; hidden.ini is
// stopped first, so its exit command runs while the others' windows still show, and waits there
// until the test has looked.
TEST_F(LoaderE2e, ConsoleProgramsGetTheirWindowModeAndNeitherHiddenOnesNorExitCommandsShowAConsoleWindow) {
  const struct {
    const char* key;
    const char* window;
    std::string report;
  } modes[] = {
      {"normal.ini", "normal", "console=1 window=1 show=-1"},
      {"minimized.ini", "minimized", "console=1 window=1 show=" + std::to_string(SW_SHOWMINNOACTIVE)},
      {"hidden.ini", "hidden", "console=1 window=0 show=" + std::to_string(SW_HIDE)},
  };
  const auto exe = [&](const std::string& key) { return home(key) / "console.exe"; };
  std::string load_list;
  for (const auto& m : modes) {
    fs::create_directories(home(m.key));
    fs::copy_file(sibling_program("argv_dump"), exe(m.key));
    std::string definition = "[General]\nCommandLine = \"" + slashed(exe(m.key)) +
                             "\" --report report.txt --until quit\nDirectory = " + slashed(home(m.key)) +
                             "\nQuitFile = quit\nStartTimeout = 10\nStopTimeout = 5\nWindow = " + m.window + "\n";
    if (std::string(m.window) == "hidden") {
      fs::copy_file(sibling_program("argv_dump"), home(m.key) / "cleanup.exe");
      definition += "ExitCommandLine = cmd /c cleanup.exe --report exit_report.txt --until go\n";
    }
    write_file(datadir() / m.key, definition);
    load_list += std::string(m.key) + "\n";
  }
  write_file(datadir() / "load.list", load_list);

  auto loader = start_loader();
  for (const auto& m : modes) {
    SCOPED_TRACE(m.key);
    const fs::path report = home(m.key) / "report.txt";
    ASSERT_TRUE(wait_until([&] { return fs::exists(report); }, 30s));
    EXPECT_EQ(read_file(report), m.report);
  }
  // The normal one's window shows, so a hidden one's would be there by then too (mapped or not).
  const auto shows = [&](const std::vector<XWindow>& windows, const std::string& key) {
    const auto found = named(windows, utf8(exe(key)));
    return found.size() == 1 && x_window_viewable(found.front().id);
  };
  std::vector<XWindow> windows;
  EXPECT_TRUE(wait_until([&] { return shows(windows = x_windows(), "normal.ini"); }, 10s)) << names_of(windows);
  EXPECT_TRUE(named(windows, utf8(exe("hidden.ini"))).empty()) << names_of(windows);
  RecordProperty("x_windows_while_running", names_of(windows));
  // Wine without a window manager shows a minimized console window as a normal one.
  RecordProperty("minimized_console_window_viewable", shows(windows, "minimized.ini") ? "yes" : "no");

  EXPECT_EQ(unload(), 0);
  const fs::path exit_report = home("hidden.ini") / "exit_report.txt";
  ASSERT_TRUE(wait_until([&] { return fs::exists(exit_report); }, 30s));
  // cmd's console, which its child shares, has no window either.
  EXPECT_EQ(read_file(exit_report), "console=1 window=0 show=-1");
  windows = x_windows();
  EXPECT_TRUE(shows(windows, "normal.ini")) << names_of(windows);
  EXPECT_TRUE(named(windows, "cmd.exe").empty()) << names_of(windows);
  EXPECT_TRUE(named(windows, "cleanup.exe").empty()) << names_of(windows);
  write_file(home("hidden.ini") / "go", "");

  EXPECT_EQ(loader->wait(run_timeout), 0);
  EXPECT_EQ(count("INFO: " + def("hidden.ini") + ": exit commandline returned 0"), 1);
  for (const auto& m : modes) EXPECT_EQ(count("INFO: " + def(m.key) + ": stopped"), 1) << m.key;
}

// One ReportEventW call as Wine's debug channels show it.
struct ReportedEvent {
  unsigned id = 0;
  unsigned type = 0;                 // EVENTLOG_*_TYPE
  std::vector<std::string> classes;  // of the strings' lines: err, warn or trace by the type
  std::vector<std::string> strings;  // UTF-8
};

void PrintTo(const ReportedEvent& e, std::ostream* os) {
  *os << "{id " << e.id << ", type " << e.type << ", " << testing::PrintToString(e.strings) << "}";
}

struct EventTrace {
  std::vector<std::string> sources;  // RegisterEventSourceW's names
  std::vector<ReportedEvent> events;
};

// A string as Wine's debugstr_w writes it, L"4.0 \017e" => "4.0 ž": \n \r \t \" \\ and \XXXX (a
// UTF-16 unit in hex) for anything else outside ASCII's printable range.
std::string wine_string(std::string_view s) {
  if (s.size() < 3 || s.substr(0, 2) != "L\"") return std::string(s);
  std::wstring out;
  for (std::size_t i = 2; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(static_cast<wchar_t>(s[i]));
      continue;
    }
    const char c = s[++i];
    if (c == 'n') out.push_back(L'\n');
    else if (c == 'r') out.push_back(L'\r');
    else if (c == 't') out.push_back(L'\t');
    else if (c == '"' || c == '\\') out.push_back(static_cast<wchar_t>(c));
    else {
      out.push_back(static_cast<wchar_t>(std::stoul(std::string(s.substr(i, 4)), nullptr, 16)));
      i += 3;
    }
  }
  return narrow(out);
}

// The event source and the events that process `pid` reported, from a trace of
// event_log_channels with +pid, where each line is "PID:TID:CLASS:CHANNEL:FUNCTION MESSAGE":
//   0100:0104:fixme:advapi:RegisterEventSourceW ((null),L"loader"): stub
//   0100:0104:fixme:advapi:ReportEventW (00000000CAFE4242,0x0002,0x0000,0x000003e8,0000000000000000,0x0002,...): stub
//   0100:0104:warn:eventlog:ReportEventW L"4"
//   0100:0104:warn:eventlog:ReportEventW L"4.0 \017e"
// ReportEventW's arguments (handle, type, category, id, user, count of strings, ...) come first,
// then each string on a line of its own, on the same thread.
EventTrace read_event_trace(const fs::path& trace, unsigned long pid) {
  EventTrace out;
  std::map<std::string, std::size_t> open_event;  // thread => its last ReportEventW
  for (const std::string& line : split_lines(read_file(trace))) {
    std::vector<std::string_view> f;
    std::string_view rest = line;
    for (int i = 0; i < 4 && rest.find(':') != std::string_view::npos; ++i) {
      f.push_back(rest.substr(0, rest.find(':')));
      rest.remove_prefix(rest.find(':') + 1);
    }
    // The loader's own standard error lands here too.
    const bool hex_pid = f.size() == 4 && !f[0].empty() &&
                         f[0].find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (!hex_pid || std::stoul(std::string(f[0]), nullptr, 16) != pid) continue;
    const std::string_view function = rest.substr(0, rest.find(' '));
    const std::string_view message = rest.substr(std::min(rest.size(), function.size() + 1));
    const std::string thread(f[1]);
    if (f[3] == "advapi" && function == "RegisterEventSourceW") {
      const std::size_t at = message.find("L\"");
      out.sources.push_back(at == std::string_view::npos ? "" : wine_string(message.substr(at)));
    } else if (f[3] == "advapi" && function == "ReportEventW") {
      std::vector<std::string> args;
      std::string_view a = message.substr(1, message.find(')') - 1);
      for (std::size_t comma; (comma = a.find(',')) != std::string_view::npos; a.remove_prefix(comma + 1))
        args.emplace_back(a.substr(0, comma));
      args.emplace_back(a);
      if (args.size() < 4) continue;
      out.events.push_back({static_cast<unsigned>(std::stoul(args[3], nullptr, 16)),
                            static_cast<unsigned>(std::stoul(args[1], nullptr, 16)), {}, {}});
      open_event[thread] = out.events.size() - 1;
    } else if (f[3] == "eventlog" && function == "ReportEventW" && open_event.contains(thread)) {
      ReportedEvent& e = out.events[open_event[thread]];
      e.classes.emplace_back(f[2]);
      e.strings.push_back(wine_string(message));
    }
  }
  return out;
}

using davirezar::event_log::EventId;

MATCHER_P3(IsEvent, id, type, strings, "") {
  return arg.id == static_cast<unsigned>(id) && arg.type == static_cast<unsigned>(type) &&
         testing::ExplainMatchResult(strings, arg.strings, result_listener);
}

// Every event under the source "loader", each string on the class of its type.
void expect_reported_right(const EventTrace& trace) {
  EXPECT_THAT(trace.sources, testing::ElementsAre(std::string(davirezar::event_log::event_source)));
  for (const ReportedEvent& e : trace.events) {
    const char* expected = e.type == EVENTLOG_ERROR_TYPE ? "err" : e.type == EVENTLOG_WARNING_TYPE ? "warn" : "trace";
    for (const std::string& c : e.classes) EXPECT_EQ(c, expected) << testing::PrintToString(e);
  }
}

const auto seconds_with_one_decimal = testing::MatchesRegex("\\d+\\.\\d");

// A run's milestones, a program dropped and one terminated at its stop, with a Czech name among them.
TEST_F(LoaderE2e, MilestonesOfARunReachTheEventLogUnderTheSourceLoaderWithTheirIdsAndStrings) {
  add_program("a.ini", "");
  add_program("dávkování.ini", "--exit-after 1");
  add_program("deaf.ini", "--ignore-quitfile", /*start_timeout=*/10, /*stop_timeout=*/1);
  const fs::path trace = dir / "trace.txt";

  auto loader = start_traced_loader(trace);
  // The log is in the system's code page.
  ASSERT_TRUE(wait_logged(krolib::encode("INFO: detected program dávkování.ini not running", "cp1250")));
  const UnixResult curl = run_unix({"curl", "-s", "-S", "-m", "10", "-o", "/dev/null", "-X", "POST",
                                    "http://127.0.0.1:" + std::to_string(root.port()) + "/quit"});
  ASSERT_EQ(curl.status, 0) << curl.err;
  ASSERT_EQ(loader->wait(run_timeout), 0);

  const EventTrace events = read_event_trace(trace, loader->pid());
  expect_reported_right(events);
  using testing::ElementsAre;
  EXPECT_THAT(events.events,
              ElementsAre(IsEvent(EventId::all_started, EVENTLOG_INFORMATION_TYPE, ElementsAre("3", seconds_with_one_decimal)),
                          IsEvent(EventId::program_dropped, EVENTLOG_WARNING_TYPE, ElementsAre("dávkování.ini")),
                          IsEvent(EventId::quit_requested, EVENTLOG_INFORMATION_TYPE,
                                  ElementsAre("POST /quit from ::ffff:127.0.0.1")),
                          IsEvent(EventId::program_terminated, EVENTLOG_WARNING_TYPE, ElementsAre(def("deaf.ini")))));
}

// Each way a quit reaches the loader names itself; POST /quit is in the test above.
TEST_F(LoaderE2e, QuitRequestReachesTheEventLogWithWhereItCameFrom) {
  add_program("a.ini", "");
  const struct {
    const char* origin;
    std::function<void(const DetachedProcess&)> ask;
  } cases[] = {
      {"the quit file", [&](const DetachedProcess&) { EXPECT_EQ(unload(), 0); }},
      // As Windows ends a session: both messages, then the process.
      {"the end of the session",
       [&](const DetachedProcess& loader) {
         const HWND window = loader_window(loader);
         ASSERT_NE(window, nullptr);
         DWORD_PTR answer = 0;
         ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &answer), 0);
         ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 60000, &answer), 0);
         loader.terminate();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const fs::path trace = dir / (std::string(c.origin) + ".txt");
    const LogTail log{root.log()};
    auto loader = start_traced_loader(trace);
    ASSERT_TRUE(log.wait_for("INFO: all programs started, entering monitoring loop"));
    c.ask(*loader);
    ASSERT_TRUE(loader->wait(run_timeout));

    const EventTrace events = read_event_trace(trace, loader->pid());
    expect_reported_right(events);
    using testing::ElementsAre;
    EXPECT_THAT(events.events,
                ElementsAre(IsEvent(EventId::all_started, EVENTLOG_INFORMATION_TYPE, ElementsAre("1", seconds_with_one_decimal)),
                            IsEvent(EventId::quit_requested, EVENTLOG_INFORMATION_TYPE, ElementsAre(c.origin))));
  }
}

// A loader ended by TerminateProcess leaves its programs running: the next one stops them before it
// starts its own, and here its start fails.
TEST_F(LoaderE2e, LeftOverProgramsStoppedAndAFailedStartReachTheEventLog) {
  add_program("a.ini", "");
  auto first = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  first->terminate();
  ASSERT_TRUE(first->wait(30s));
  const unsigned long left = pid_of("a.ini");
  add_program("mute.ini", "--never-report", /*start_timeout=*/1, /*stop_timeout=*/1);

  const fs::path trace = dir / "trace.txt";
  auto second = start_traced_loader(trace);
  ASSERT_EQ(second->wait(run_timeout), 0);
  ASSERT_EQ(count("WARNING: some programs failed to start, skipped monitoring loop"), 1);

  const EventTrace events = read_event_trace(trace, second->pid());
  expect_reported_right(events);
  using testing::ElementsAre;
  EXPECT_THAT(events.events,
              ElementsAre(IsEvent(EventId::left_running_stopped, EVENTLOG_WARNING_TYPE,
                                  ElementsAre("a.ini", std::to_string(left))),
                          IsEvent(EventId::program_failed_to_start, EVENTLOG_ERROR_TYPE, ElementsAre(def("mute.ini"))),
                          IsEvent(EventId::start_failed, EVENTLOG_ERROR_TYPE, ElementsAre("mute.ini"))));
}

// The Chyba box comes after the error's line and the event, and holds the exit until the operator
// closes it.
TEST_F(LoaderE2e, AStartUpThatEndsTheLoaderReachesTheEventLogWithItsErrorAndShowsChybaNamingItAndTheLog) {
  add_program("a.ini", "");
  write_file(datadir() / "a.ini", read_file(datadir() / "a.ini") + "Window = sideways\n");
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* name;
    fs::path cwd;
    std::vector<std::string> args;
    testing::Matcher<std::string> error;
  } cases[] = {
      // No -d, and neither the working directory nor the root has a data folder.
      {"no datadir", elsewhere, {"-s"}, testing::EndsWith("no datadir")},
      {"a bad definition", dir.path(), {"-d", slashed(datadir()), "-s"}, testing::HasSubstr("Window")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path trace = dir / (std::string(c.name) + ".txt");
    std::vector<std::string> argv{KRO_LOADER_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto loader = DetachedProcess::traced(argv, c.cwd, event_log_channels, trace);
    const auto box = wait_for_box("Chyba", *loader);
    ASSERT_TRUE(box) << "no Chyba box; loader ended: " << !loader->running();
    EXPECT_THAT(box->text, testing::StartsWith("Spuštění se nezdařilo: "));
    EXPECT_THAT(box->text.substr(0, box->text.find("\n")), c.error);
    EXPECT_THAT(box->text, testing::HasSubstr("\n\nPodrobnosti najdete v souboru "));
    EXPECT_THAT(box->text, testing::EndsWith("log/loader.log."));
    EXPECT_TRUE(loader->running()) << "the box waits for the operator";
    ASSERT_TRUE(close_box("Chyba", *box, *loader)) << "the box did not close on Return";
    const auto status = loader->wait(run_timeout);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);

    const EventTrace events = read_event_trace(trace, loader->pid());
    expect_reported_right(events);
    EXPECT_THAT(events.events,
                testing::ElementsAre(IsEvent(EventId::startup_ended, EVENTLOG_ERROR_TYPE, testing::ElementsAre(c.error))));
    RecordProperty(c.name, events.events.empty() || events.events[0].strings.empty() ? "" : events.events[0].strings[0]);
  }
}

}  // namespace
