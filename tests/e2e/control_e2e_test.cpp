// The supervisor keeps control of its programs whatever ends its run: an error in the worker, a
// key listed twice, a quit signal, a second supervisor in the same working directory, a supervisor
// killed outright (the next one stops what it left running before it starts anything). Each test
// runs the real loader with reference programs (tools/refprog: one that ignores its quit file, one
// forking) and then checks by process id that nothing the run started is left running.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "davirezar/launch_record.h"
#include "davirezar/programs_testing.h"
#include "krolib/process.h"
#include "krolib/root.h"
#include "krolib/http_server.h"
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
  // Every running process whose command line names the pid file of program `key`: each copy of
  // it, whichever supervisor started it (a forking program's starter has left by then).
  std::vector<pid_t> instances(const std::string& key) const {
    const std::string needle = (dir / ("home_" + key) / "pid").string();
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline;
      try {
        cmdline = read_file(entry.path() / "cmdline");
      } catch (const std::exception&) {
        continue;  // ended meanwhile
      }
      const auto pid = static_cast<pid_t>(std::stol(name));
      if (cmdline.find(needle) != std::string::npos && pid_alive(pid)) out.push_back(pid);
    }
    return out;
  }
  pid_t pid_of(const std::string& key) const { return read_pid(dir / ("home_" + key) / "pid"); }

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
  ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop", *first));
  auto second = inst.start_loader();
  std::vector<std::string> box;
  ASSERT_TRUE(wait_until([&] {
    box = visible_windows({"--name", "^Chyba$"});
    return !box.empty() || !second->running();
  }, 30s));
  ASSERT_EQ(box.size(), 1u) << "no Chyba box; the second loader ended: " << !second->running() << "\n"
                            << tail(second->err());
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

  // Closed after the answer: a kept connection's idle end could be logged after the exit.
  HttpClient client(inst.root.port());
  const HttpReply reply = client.request(
      "POST /quit HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  const RunResult r = first->wait(run_timeout);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(inst.log.records().back(), "INFO: exit");
  EXPECT_TRUE(inst.nothing_left_running());
}

// The launch record of the installation's root, shared by the loaders of one test.
fs::path launch_record(const Installation& inst) { return inst.root.path() / davirezar::launch_record_fn; }

TEST_F(ControlE2e, SupervisorKilledOutrightHasWhatItLeftRunningStoppedByTheNextBeforeItStartsAgain) {
  const struct {
    const char* name;
    const char* kill_at;  // the record after which the first loader gets SIGKILL
  } rows[] = {
      {"killed in the start phase", "INFO: {slow}: waiting for correct status"},
      {"killed while monitoring", "INFO: all programs started, entering monitoring loop"},
  };
  const std::vector<std::string> keys{"answers.ini", "deaf.ini", "fork.ini", "slow.ini"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation inst;
    inst.add_program("answers.ini", "");
    inst.add_deaf_program("deaf.ini");
    inst.add_program("fork.ini", "--fork", "IsForking = 1\n");
    inst.add_program("slow.ini", "--start-delay 2");

    auto first = inst.start_loader();
    ASSERT_TRUE(inst.log.wait_for(fmt::format(fmt::runtime(row.kill_at), fmt::arg("slow", inst.def("slow.ini")))));
    // A forking program's copy writes its pid file once it runs.
    ASSERT_TRUE(wait_until([&] { return std::all_of(keys.begin(), keys.end(), [&](const auto& k) { return inst.pid_of(k) > 0; }); }, 30s));
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    first->wait(run_timeout);
    std::map<std::string, pid_t> before;
    for (const auto& key : keys) {
      const auto running = inst.instances(key);
      ASSERT_EQ(running.size(), 1u) << key;
      before[key] = running[0];
    }

    const LogTail log{inst.root.log()};
    const auto t0 = std::chrono::steady_clock::now();
    auto second = inst.start_loader();
    ASSERT_TRUE(log.wait_for("INFO: all programs started, entering monitoring loop", 60s));
    const auto started_again = std::chrono::steady_clock::now() - t0;
    for (const auto& key : keys) {
      SCOPED_TRACE(key);
      EXPECT_FALSE(pid_alive(before[key]));
      EXPECT_EQ(inst.instances(key).size(), 1u);
    }
    const auto records = log.records();
    for (const auto& key : keys) {
      SCOPED_TRACE(key);
      // A forking program's started process has ended: its copy is what was left running.
      const auto it = std::find_if(records.begin(), records.end(), [&](const std::string& r) {
        if (key == "fork.ini")
          return r.starts_with("WARNING: fork.ini: its started process ") &&
                 r.ends_with(" has ended, and its status file reads 2: its copy was left running by an earlier "
                             "supervisor, stopping it");
        return r.starts_with("WARNING: " + key + ": pid ") &&
               r.ends_with(" was left running by an earlier supervisor, stopping it");
      });
      // Announced, stopped through its graded stop, and only then started again.
      ASSERT_NE(it, records.end());
      const long warned = it - records.begin();
      const long stopped = log.index_of("INFO: " + inst.def(key) + ": stopped", warned);
      const long start_all = log.index_of("INFO: starting all programs [answers.ini deaf.ini fork.ini slow.ini]");
      EXPECT_GE(stopped, 0);
      EXPECT_LT(stopped, start_all);
    }
    // In the stop phase's order: the start list reversed.
    EXPECT_TRUE(appear_in_order(records, {"INFO: " + inst.def("slow.ini") + ": stopping", "INFO: " + inst.def("fork.ini") + ": stopping",
                                          "INFO: " + inst.def("deaf.ini") + ": stopping",
                                          "INFO: " + inst.def("answers.ini") + ": stopping"}));
    // The one that ignores its quit file was ended by the terminate step.
    EXPECT_GE(log.index_of("INFO: " + inst.def("deaf.ini") + ": trying to terminate"), 0);
    const auto step = std::find_if(records.begin(), records.end(), [](const std::string& r) {
      return r.starts_with("INFO: stopped 4 programs left running by an earlier supervisor in ");
    });
    ASSERT_NE(step, records.end());
    std::printf("[ figures  ] %s: instances before %zu, after %zu; second start to monitoring %.2f s; %s\n", row.name,
                before.size(),
                std::accumulate(keys.begin(), keys.end(), std::size_t{0},
                                [&](std::size_t n, const auto& k) { return n + inst.instances(k).size(); }),
                std::chrono::duration<double>(started_again).count(), step->c_str());

    EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, inst.dir.path()).status, 0);
    const RunResult r = second->wait(run_timeout);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    for (const auto& key : keys) EXPECT_TRUE(wait_until([&] { return inst.instances(key).empty(); }, 10s)) << key;
    EXPECT_FALSE(fs::exists(launch_record(inst)));
  }
}

TEST_F(ControlE2e, QuitWhileWhatAKilledSupervisorLeftRunningIsStoppedEndsTheRunWithoutStartingAnything) {
  Installation inst;
  inst.add_deaf_program("deaf.ini");
  auto first = inst.start_loader();
  ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop"));
  // Without a status file the start does not wait for the program, which writes its pid file
  // once it runs.
  ASSERT_TRUE(wait_until([&] { return inst.pid_of("deaf.ini") > 0; }, 30s));
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  first->wait(run_timeout);
  const pid_t left = inst.pid_of("deaf.ini");
  ASSERT_TRUE(pid_alive(left));

  const LogTail log{inst.root.log()};
  auto second = inst.start_loader();
  // Its stop takes two limits of a second before the terminate: the quit comes meanwhile.
  ASSERT_TRUE(log.wait_for(
      fmt::format("WARNING: deaf.ini: pid {} was left running by an earlier supervisor, stopping it", left)))
      << log.text();
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, inst.dir.path()).status, 0);
  const RunResult r = second->wait(run_timeout);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_TRUE(appear_in_order(log.records(), {"INFO: " + inst.def("deaf.ini") + ": trying to terminate",
                                              "INFO: " + inst.def("deaf.ini") + ": stopped",
                                              "INFO: quit requested before the start, not starting programs",
                                              "INFO: end of worker thread", "INFO: exit"}));
  EXPECT_EQ(log.count("INFO: " + inst.def("deaf.ini") + ": starting"), 0);
  EXPECT_TRUE(inst.instances("deaf.ini").empty());
  EXPECT_FALSE(fs::exists(launch_record(inst)));
}

// Index of the first record at or after `from` that begins with `prefix`; -1 when none does.
long index_starting(const std::vector<std::string>& records, const std::string& prefix, long from = 0) {
  for (auto i = static_cast<std::size_t>(std::max(from, 0L)); i < records.size(); ++i)
    if (records[i].starts_with(prefix)) return static_cast<long>(i);
  return -1;
}

void kill_outright(AsyncRun& loader) {
  ASSERT_EQ(::kill(loader.pid(), SIGKILL), 0);
  loader.wait(run_timeout);
}

// Starts the next loader: once it monitors, `left` has been stopped and one copy of `key` runs.
std::unique_ptr<AsyncRun> start_expecting_one_copy(const Installation& inst, const LogTail& log, pid_t left,
                                                   const std::string& key) {
  auto loader = inst.start_loader();
  EXPECT_TRUE(log.wait_for("INFO: all programs started, entering monitoring loop", 60s)) << log.text();
  EXPECT_FALSE(pid_alive(left));
  EXPECT_EQ(inst.instances(key).size(), 1u);
  return loader;
}

// Quits the loader and checks that nothing of `key` runs after it, nor is kept in the record.
void quit_and_expect_none_left(const Installation& inst, AsyncRun& loader, const std::string& key) {
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, inst.dir.path()).status, 0);
  const RunResult r = loader.wait(run_timeout);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_TRUE(wait_until([&] { return inst.instances(key).empty(); }, 10s));
  EXPECT_FALSE(fs::exists(launch_record(inst)));
}

// A start waits for its program's report: a supervisor killed half a second into that wait leaves
// a program that is not up yet. The next one waits for the report (up to the StartTimeout from the
// recorded spawn) and only then makes the quit file, which the program, now up, answers; a forking
// program's copy would otherwise run on beside the one started next, taking its report for the
// new copy's. Its status file still reads 4 from its last clean stop.
TEST_F(ControlE2e, StartUnderWayWhenTheSupervisorWasKilledIsWaitedForThenStoppedSoThatOneCopyRuns) {
  const struct {
    const char* name;
    const char* options;
    const char* entries;
  } rows[] = {
      {"forking program whose copy reports 1.5 s after the start", "--fork --start-delay 1.5", "IsForking = 1\n"},
      {"slow starter reporting 1.5 s after the start", "--start-delay 1.5", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation inst;
    inst.add_program("p.ini", row.options, row.entries);
    const fs::path status = inst.dir / "home_p.ini" / "status.ini";
    write_file(status, "[General]\nStatus=4\n");
    const std::string fn = inst.def("p.ini");

    auto first = inst.start_loader();
    ASSERT_TRUE(inst.log.wait_for("INFO: " + fn + ": waiting for correct status"));
    // The scenario itself: half a second into the wait, a second before the report.
    std::this_thread::sleep_for(500ms);
    kill_outright(*first);
    ASSERT_EQ(read_file(status), "[General]\nStatus=4\n") << "reported before the kill";
    ASSERT_TRUE(wait_until([&] { return inst.instances("p.ini").size() == 1; }, 10s));
    const pid_t left = inst.instances("p.ini")[0];

    const LogTail log{inst.root.log()};
    auto second = start_expecting_one_copy(inst, log, left, "p.ini");
    const auto records = log.records();
    const long waiting = index_starting(records, "INFO: p.ini: its start was under way, waiting up to ");
    const long reported = index_starting(records, "INFO: p.ini: its start reported after ", waiting);
    const long announced = index_starting(
        records, std::string(row.entries).empty() ? "WARNING: p.ini: pid " : "WARNING: p.ini: its started process ",
        reported);
    const long answered = log.index_of("INFO: quit file is gone, good!", announced);
    const long stopped = log.index_of("INFO: " + fn + ": stopped", answered);
    const long started = log.index_of("INFO: " + fn + ": starting", stopped);
    EXPECT_GE(waiting, 0) << log.text();
    EXPECT_GT(reported, waiting);
    EXPECT_GT(announced, reported);
    EXPECT_GT(answered, announced);
    EXPECT_GT(stopped, answered);
    EXPECT_GT(started, stopped);
    // Up when its quit file came: it answered, nothing had to end it.
    EXPECT_EQ(log.count("INFO: " + fn + ": trying to terminate"), 0);
    if (waiting >= 0 && reported >= 0)
      std::printf("[ figures  ] %s: %s; %s\n", row.name, records[waiting].c_str(), records[reported].c_str());

    quit_and_expect_none_left(inst, *second, "p.ini");
  }
}

// The recovery itself is cut short by a kill: the record keeps what it had not finished, and the
// next supervisor finishes the job before it starts anything.
TEST_F(ControlE2e, SupervisorKilledWhileItRecoversLeavesTheJobToTheNextAndOneCopyRuns) {
  const struct {
    const char* name;
    bool forking;  // else one that ignores its quit file, killed while its stop waits
    const char* second_killed_at;
  } rows[] = {
      {"killed while it waits for a forking program's report", true, "INFO: p.ini: its start was under way, waiting up to "},
      {"killed while it stops a left program", false, "INFO: {fn}: waiting for quit file to disappear"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Installation inst;
    const std::string fn = inst.def("p.ini");
    if (row.forking) {
      inst.add_program("p.ini", "--fork --start-delay 1.5", "IsForking = 1\n");
      write_file(inst.dir / "home_p.ini" / "status.ini", "[General]\nStatus=4\n");
    } else {
      inst.add_deaf_program("p.ini");
    }

    auto first = inst.start_loader();
    ASSERT_TRUE(inst.log.wait_for(row.forking ? "INFO: " + fn + ": waiting for correct status"
                                              : "INFO: all programs started, entering monitoring loop"));
    ASSERT_TRUE(wait_until([&] { return inst.instances("p.ini").size() == 1; }, 10s));
    kill_outright(*first);
    const pid_t left = inst.instances("p.ini").at(0);

    const LogTail second_log{inst.root.log()};
    auto second = inst.start_loader();
    const std::string at = fmt::format(fmt::runtime(row.second_killed_at), fmt::arg("fn", fn));
    ASSERT_TRUE(wait_until([&] {
      const auto r = second_log.records();
      return std::any_of(r.begin(), r.end(), [&](const std::string& x) { return x.starts_with(at); });
    }, 30s)) << second_log.text();
    kill_outright(*second);
    EXPECT_EQ(second_log.count("INFO: " + fn + ": starting"), 0);

    const LogTail log{inst.root.log()};
    auto third = start_expecting_one_copy(inst, log, left, "p.ini");
    const auto records = log.records();
    const long announced = index_starting(records, row.forking ? "WARNING: p.ini: its started process "
                                                               : fmt::format("WARNING: p.ini: pid {} was left", left));
    const long stopped = log.index_of("INFO: " + fn + ": stopped", announced);
    EXPECT_GE(announced, 0) << log.text();
    EXPECT_GT(stopped, announced);
    EXPECT_GT(log.index_of("INFO: " + fn + ": starting", stopped), stopped);
    if (!row.forking) {
      // The quit file the killed one made is still there, unanswered: taken back after the stop.
      EXPECT_GE(log.index_of("WARNING: " + fn + ": quit file already exists, doing nothing.", announced), 0);
      EXPECT_GE(log.index_of("INFO: " + fn + ": trying to terminate", announced), 0);
    }

    quit_and_expect_none_left(inst, *third, "p.ini");
  }
}

TEST_F(ControlE2e, RecordedProgramThatEndedOrWhosePidIsAnotherProcessNowIsSimplyStarted) {
  Installation inst;
  inst.add_program("a.ini", "");
  inst.add_program("b.ini", "");
  // a.ini's pid now belongs to an unrelated process that started at another time; b.ini's
  // process has ended.
  AsyncRun unrelated({"sleep", "60"}, inst.dir.path());
  const auto unrelated_start = krolib::process_start_time(unrelated.pid());
  ASSERT_TRUE(unrelated_start);
  const RunResult ended = run_command({"true"}, inst.dir.path());
  ASSERT_EQ(ended.status, 0);
  davirezar::LaunchRecord record(launch_record(inst).string());
  const auto entry = [&](const std::string& key, long pid, std::uint64_t start_time) {
    davirezar::Program prog(inst.def(key));
    davirezar::LaunchEntry e;
    e.key = key;
    e.pid = pid;
    e.start_time = start_time;
    e.boot = krolib::boot_id().value_or("");
    e.settings = prog.stop_settings();
    return e;
  };
  record.put(entry("a.ini", unrelated.pid(), *unrelated_start + 1));
  record.put(entry("b.ini", 1 << 22, 1));

  auto loader = inst.start_loader();
  ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop"));
  EXPECT_TRUE(pid_alive(unrelated.pid()));
  EXPECT_TRUE(unrelated.running());
  const auto records = inst.log.records();
  EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                           [](const std::string& r) { return r.find("left running by an earlier supervisor") != std::string::npos; }));
  EXPECT_EQ(inst.instances("a.ini").size(), 1u);
  EXPECT_EQ(inst.instances("b.ini").size(), 1u);
  // The record now holds this run's programs.
  const auto now = davirezar::LaunchRecord(launch_record(inst).string()).load();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].pid, inst.pid_of("a.ini"));

  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, inst.dir.path()).status, 0);
  const RunResult r = loader->wait(run_timeout);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_TRUE(unrelated.running());
  EXPECT_FALSE(fs::exists(launch_record(inst)));
}

TEST_F(ControlE2e, DamagedLaunchRecordIsSetAsideWithOneWarningAndTheStartGoesOn) {
  Installation inst;
  inst.add_program("a.ini", "");
  fs::create_directories(launch_record(inst).parent_path());
  write_file(launch_record(inst), "{\"key\": \"a.ini\", \"pid\": 12\n\x01\x02 torn");

  auto loader = inst.start_loader();
  ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop"));
  const auto records = inst.log.records();
  const std::string lead = "WARNING: launch record " + launch_record(inst).string() + " cannot be read (";
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const std::string& r) { return r.starts_with(lead); }), 1);
  EXPECT_TRUE(fs::exists(launch_record(inst).string() + ".damaged"));
  EXPECT_EQ(inst.instances("a.ini").size(), 1u);

  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, inst.dir.path()).status, 0);
  EXPECT_EQ(loader->wait(run_timeout).status, 0);
}

// A restart writes its new instance to the launch record: a supervisor killed after a restart
// leaves the next one the restarted pid to stop, not the one that ended.
TEST_F(ControlE2e, ProgramRestartedAfterAnOutsideKillIsTheInstanceTheNextSupervisorStops) {
  Installation inst;
  inst.add_program("p.ini", "", "Restart = on-failure\nRestartDelay = 0.2\n");
  const std::string fn = inst.def("p.ini");

  auto first = inst.start_loader();
  ASSERT_TRUE(inst.log.wait_for("INFO: all programs started, entering monitoring loop"));
  ASSERT_TRUE(wait_until([&] { return inst.pid_of("p.ini") > 0; }, 10s));
  const pid_t killed = inst.pid_of("p.ini");
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] {
    const pid_t now = inst.pid_of("p.ini");
    return now > 0 && now != killed && pid_alive(now);
  }, 20s)) << inst.log.text();
  const pid_t restarted = inst.pid_of("p.ini");
  // Its report is in: the restart's start has finished and written the record.
  ASSERT_TRUE(wait_until([&] { return inst.log.count("INFO: found correct status (2)") == 2; }, 10s)) << inst.log.text();
  const auto records = inst.log.records();
  const long ended =
      index_starting(records, fmt::format("WARNING: {}: pid {} was ended by signal {} after ", fn, killed, SIGKILL));
  EXPECT_GE(ended, 0) << inst.log.text();
  EXPECT_GT(index_starting(records, "INFO: " + fn + ": restarting in 0.2 s (restart 1 in a row", ended), ended);
  kill_outright(*first);
  ASSERT_EQ(inst.instances("p.ini"), std::vector<pid_t>{restarted});

  const LogTail log{inst.root.log()};
  auto second = start_expecting_one_copy(inst, log, restarted, "p.ini");
  EXPECT_TRUE(log.contains(fmt::format("WARNING: p.ini: pid {} was left running by an earlier supervisor, stopping it",
                                       restarted)))
      << log.text();
  quit_and_expect_none_left(inst, *second, "p.ini");
}

}  // namespace
