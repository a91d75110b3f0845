// The supervisor keeps control of its programs whatever ends its run: an error in the worker, a
// key listed twice, a quit signal, a second supervisor in the same working directory. Each test
// runs the real loader with reference programs (tools/refprog: one that ignores its quit file, one
// forking) and then checks by process id that nothing the run started is left running.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "davirezar/programs_testing.h"
#include "support/http_client.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using programs_testing::pid_alive;
using programs_testing::read_pid;

constexpr auto run_timeout = 60s;

// One working directory with its data directory and load list, and a root and control port of its
// own; every program keeps a pid file.
class Installation {
 public:
  Installation() { fs::create_directories(datadir()); }
  ~Installation() {
    // A failed test must not leave anything behind either.
    for (const pid_t pid : pids())
      if (pid > 0) ::kill(pid, SIGKILL);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  fs::path datadir() const { return dir / "data"; }
  std::string def(const std::string& key) const { return (datadir() / key).string(); }

  // A reference program `key` with its own directory, appended to the load list. Stop limits of
  // a second keep the stop of a program that ignores its quit file short.
  void add_program(const std::string& key, const std::string& options, const std::string& entries = "") {
    const fs::path home = dir / ("home_" + key);
    fs::create_directories(home);
    _pid_files.push_back(home / "pid");
    add_definition(key, refprog_definition(home, options + " --pid-file \"" + (home / "pid").string() + "\"",
                                           /*start_timeout=*/10, /*stop_timeout=*/1) +
                            entries);
  }
  // One that ignores its quit file and keeps no status file, so that its stop takes two limits
  // (quit file, process) before it is terminated.
  void add_deaf_program(const std::string& key) {
    const fs::path home = dir / ("home_" + key);
    fs::create_directories(home);
    _pid_files.push_back(home / "pid");
    add_definition(key, fmt::format("[General]\nCommandLine = \"{}\" --quitfile quit --ignore-quitfile --pid-file "
                                    "\"{}\"\nDirectory = {}\nQuitFile = quit\nStartTimeout = 10\nStopTimeout = 1\n",
                                    KRO_REFPROG_BIN, (home / "pid").string(), home.string()));
  }
  void add_definition(const std::string& key, const std::string& text) {
    write_file(datadir() / key, text);
    _load_list += key + "\n";
    write_file(datadir() / "load.list", _load_list);
  }

  std::unique_ptr<AsyncRun> start_loader() const {
    return std::make_unique<AsyncRun>(
        std::vector<std::string>{KRO_LOADER_BIN, "-d", datadir().string(), "-s"}, dir.path());
  }

  // Every process the run started: the children its log names ("{fn}: started ... with pid N")
  // and the processes the pid files name (a forking program's copy).
  std::set<pid_t> pids() const {
    std::set<pid_t> out;
    for (const auto& r : log.records()) {
      const auto at = r.rfind(" with pid ");
      if (r.starts_with("INFO: " + datadir().string()) && r.find(": started ") != std::string::npos &&
          at != std::string::npos)
        out.insert(static_cast<pid_t>(std::stol(r.substr(at + 10))));
    }
    for (const auto& f : _pid_files)
      if (const pid_t pid = read_pid(f); pid > 0) out.insert(pid);
    return out;
  }

  ::testing::AssertionResult nothing_left_running() const {
    const auto started = pids();
    if (started.empty()) return ::testing::AssertionFailure() << "the run started nothing";
    // A process that was just killed may take a moment to end.
    std::vector<pid_t> alive;
    wait_until([&] {
      alive.clear();
      for (const pid_t pid : started)
        if (pid_alive(pid)) alive.push_back(pid);
      return alive.empty();
    }, 5s);
    if (alive.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still running: " << fmt::format("{}", fmt::join(alive, " "));
  }

  void expect_in_order(const std::vector<std::string>& expected) const {
    EXPECT_TRUE(appear_in_order(log.records(), expected));
  }

  TestRoot root;
  TempDir dir;
  LogTail log{root.log()};

 private:
  std::string _load_list;
  std::vector<fs::path> _pid_files;
};

std::string tail(const std::string& s) { return s.substr(s.size() > 2000 ? s.size() - 2000 : 0); }

class ControlE2e : public ::testing::Test {
 protected:
  ScopedEnv _platform{"QT_QPA_PLATFORM", "offscreen"};
};

TEST_F(ControlE2e, ErrorThatEndsTheWorkerStillStopsEveryProgramAndTheLoaderExitsThree) {
  const struct {
    const char* name;
    bool legacy_start_with_unbalanced_quote;  // else a `start` file names a file that is no definition
  } rows[] = {
      {"legacy start with an unbalanced quote", true},
      {"start file naming a file that is no definition", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation inst;
    inst.add_deaf_program("deaf.ini");
    inst.add_program("fork.ini", "--fork", "IsForking = 1\n");
    if (row.legacy_start_with_unbalanced_quote)
      inst.add_definition("bad.ini", "[General]\nCommandLine = '" KRO_REFPROG_BIN "\nDirectory = " + inst.dir.str() +
                                         "\nStartTimeout = 1\nStopTimeout = 1\n");
    else
      write_file(inst.datadir() / "notes.txt", "pump 3 is noisy\n");

    auto loader = inst.start_loader();
    if (!row.legacy_start_with_unbalanced_quote) {
      ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop"));
      write_file(inst.dir / "start", "notes.txt\n");
    }
    const RunResult r = loader->wait(run_timeout);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3) << tail(r.err);
    const std::string stopping = row.legacy_start_with_unbalanced_quote
                                     ? "INFO: stopping all programs [bad.ini fork.ini deaf.ini]"
                                     : "INFO: stopping all programs [fork.ini deaf.ini]";
    const auto records = inst.log.records();
    const long error = inst.log.index_of("ERROR: unhandled exception in worker thread");
    ASSERT_GE(error, 0);
    ASSERT_LT(static_cast<std::size_t>(error + 1), records.size());
    EXPECT_TRUE(records[error + 1].starts_with("CRITICAL: unhandled exception in thread Thread-")) << records[error + 1];
    inst.expect_in_order({
        "ERROR: unhandled exception in worker thread",
        stopping,
        "INFO: " + inst.def("fork.ini") + ": stopped",
        "INFO: " + inst.def("deaf.ini") + ": trying to terminate",
        "INFO: " + inst.def("deaf.ini") + ": stopped",
        "INFO: end of worker thread",
        "DEBUG: gui has exited",
        "DEBUG: exit 3",
    });
    EXPECT_EQ(inst.log.records().back(), "DEBUG: exit 3");
    EXPECT_EQ(inst.log.count("INFO: exit"), 0);
    EXPECT_TRUE(inst.nothing_left_running());
  }
}

TEST_F(ControlE2e, KeyListedTwiceIsStartedOnceAndNothingOutlivesTheLoader) {
  Installation inst;
  inst.add_deaf_program("deaf.ini");
  write_file(inst.datadir() / "load.list", "deaf.ini\ndeaf.ini\n");

  auto loader = inst.start_loader();
  ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop"));
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, inst.dir.path()).status, 0);
  const RunResult r = loader->wait(run_timeout);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  const std::string fn = inst.def("deaf.ini");
  EXPECT_EQ(inst.log.count("INFO: " + fn + ": starting"), 1);
  const auto records = inst.log.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const std::string& rec) {
                            return rec.starts_with("WARNING: " + fn + ": already started with pid ") &&
                                   rec.ends_with(", not starting a second instance");
                          }),
            1);
  EXPECT_TRUE(inst.log.contains(R"(DEBUG: start_states: {"deaf.ini": true})"));
  EXPECT_TRUE(inst.log.contains(R"(DEBUG: stop_states: {"deaf.ini": true})"));
  EXPECT_EQ(inst.log.count("INFO: " + fn + ": stopping"), 1);
  EXPECT_EQ(records.back(), "INFO: exit");
  EXPECT_TRUE(inst.nothing_left_running());
}

TEST_F(ControlE2e, QuitSignalIsAQuitRequestThatStopsEveryProgramAndExitsZero) {
  const struct {
    int signal;
    const char* name;
  } rows[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation inst;
    inst.add_program("a.ini", "");
    inst.add_program("fork.ini", "--fork", "IsForking = 1\n");

    auto loader = inst.start_loader();
    ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop"));
    ASSERT_EQ(::kill(loader->pid(), row.signal), 0);
    const RunResult r = loader->wait(run_timeout);

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    inst.expect_in_order({
        fmt::format("INFO: received {}, quitting", row.name),
        "INFO: detected quit signal, breaking out of loop",
        "INFO: stopping all programs [fork.ini a.ini]",
        R"(DEBUG: stop_states: {"fork.ini": true, "a.ini": true})",
        "INFO: end of worker thread",
        "INFO: exit",
    });
    EXPECT_EQ(inst.log.records().back(), "INFO: exit");
    EXPECT_TRUE(inst.nothing_left_running());
  }
}

TEST_F(ControlE2e, SecondSupervisorInTheSameDirectoryIsRefusedAndTheFirstKeepsItsEndpoint) {
  XSession x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  Installation inst;
  inst.add_program("a.ini", "");
  inst.add_program("fork.ini", "--fork", "IsForking = 1\n");

  auto first = inst.start_loader();
  ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop"));
  auto second = inst.start_loader();
  std::vector<std::string> box;
  ASSERT_TRUE(wait_until([&] {
    box = visible_windows({"--name", "^Chyba$"});
    return !box.empty() || !second->running();
  }, 30s));
  ASSERT_EQ(box.size(), 1u) << "no Chyba box; the second loader ended: " << !second->running();
  // The box holds the second supervisor until the operator closes it.
  EXPECT_TRUE(second->running());
  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", box[0]}, inst.dir.path()).status, 0);
  EXPECT_EQ(run_command({"xdotool", "key", "Return"}, inst.dir.path()).status, 0);
  const RunResult refused = second->wait(run_timeout);
  EXPECT_FALSE(refused.timed_out);
  EXPECT_EQ(refused.status, 1) << tail(refused.err);
  inst.expect_in_order({"ERROR: mutex already taken, exitting with error", "DEBUG: exit 1"});
  // It started nothing and left the first one's files alone.
  EXPECT_EQ(inst.log.count("INFO: starting worker thread"), 1);
  EXPECT_EQ(inst.log.count("INFO: " + inst.def("a.ini") + ": starting"), 1);
  EXPECT_EQ(inst.log.count(fmt::format("DEBUG: starting web on port {}", inst.root.port())), 1);
  EXPECT_TRUE(first->running());

  HttpClient client(inst.root.port());
  const HttpReply reply = client.request("POST /quit HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  const RunResult r = first->wait(run_timeout);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(inst.log.records().back(), "INFO: exit");
  EXPECT_TRUE(inst.nothing_left_running());
}

}  // namespace
