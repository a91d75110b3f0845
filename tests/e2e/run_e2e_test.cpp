// The real loader running the whole sequence with reference managed programs (tools/refprog), in
// a fresh working directory and root per test, read back from its log in that root. The window runs
// on Qt's offscreen platform, or, where a test must act on it as the operator or the windowing
// system would (closing the window, pressing Enter on a message box), on a private Xvfb server.
#include <gtest/gtest.h>

#include <QImage>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "davirezar/programs_testing.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;

constexpr auto run_timeout = 60s;

// Asks a window to close the way a window manager does: the WM_DELETE_WINDOW protocol message.
// (xdotool of this era only destroys windows or kills clients.) Takes the window id.
const char* const close_window_py = R"(
import ctypes, sys
from ctypes import c_int, c_long, c_ulong, c_void_p, c_char_p
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = c_void_p
x.XOpenDisplay.argtypes = [c_char_p]
x.XInternAtom.restype = c_ulong
x.XInternAtom.argtypes = [c_void_p, c_char_p, c_int]
x.XSendEvent.argtypes = [c_void_p, c_ulong, c_int, c_long, c_void_p]
x.XFlush.argtypes = [c_void_p]
x.XCloseDisplay.argtypes = [c_void_p]
class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", c_int), ("serial", c_ulong), ("send_event", c_int), ("display", c_void_p),
                ("window", c_ulong), ("message_type", c_ulong), ("format", c_int), ("l", c_long * 5)]
class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", c_long * 24)]
dpy = x.XOpenDisplay(None)
if not dpy:
    sys.exit("cannot open display")
ev = XEvent()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = int(sys.argv[1])
ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
ev.xclient.format = 32
ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(dpy, ev.xclient.window, 0, 0, ctypes.byref(ev))
x.XFlush(dpy)
x.XCloseDisplay(dpy)
)";

class RunE2e : public ::testing::Test {
 protected:
  RunE2e() { fs::create_directories(datadir()); }

  fs::path datadir() const { return dir / "data"; }
  std::string def(const std::string& key) const { return (datadir() / key).string(); }

  // A reference program `key` with its own directory, status file and quit file, appended to the
  // load list.
  void add_program(const std::string& key, const std::string& options, int start_timeout = 10,
                   int stop_timeout = 5) {
    const fs::path home = dir / ("home_" + key);
    fs::create_directories(home);
    write_file(datadir() / key, refprog_definition(home, options, start_timeout, stop_timeout));
    _load_list += key + "\n";
    write_file(datadir() / "load.list", _load_list);
  }

  std::unique_ptr<AsyncRun> start_loader() {
    return std::make_unique<AsyncRun>(
        std::vector<std::string>{KRO_LOADER_BIN, "-d", datadir().string(), "-s"}, dir.path());
  }

  // Switches the loader (and xdotool) to the X server; false when there is none to be had.
  bool use_x_server() {
    _x = std::make_unique<XSession>();
    return !_x->display().empty();
  }

  static std::vector<std::string> windows(const std::vector<std::string>& how) { return visible_windows(how); }

  std::vector<std::string> records() const { return _log.records(); }
  int count(const std::string& record) const { return _log.count(record); }
  ::testing::AssertionResult wait_logged(const std::string& record, std::chrono::milliseconds timeout = 30s) const {
    return _log.wait_for(record, timeout);
  }
  long index_of(const std::string& record, long from = 0) const { return _log.index_of(record, from); }
  void expect_in_order(const std::vector<std::string>& expected) const {
    EXPECT_TRUE(appear_in_order(records(), expected));
  }

  TestRoot root;
  TempDir dir;

 private:
  LogTail _log{root.log()};
  std::string _load_list;
  ScopedEnv _platform{"QT_QPA_PLATFORM", "offscreen"};
  std::unique_ptr<XSession> _x;
};

TEST_F(RunE2e, NormalRunRemovesStaleSignalFilesAndLogsEveryStepUpToExitWithStatusZero) {
  add_program("a.ini", "--start-delay 0.2");
  add_program("b.ini", "--start-delay 0.2");
  QImage splash(600, 300, QImage::Format_RGB32);
  splash.fill(Qt::darkBlue);
  ASSERT_TRUE(splash.save(QString::fromStdString((dir / "splash.png").string())));
  // Left over from an earlier run: none may act on this one.
  write_file(dir / "start", "a.ini\n");
  write_file(dir / "stop", "a.ini\n");
  write_file(dir / "exit_message", "from the earlier run");
  write_file(dir / "quit", "");

  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  EXPECT_EQ(count("INFO: quit file callback"), 0);
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, dir.path()).status, 0);
  const RunResult r = loader->wait();

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  const std::string d = datadir().string();
  expect_in_order({
      "INFO: " + std::string(40, '*'),
      "INFO: starting loader v12.3",
      "INFO: using " + d + " as datadir",
      "INFO: reading load list",
      "INFO: loading programs",
      "INFO: loading program settings from " + def("a.ini"),
      "INFO: loading program settings from " + def("b.ini"),
      "DEBUG: loaded [a.ini b.ini]",
      "INFO: stale start file found, removed",
      "INFO: stale stop file found, removed",
      "INFO: stale exit_message file found, removed",
      "INFO: stale quit file found, removed",
      "INFO: loading bitmap from splash.png",
      "INFO: starting worker thread",
      "INFO: starting all programs [a.ini b.ini]",
      "INFO: " + def("a.ini") + ": starting",
      "INFO: " + def("b.ini") + ": starting",
      "DEBUG: start_states: {\"a.ini\": true, \"b.ini\": true}",
      "INFO: all programs started, entering monitoring loop",
      "INFO: quit file callback",
      "INFO: detected quit signal, breaking out of loop",
      "INFO: exited program monitoring loop",
      "INFO: stopping all programs [b.ini a.ini]",
      "INFO: " + def("b.ini") + ": stopping",
      "INFO: " + def("a.ini") + ": stopping",
      "DEBUG: stop_states: {\"b.ini\": true, \"a.ini\": true}",
      "INFO: end of worker thread",
      "INFO: detected end of worker thread, closing myself",
      "DEBUG: closeEvent",
      "DEBUG: gui has exited",
      "DEBUG: before worker join",
      "INFO: exit",
  });
  EXPECT_EQ(records().back(), "INFO: exit");
  EXPECT_EQ(count("INFO: quit file callback"), 1);
  EXPECT_EQ(count("INFO: found start file"), 0);
  EXPECT_EQ(count("INFO: found stop file"), 0);
  EXPECT_EQ(count("INFO: exit_message file found, will display message (and delete the file)"), 0);
  for (const char* fn : {"start", "stop", "exit_message", "quit"}) {
    SCOPED_TRACE(fn);
    EXPECT_FALSE(fs::exists(dir / fn));
  }
}

// Saved as Notepad's "UTF-8 with BOM" and PowerShell 5.1's `Set-Content -Encoding UTF8` save them:
// the load list (the mark before a comment), the definitions (one names a folder with Czech
// letters), a `start` file, and the programs' status files.
TEST_F(RunE2e, ByteOrderMarksInTheLoadListDefinitionsStartFileAndStatusFilesAreReadAsMeant) {
  const std::string bom = "\xEF\xBB\xBF";
  const fs::path home_a = dir / "čerpadla";
  const fs::path home_b = dir / "home_b.ini";
  fs::create_directories(home_a);
  fs::create_directories(home_b);
  write_file(datadir() / "a.ini", bom + refprog_definition(home_a, "--status-bom"));
  write_file(datadir() / "b.ini", bom + refprog_definition(home_b, "--status-bom"));
  write_file(datadir() / "load.list", bom + "; the plant\r\na.ini\r\n");

  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  write_file(dir / "start_", bom + "b.ini\r\n");
  fs::rename(dir / "start_", dir / "start");
  const fs::path status_b = home_b / "status.ini";
  ASSERT_TRUE(wait_until([&] { return fs::exists(status_b) && read_file(status_b) == bom + "[General]\nStatus=2\n"; }));
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, dir.path()).status, 0);
  const RunResult r = loader->wait(run_timeout);
  EXPECT_EQ(r.status, 0) << r.err;

  expect_in_order({
      "DEBUG: loaded [a.ini]",
      "DEBUG: start_states: {\"a.ini\": true}",
      "INFO: found start file",
      "INFO: " + def("b.ini") + ": starting",
      "DEBUG: stop_states: {\"a.ini\": true, \"b.ini\": true}",
  });
  for (const fs::path& home : {home_a, home_b}) EXPECT_EQ(read_file(home / "status.ini"), bom + "[General]\nStatus=4\n");
}

TEST_F(RunE2e, StartFailureSkipsMonitoringStopsEverythingAndStillExitsZero) {
  add_program("a.ini", "");
  add_program("b.ini", "--never-report", /*start_timeout=*/1, /*stop_timeout=*/1);

  auto loader = start_loader();
  const RunResult r = loader->wait();

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  expect_in_order({
      "INFO: starting all programs [a.ini b.ini]",
      "DEBUG: start_states: {\"a.ini\": true, \"b.ini\": false}",
      "WARNING: some programs failed to start, skipped monitoring loop",
      "INFO: stopping all programs [b.ini a.ini]",
      "INFO: end of worker thread",
      "INFO: detected end of worker thread, closing myself",
      "DEBUG: gui has exited",
      "DEBUG: before worker join",
      "INFO: exit",
  });
  EXPECT_EQ(count("INFO: all programs started, entering monitoring loop"), 0);
  EXPECT_EQ(records().back(), "INFO: exit");
}

TEST_F(RunE2e, WindowClosedFromOutsideWhileStartingLetsTheWorkerStartAllRunNoPassAndStopAll) {
  if (!use_x_server()) GTEST_SKIP() << "no Xvfb";
  add_program("a.ini", "");
  add_program("b.ini", "--start-delay 1.5");
  add_program("c.ini", "");

  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: " + def("b.ini") + ": waiting for correct status"));
  const auto ids = windows({"--pid", std::to_string(loader->pid())});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(run_command({"python3", "-c", close_window_py, ids[0]}, dir.path()).status, 0);
  const RunResult r = loader->wait();

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  expect_in_order({
      "INFO: " + def("b.ini") + ": waiting for correct status",
      "DEBUG: closeEvent",
      "DEBUG: gui has exited",
      "DEBUG: before worker join",
      "INFO: " + def("c.ini") + ": starting",
      "DEBUG: start_states: {\"a.ini\": true, \"b.ini\": true, \"c.ini\": true}",
      "INFO: all programs started, entering monitoring loop",
      "INFO: exited program monitoring loop",
      "INFO: stopping all programs [c.ini b.ini a.ini]",
      "DEBUG: stop_states: {\"c.ini\": true, \"b.ini\": true, \"a.ini\": true}",
      "INFO: end of worker thread",
      "INFO: exit",
  });
  // The run flag was cleared before the loop: no pass between entering and leaving it.
  const long entered = index_of("INFO: all programs started, entering monitoring loop");
  EXPECT_EQ(index_of("INFO: exited program monitoring loop", entered), entered + 1);
  EXPECT_EQ(count("INFO: detected end of worker thread, closing myself"), 0);
  EXPECT_EQ(records().back(), "INFO: exit");
}

TEST_F(RunE2e, ExitMessageIsShownInInformaceAfterAllProgramsStoppedAndTheFileIsGone) {
  if (!use_x_server()) GTEST_SKIP() << "no Xvfb";
  // a.ini leaves a message for the operator when it answers its quit file; b.ini never reports,
  // so the start fails and the stop phase follows at once.
  add_program("a.ini", "--exit-message \"Cerpadla zastavena, zkontrolujte ventil V3.\" "
                       "--exit-message-file \"" + (dir / "exit_message").string() + "\"");
  add_program("b.ini", "--never-report", /*start_timeout=*/1, /*stop_timeout=*/1);

  auto loader = start_loader();
  std::vector<std::string> box;
  ASSERT_TRUE(wait_until([&] {
    box = windows({"--name", "^Informace$"});
    return !box.empty() || !loader->running();
  }, 30s));
  ASSERT_EQ(box.size(), 1u) << "no Informace box; loader ended: " << !loader->running() << "\n" << loader->err();

  // The box blocks the end of the run until the operator closes it.
  EXPECT_TRUE(loader->running());
  EXPECT_FALSE(fs::exists(dir / "exit_message"));
  const long stopped = index_of("INFO: end of worker thread");
  EXPECT_GE(stopped, 0);
  EXPECT_GT(index_of("INFO: exit_message file found, will display message (and delete the file)"),
            stopped);
  EXPECT_EQ(count("INFO: exit"), 0);

  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", box[0]}, dir.path()).status, 0);
  EXPECT_EQ(run_command({"xdotool", "key", "Return"}, dir.path()).status, 0);
  const RunResult r = loader->wait();

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  EXPECT_EQ(records().back(), "INFO: exit");
  EXPECT_FALSE(fs::exists(dir / "exit_message"));
}

// 11.75 MB of Czech text, as a program once left, shifted so that the 64 KiB limit falls inside a
// two-byte letter.
std::string huge_exit_message() {
  const std::string line = "Čerpadlo P1 zastaveno – zkontrolujte ventil V3 a tlak v řadě č. 12.\n";
  std::string text;
  text.reserve(12'320'768 + 2 * line.size());
  while (text.size() < 12'320'768) text += line;
  std::size_t shift = 0;
  while ((static_cast<unsigned char>(text[64 * 1024 - shift]) & 0xC0u) != 0x80u) ++shift;
  return std::string(shift, '-') + text;
}

class HugeExitMessage : public RunE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(HugeExitMessage, BoxShowsTheFirst64KibCutAtACharacterOpensPromptlyAndClosesOnTheKey) {
  if (!use_x_server()) GTEST_SKIP() << "no Xvfb";
  const auto pid_file = [&](const char* key) { return dir / (std::string(key) + ".pid"); };
  add_program("a.ini", "--pid-file \"" + pid_file("a.ini").string() + "\"");
  add_program("b.ini", "--never-report --pid-file \"" + pid_file("b.ini").string() + "\"",
              /*start_timeout=*/2, /*stop_timeout=*/1);
  const std::string message = huge_exit_message();
  // The shown part ends before the first byte past 64 KiB that begins a character.
  std::size_t shown = 64 * 1024;
  while ((static_cast<unsigned char>(message[shown]) & 0xC0u) == 0x80u) --shown;
  ASSERT_LT(shown, 64u * 1024u) << "the cut must fall inside a character";

  auto loader = start_loader();
  // After the stale exit_message of an earlier run is removed; b.ini's failing start ends the run.
  ASSERT_TRUE(wait_logged("INFO: starting worker thread"));
  write_file(dir / "exit_message", message);
  ASSERT_TRUE(wait_until([&] {
    return index_of("INFO: exit_message file found, will display message (and delete the file)") >= 0;
  }, 30s));
  const auto found = std::chrono::steady_clock::now();
  std::vector<std::string> box;
  ASSERT_TRUE(wait_until([&] {
    box = windows({"--name", "^Informace$"});
    return !box.empty() || !loader->running();
  }, 30s));
  const auto opened_after = std::chrono::steady_clock::now() - found;
  ASSERT_EQ(box.size(), 1u) << "no Informace box; loader ended: " << !loader->running() << "\n" << loader->err();
  RecordProperty("box_opened_after_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(opened_after).count()));
  // Showing the whole message would take far longer; seconds of margin for a loaded machine under
  // the sanitizers (the figure is kept as the property box_opened_after_ms).
  EXPECT_LT(opened_after, 5s);
  EXPECT_EQ(count(fmt::format("INFO: exit_message is {} bytes, showing the first {}", message.size(), shown)), 1);

  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", box[0]}, dir.path()).status, 0);
  EXPECT_EQ(run_command({"xdotool", "key", GetParam()}, dir.path()).status, 0);
  const RunResult r = loader->wait(10s);

  EXPECT_FALSE(r.timed_out) << "the box did not close on " << GetParam();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(records().back(), "INFO: exit");
  EXPECT_FALSE(fs::exists(dir / "exit_message"));
  for (const char* key : {"a.ini", "b.ini"}) {
    SCOPED_TRACE(key);
    const pid_t pid = programs_testing::read_pid(pid_file(key));
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(wait_until([&] { return !programs_testing::pid_alive(pid); }, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, HugeExitMessage, ::testing::Values("Return", "Escape"),
                         [](const auto& row) { return std::string(row.param); });

// A start-up that ends the supervisor before its window: the box waits for the operator after the
// error's line, and the exit status is as without it.
TEST_F(RunE2e, StartUpThatEndsTheLoaderShowsChybaUntilTheOperatorClosesItThenExitsAsBefore) {
  if (!use_x_server()) GTEST_SKIP() << "no Xvfb";
  write_file(datadir() / "bad.ini", "[General]\nCommandLine = true\nStartTimeout = 1\nStopTimeout = 1\n");
  write_file(datadir() / "load.list", "bad.ini\n");
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* name;
    fs::path cwd;
    std::vector<std::string> args;
    const char* last_record;
    bool status_one;  // else any status but 0
  } cases[] = {
      // No -d, and neither the working directory nor the root has a data folder.
      {"no datadir", elsewhere, {"-s"}, "ERROR: no datadir", true},
      {"a definition without Directory", dir.path(), {"-d", datadir().string(), "-s"}, "CRITICAL: unhandled exception",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{KRO_LOADER_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const long before = static_cast<long>(records().size());
    AsyncRun loader(argv, c.cwd);
    std::vector<std::string> box;
    ASSERT_TRUE(wait_until([&] {
      box = windows({"--name", "^Chyba$"});
      return !box.empty() || !loader.running();
    }, 30s));
    ASSERT_EQ(box.size(), 1u) << "no Chyba box; loader ended: " << !loader.running() << "\n" << loader.err();
    // Shown after the error's line, and it holds the exit until the operator closes it.
    EXPECT_TRUE(loader.running());
    ASSERT_GT(static_cast<long>(records().size()), before);
    EXPECT_EQ(records().back(), c.last_record);

    EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", box[0]}, dir.path()).status, 0);
    EXPECT_EQ(run_command({"xdotool", "key", "Return"}, dir.path()).status, 0);
    const RunResult r = loader.wait(10s);
    EXPECT_FALSE(r.timed_out) << "the box did not close on Return";
    if (c.status_one)
      EXPECT_EQ(r.status, 1);
    else
      EXPECT_NE(r.status, 0);
    // The box wrote nothing after the error's line.
    EXPECT_EQ(records().back(), c.last_record);
  }
}

// Unload mode is asked for by a script or a shortcut that ends at once: its failure shows no box.
TEST_F(RunE2e, UnloadThatFailsShowsNoBoxAndEndsAtOnce) {
  if (!use_x_server()) GTEST_SKIP() << "no Xvfb";
  write_file(dir / "quit", "");  // the rename never replaces it
  AsyncRun loader({KRO_LOADER_BIN, "-u"}, dir.path());
  bool box = false;
  wait_until([&] {
    box = box || !windows({"--name", "^Chyba$"}).empty();
    return !loader.running();
  }, 10s);
  const RunResult r = loader.wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(box);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(records().back(), "CRITICAL: unhandled exception");
}

TEST_F(RunE2e, DefinitionMissingARequiredKeyEndsWithUnhandledExceptionAndNonZeroStatus) {
  add_program("a.ini", "");
  write_file(datadir() / "b.ini", "[General]\nCommandLine = true\nStartTimeout = 1\nStopTimeout = 1\n");
  write_file(datadir() / "load.list", "a.ini\nb.ini\n");

  auto loader = start_loader();
  const RunResult r = loader->wait();

  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.status, 0);
  expect_in_order({
      "INFO: loading programs",
      "INFO: loading program settings from " + def("b.ini"),
      "CRITICAL: unhandled exception",
  });
  EXPECT_EQ(records().back(), "CRITICAL: unhandled exception");
  EXPECT_NE(read_file(root.log()).find("Directory"), std::string::npos);
  EXPECT_EQ(count("INFO: starting worker thread"), 0);
  EXPECT_EQ(count("INFO: exit"), 0);
}

}  // namespace
