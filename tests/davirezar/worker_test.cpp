#include "davirezar/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "davirezar/frame_ref.h"
#include "krolib/codec.h"
#include "programs_testing.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using davirezar::WorkerSettings;
using davirezar::WorkerThread;
using kro_testing::ChdirGuard;
using kro_testing::LogCapture;
using kro_testing::TempDir;
using kro_testing::wait_until;
using kro_testing::write_file;
using programs_testing::index_of;
using programs_testing::make_refprog;
using programs_testing::RefOptions;
using programs_testing::write_definition;
using namespace std::chrono_literals;

constexpr WorkerSettings short_periods{20ms, 20ms};

// Records the visibility requests the worker makes, from the worker's thread.
class RecordingFrame : public davirezar::FrameRef {
 public:
  void _show() override { add("show"); }
  void _hide() override { add("hide"); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }

 private:
  void add(const char* what) {
    std::lock_guard lock(_mutex);
    _calls.emplace_back(what);
  }
  mutable std::mutex _mutex;
  std::vector<std::string> _calls;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    davirezar::_quit_it.store(false);
    davirezar::set_frame(&frame);
  }
  void TearDown() override {
    if (worker) {
      worker->quit();
      // A test that failed before the quit flag was set must not leave the worker running.
      davirezar::_quit_it.store(true);
      worker->join();
      for (const auto& [key, prog] : worker->progs->snapshot()) reaper.watch(prog);
      worker.reset();
    }
    davirezar::set_frame(nullptr);
    davirezar::_quit_it.store(false);
  }

  WorkerThread& make_worker(const std::vector<std::string>& keys, WorkerSettings settings = short_periods) {
    auto progs = davirezar::load_programs(tmp.str(), keys, programs_testing::quick_polls);
    worker = std::make_unique<WorkerThread>(progs, keys, tmp.str(), settings);
    return *worker;
  }

  // A legacy program (no quit file, no status file) that ends at once.
  void write_short_lived(const std::string& key) {
    write_definition(tmp / key, {{"CommandLine", "/bin/sh -c 'exit 0'"}, {"Directory", tmp.str()},
                                 {"StartTimeout", "1"}, {"StopTimeout", "1"}});
  }

  bool wait_log(const std::string& record, std::chrono::milliseconds timeout = 20s) {
    return wait_until([&] { return log.contains(record); }, timeout);
  }

  // Runs one full monitoring pass after this call: a stop file naming no program is answered
  // (and deleted) only by a pass.
  bool wait_one_pass() {
    write_file(tmp / "stop", "kro-marker-key\n");
    return wait_until([&] { return !fs::exists(tmp / "stop"); }, 20s);
  }

  void end_worker() {
    davirezar::quit_callback();
    worker->join();
  }

  TempDir tmp;
  ChdirGuard cwd{tmp.path()};
  LogCapture log;
  programs_testing::Reaper reaper;
  RecordingFrame frame;
  std::unique_ptr<WorkerThread> worker;
};

TEST_F(WorkerTest, RunsStartPhaseMonitoringAndStopPhaseInOrder) {
  const std::vector<std::string> keys{"a.ini", "b.ini", "c.ini"};
  for (const auto& key : keys) make_refprog(tmp.path(), key);
  auto& w = make_worker(keys);
  EXPECT_TRUE(w.running_flag());
  EXPECT_FALSE(w.is_alive());
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  EXPECT_DOUBLE_EQ(w.get_progress(), 1.0);
  ASSERT_TRUE(wait_one_pass());
  EXPECT_TRUE(w.is_alive());
  end_worker();
  EXPECT_FALSE(w.is_alive());
  EXPECT_FALSE(w.ended_by_error());

  const auto records = log.records();
  std::vector<std::string> own;  // the worker's and the program set's lines
  for (const auto& r : records)
    if (r.find(tmp.str()) == std::string::npos && r.find("timeout") == std::string::npos &&
        r.find("good!") == std::string::npos && r.find("correct status (") == std::string::npos &&
        r.find("stop file") == std::string::npos && r.find("kro-marker-key") == std::string::npos)
      own.push_back(r);
  EXPECT_EQ(own, (std::vector<std::string>{
                     "INFO: starting worker thread", "INFO: starting all programs [a.ini b.ini c.ini]",
                     R"(DEBUG: start_states: {"a.ini": true, "b.ini": true, "c.ini": true})",
                     "INFO: all programs started, entering monitoring loop", "INFO: quit file callback",
                     "INFO: detected quit signal, breaking out of loop", "INFO: exited program monitoring loop",
                     "INFO: stopping all programs [c.ini b.ini a.ini]",
                     R"(DEBUG: stop_states: {"c.ini": true, "b.ini": true, "a.ini": true})",
                     "INFO: end of worker thread"}));
  std::vector<std::string> order;
  for (const auto& r : records)
    if (r.ends_with(": starting") || r.ends_with(": stopping")) order.push_back(r);
  const auto fn = [&](const char* key) { return tmp.str() + "/" + key; };
  EXPECT_EQ(order, (std::vector<std::string>{
                       "INFO: " + fn("a.ini") + ": starting", "INFO: " + fn("b.ini") + ": starting",
                       "INFO: " + fn("c.ini") + ": starting", "INFO: " + fn("c.ini") + ": stopping",
                       "INFO: " + fn("b.ini") + ": stopping", "INFO: " + fn("a.ini") + ": stopping"}));
  EXPECT_EQ(frame.calls(), (std::vector<std::string>{"show", "hide", "show"}));
  EXPECT_DOUBLE_EQ(w.get_progress(), 0.0);  // all report status 4 now
}

TEST_F(WorkerTest, EmptyStartListMonitorsAnEmptySet) {
  auto& w = make_worker({});
  w.start();
  ASSERT_TRUE(wait_one_pass());
  EXPECT_EQ(w.get_progress(), 0.0);
  end_worker();
  EXPECT_TRUE(log.contains("INFO: starting all programs []"));
  EXPECT_TRUE(log.contains("DEBUG: start_states: {}"));
  EXPECT_TRUE(log.contains("INFO: stopping all programs []"));
  EXPECT_TRUE(log.contains("DEBUG: stop_states: {}"));
  EXPECT_FALSE(log.contains("WARNING: some programs failed to stop"));
}

TEST_F(WorkerTest, ProgramThatDiesIsDroppedAndReportedAtTheEnd) {
  make_refprog(tmp.path(), "stays.ini");
  make_refprog(tmp.path(), "dies.ini", RefOptions().args("--exit-after 0.2"));
  auto& w = make_worker({"stays.ini", "dies.ini"});
  w.start();
  ASSERT_TRUE(wait_log("INFO: detected program dies.ini not running"));
  EXPECT_EQ(w.progs->keys(), std::vector<std::string>{"stays.ini"});
  EXPECT_DOUBLE_EQ(w.get_progress(), 1.0);
  end_worker();
  EXPECT_TRUE(log.contains("DEBUG: dies.ini not found in progs - it probably died"));
  EXPECT_TRUE(log.contains(R"(DEBUG: stop_states: {"stays.ini": true})"));
}

TEST_F(WorkerTest, ForkingProgramThatNoLongerRunsStaysAndIsStoppedAtTheEnd) {
  const auto rp = make_refprog(tmp.path(), "fork.ini", RefOptions().args("--fork").entry("IsForking", "1"));
  reaper.watch(rp.pid_file);
  auto& w = make_worker({"fork.ini"});
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  const auto prog = w.progs->find("fork.ini");
  ASSERT_TRUE(wait_until([&] { return !prog->is_running(); }));
  ASSERT_TRUE(wait_one_pass());
  ASSERT_TRUE(wait_one_pass());
  EXPECT_EQ(w.progs->keys(), std::vector<std::string>{"fork.ini"});
  end_worker();
  EXPECT_FALSE(log.contains("INFO: detected program fork.ini not running"));
  EXPECT_TRUE(log.contains(R"(DEBUG: stop_states: {"fork.ini": true})"));
  EXPECT_EQ(davirezar::get_status(rp.status.string()), 4);
}

TEST_F(WorkerTest, StartFileStartsAProgramAndStopFileStopsAndDropsIt) {
  const auto extra = make_refprog(tmp.path(), "extra.ini");
  auto& w = make_worker({});
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  // Only the first line counts, trimmed, as written.
  write_file(tmp / "start", "  extra.ini \t\nignored.ini\n");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "start"); }));
  EXPECT_TRUE(log.contains("INFO: found start file"));
  EXPECT_EQ(w.progs->keys(), std::vector<std::string>{"extra.ini"});
  EXPECT_EQ(davirezar::get_status(extra.status.string()), 2);
  const auto child = w.progs->find("extra.ini")->proc();
  ASSERT_NE(child, nullptr);

  write_file(tmp / "stop", "extra.ini");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "stop"); }));
  EXPECT_TRUE(log.contains("INFO: found stop file"));
  EXPECT_TRUE(w.progs->empty());
  EXPECT_TRUE(child->poll());
  EXPECT_EQ(davirezar::get_status(extra.status.string()), 4);
  end_worker();
  EXPECT_TRUE(log.contains("DEBUG: stop_states: {}"));
}

TEST_F(WorkerTest, StartFileForAProgramWhoseStatusReadsTwoWaitsForTheNewInstancesReport) {
  const auto extra = make_refprog(tmp.path(), "extra.ini", RefOptions().args("--start-delay 0.3"));
  write_file(extra.status, "[General]\nStatus=2\n; left by the instance before\n");
  auto& w = make_worker({});
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  write_file(tmp / "start", "extra.ini\n");
  // The start file goes once the start has ended: by then the new instance has written its own.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "start"); }));
  EXPECT_EQ(kro_testing::read_file(extra.status), "[General]\nStatus=2\n");
  EXPECT_TRUE(log.contains("INFO: found correct status (2)"));
  EXPECT_FALSE(log.contains("WARNING: " + extra.def_fn +
                            ": status 2 was left from before the start and never rewritten, taken as running at the "
                            "StartTimeout (10s)"));
  end_worker();
}

TEST_F(WorkerTest, SignalFilesThatNameNothingUsableAreDeletedWithALogLine) {
  make_refprog(tmp.path(), "mixer.ini");
  make_refprog(tmp.path(), "extra.ini");
  auto& w = make_worker({"mixer.ini"});
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  // Read only up to the NUL, these would name extra.ini and mixer.ini.
  const std::string nul(1, '\0');
  // Definitions that run a command, outside the data directory and in a folder of it: a start
  // file may name neither.
  TempDir outside;
  const fs::path ran = outside / "ran";
  const programs_testing::Entries evil{{"CommandLine", "/bin/sh -c 'touch \"" + ran.string() + "\"'"},
                                       {"Directory", outside.str()}, {"StartTimeout", "1"}, {"StopTimeout", "1"}};
  write_definition(outside / "evil.ini", evil);
  fs::create_directory(tmp / "sub");
  write_definition(tmp / "sub" / "evil.ini", evil);
  const auto refused = [](const std::string& key) {
    return "WARNING: start file names " + key + ", which is no file name of the data directory: not starting anything";
  };
  const std::string up = "../" + outside.path().filename().string() + "/evil.ini";
  const std::string absolute = (outside / "evil.ini").string();
  const struct {
    const char* name;
    const char* file;
    std::string content;
    std::string record;  // "" when nothing past "found ... file" is logged
  } rows[] = {
      {"empty start file", "start", "", "INFO: cannot load  - file does not exist"},
      {"start of a missing definition", "start", "ghost.ini\n", "INFO: cannot load ghost.ini - file does not exist"},
      {"start of a present key", "start", "mixer.ini\n", ""},
      {"start of a key holding a NUL", "start", "extra.ini" + nul + "junk\n",
       "INFO: cannot load extra.ini\\0junk - file does not exist"},
      {"start of a definition outside the data directory", "start", up + "\n", refused(up)},
      {"start of an absolute path", "start", absolute + "\n", refused(absolute)},
      {"start of a folder of the data directory", "start", "sub/evil.ini\n", refused("sub/evil.ini")},
      {"start through a backslash", "start", "sub\\evil.ini\n", refused("sub\\evil.ini")},
      {"start of a drive", "start", "C:evil.ini\n", refused("C:evil.ini")},
      {"start of the folder above", "start", "..\n", refused("..")},
      {"stop of an unknown key", "stop", "ghost.ini\n", "INFO: cannot stop ghost.ini - not running"},
      {"stop in other letter case", "stop", "MIXER.INI\n", "INFO: cannot stop MIXER.INI - not running"},
      {"stop of a key holding a NUL", "stop", "mixer.ini" + nul + "junk\n",
       "INFO: cannot stop mixer.ini\\0junk - not running"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is shared with the running worker: look at what this row added.
    const auto before = log.records().size();
    write_file(tmp / row.file, row.content);
    ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / row.file); }));
    const auto records = log.records();
    const std::vector<std::string> got(records.begin() + static_cast<long>(before), records.end());
    std::vector<std::string> expected{fmt::format("INFO: found {} file", row.file)};
    if (!row.record.empty()) expected.push_back(row.record);
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(w.progs->keys(), std::vector<std::string>{"mixer.ini"});
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(log.text().find('\0'), std::string::npos);
  end_worker();
}

// "mix\xe8.ini" is Windows-1250, no UTF-8: a load list may start a program under such a key,
// but a signal file naming it (or any key of neither encoding) is refused.
TEST_F(WorkerTest, SignalFileKeyOfNeitherEncodingIsRefusedWithItsBytesEscapedAndNothingStartsOrStops) {
  const std::string raw_key = "mix\xe8.ini";
  make_refprog(tmp.path(), "mixer.ini");
  make_refprog(tmp.path(), "other.ini");
  fs::rename(tmp / "other.ini", tmp / raw_key);
  make_refprog(tmp.path(), "extra.ini");
  fs::copy_file(tmp / "extra.ini", tmp / "extra\xff.ini");
  auto& w = make_worker({"mixer.ini", raw_key});
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  const struct {
    const char* file;
    std::string content;
    std::string warning;
  } rows[] = {
      {"start", "extra\xff.ini\n", "WARNING: start file refused: its key extra\\xff.ini is not UTF-8 text"},
      {"stop", raw_key + "\n", "WARNING: stop file refused: its key mix\\xe8.ini is not UTF-8 text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto before = log.records().size();
    write_file(tmp / row.file, row.content);
    ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / row.file); }));
    const auto records = log.records();
    const std::vector<std::string> got(records.begin() + static_cast<long>(before), records.end());
    EXPECT_EQ(got, (std::vector<std::string>{fmt::format("INFO: found {} file", row.file), row.warning}));
  }
  EXPECT_EQ(w.progs->keys(), (std::vector<std::string>{"mixer.ini", raw_key}));
  EXPECT_TRUE(w.progs->find(raw_key)->is_running());
  EXPECT_FALSE(fs::exists(tmp / "extra.ini.d" / "pid"));
  // The program's own lines name its key escaped too: the log is text throughout.
  EXPECT_TRUE(log.contains("INFO: loading program settings from " + tmp.str() + "/mix\\xe8.ini"));
  EXPECT_TRUE(krolib::is_utf8(log.text()));
  end_worker();
}

TEST_F(WorkerTest, StartAndStopInOnePassStartThenStopTheSameProgram) {
  const auto extra = make_refprog(tmp.path(), "extra.ini");
  write_file(tmp / "start", "extra.ini\n");
  write_file(tmp / "stop", "extra.ini\n");
  auto& w = make_worker({});
  w.start();
  ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "stop"); }));
  EXPECT_FALSE(fs::exists(tmp / "start"));
  const auto records = log.records();
  const auto found_start = index_of(records, "INFO: found start file");
  const auto started = index_of(records, "INFO: " + extra.def_fn + ": starting");
  const auto found_stop = index_of(records, "INFO: found stop file");
  const auto stopped = index_of(records, "INFO: " + extra.def_fn + ": stopped");
  EXPECT_TRUE(found_start >= 0 && found_start < started && started < found_stop && found_stop < stopped);
  EXPECT_TRUE(w.progs->empty());
  end_worker();
}

TEST_F(WorkerTest, StartFileIsDeletedOnlyAfterItsProgramStarted) {
  const auto slow = make_refprog(tmp.path(), "slow.ini", RefOptions().args("--start-delay 0.3"));
  write_short_lived("other.ini");
  auto& w = make_worker({});
  w.start();
  write_file(tmp / "start", "slow.ini\n");
  ASSERT_TRUE(wait_log("INFO: " + slow.def_fn + ": waiting for correct status"));
  EXPECT_TRUE(fs::exists(tmp / "start"));
  // Written anew while the program starts: deleted unread.
  write_file(tmp / "start", "other.ini\n");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "start"); }));
  EXPECT_TRUE(wait_one_pass());
  EXPECT_EQ(w.progs->keys(), std::vector<std::string>{"slow.ini"});
  EXPECT_FALSE(log.contains("INFO: loading program settings from " + tmp.str() + "/other.ini"));
  end_worker();
}

TEST_F(WorkerTest, ProgramThatFailsToStartFromAStartFileIsInsertedAndThenDropped) {
  write_definition(tmp / "flop.ini", {{"CommandLine", "/bin/sh -c 'exit 0'"}, {"Directory", tmp.str()},
                                      {"QuitFile", "quit"}, {"StatusFilePath", (tmp / "flop.status").string()},
                                      {"StartTimeout", "0"}, {"StopTimeout", "0"}});
  auto& w = make_worker({});
  w.start();
  write_file(tmp / "start", "flop.ini\n");
  ASSERT_TRUE(wait_log("INFO: detected program flop.ini not running"));
  EXPECT_TRUE(w.progs->empty());
  end_worker();
}

TEST_F(WorkerTest, StartFileThatIsADirectoryIsLeftAlone) {
  fs::create_directory(tmp / "start");
  auto& w = make_worker({});
  w.start();
  ASSERT_TRUE(wait_one_pass());
  ASSERT_TRUE(wait_one_pass());
  end_worker();
  EXPECT_TRUE(fs::is_directory(tmp / "start"));
  EXPECT_FALSE(log.contains("INFO: found start file"));
}

TEST_F(WorkerTest, StartFailureSkipsTheMonitoringLoopAndStopsAll) {
  make_refprog(tmp.path(), "good.ini");
  make_refprog(tmp.path(), "mute.ini", RefOptions().args("--never-report").start_timeout("0").stop_timeout("0"));
  auto& w = make_worker({"good.ini", "mute.ini"});
  w.start();
  w.join();  // it ends by itself
  EXPECT_TRUE(log.contains(R"(DEBUG: start_states: {"good.ini": true, "mute.ini": false})"));
  EXPECT_TRUE(log.contains("WARNING: some programs failed to start, skipped monitoring loop"));
  EXPECT_FALSE(log.contains("INFO: all programs started, entering monitoring loop"));
  EXPECT_FALSE(log.contains("INFO: exited program monitoring loop"));
  EXPECT_TRUE(log.contains("INFO: stopping all programs [mute.ini good.ini]"));
  EXPECT_TRUE(log.contains(R"(DEBUG: stop_states: {"mute.ini": true, "good.ini": true})"));
  EXPECT_TRUE(log.contains("INFO: end of worker thread"));
  EXPECT_EQ(frame.calls(), (std::vector<std::string>{"show", "hide", "show"}));
}

TEST_F(WorkerTest, QuitFlagSetDuringStartPhaseLeavesAfterOneSweep) {
  const auto slow = make_refprog(tmp.path(), "slow.ini", RefOptions().args("--start-delay 0.3"));
  write_short_lived("brief.ini");
  // brief.ini has ended by the time slow.ini reports: a quit request skips the wait before the
  // first pass.
  auto& w = make_worker({"brief.ini", "slow.ini"});
  w.start();
  ASSERT_TRUE(wait_log("INFO: " + slow.def_fn + ": waiting for correct status"));
  davirezar::quit_callback();
  w.join();
  const auto records = log.records();
  const auto entering = index_of(records, "INFO: all programs started, entering monitoring loop");
  ASSERT_GE(entering, 0);
  EXPECT_THAT(std::vector<std::string>(records.begin() + entering + 1, records.begin() + entering + 5),
              testing::ElementsAre("INFO: detected program brief.ini not running",
                                   testing::MatchesRegex("WARNING: .*/brief.ini: pid [0-9]+ ended with exit code 0 "
                                                         "after [0-9.]+ s"),
                                   "INFO: detected quit signal, breaking out of loop",
                                   "INFO: exited program monitoring loop"));
}

TEST_F(WorkerTest, RunFlagClearedDuringStartPhaseRunsNoPass) {
  const auto slow = make_refprog(tmp.path(), "slow.ini", RefOptions().args("--start-delay 0.3"));
  write_short_lived("brief.ini");
  // brief.ini has ended by the time slow.ini reports: a quit request skips the wait before the
  // first pass.
  auto& w = make_worker({"brief.ini", "slow.ini"});
  w.start();
  ASSERT_TRUE(wait_log("INFO: " + slow.def_fn + ": waiting for correct status"));
  w.quit();
  EXPECT_FALSE(w.running_flag());
  w.join();
  const auto records = log.records();
  const auto entering = index_of(records, "INFO: all programs started, entering monitoring loop");
  ASSERT_GE(entering, 0);
  ASSERT_LT(static_cast<std::size_t>(entering + 1), records.size());
  EXPECT_EQ(records[entering + 1], "INFO: exited program monitoring loop");
  EXPECT_FALSE(log.contains("INFO: detected program brief.ini not running"));
  // Still in the set, so the stop phase finds it ended.
  EXPECT_TRUE(log.contains("WARNING: " + tmp.str() +
                           "/brief.ini: trying to stop a program that is not running! doing nothing."));
}

TEST_F(WorkerTest, QuitCallbackLogsAndSetsTheQuitFlag) {
  EXPECT_FALSE(davirezar::_quit_it.load());
  davirezar::quit_callback();
  EXPECT_TRUE(davirezar::_quit_it.load());
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO: quit file callback"});
}

TEST_F(WorkerTest, ErrorInTheBodyIsLoggedTwiceThenEveryStartedProgramIsStoppedInReverseOrder) {
  const struct {
    const char* name;
    // Written into the start list after the two reference programs, or "" for none.
    std::string bad_definition;
    // A signal file written once all programs run: name and content, "" for none.
    const char* signal_file;
    std::string signal_content;
    const char* error_type;
  } rows[] = {
      {"legacy start with an unbalanced quote",
       "[General]\nCommandLine='" + programs_testing::refprog + "\nDirectory=.\nStartTimeout=1\nStopTimeout=1\n", "",
       "", "krolib::ShellSplitError"},
      {"start file naming a file that is no definition", "", "start", "notes.txt\n", "krolib::MissingSectionHeaderError"},
      {"start file naming a definition without a required key", "", "start", "broken.ini\n", "krolib::NoOptionError"},
  };
  write_file(tmp / "notes.txt", "pump 3 is noisy\n");
  write_definition(tmp / "broken.ini", {{"CommandLine", "x"}, {"StartTimeout", "1"}, {"StopTimeout", "1"}});
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string first = fmt::format("first{}.ini", n), second = fmt::format("second{}.ini", n);
    const std::string added = fmt::format("added{}.ini", n), bad = fmt::format("bad{}.ini", n);
    ++n;
    std::vector<std::string> rps;
    for (const auto& key : {first, second, added}) {
      const auto rp = make_refprog(tmp.path(), key, RefOptions().stop_timeout("1"));
      reaper.watch(rp.pid_file);
      rps.push_back(rp.pid_file.string());
    }
    std::vector<std::string> keys{first, second};
    if (!row.bad_definition.empty()) {
      write_file(tmp / bad, row.bad_definition);
      keys.push_back(bad);
    }
    LogCapture rowlog;
    auto& w = make_worker(keys);
    w.start();
    if (*row.signal_file) {
      ASSERT_TRUE(wait_until([&] { return rowlog.contains("INFO: all programs started, entering monitoring loop"); }));
      write_file(tmp / "start", added + "\n");
      ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "start"); }));
      write_file(tmp / row.signal_file, row.signal_content);
    }
    ASSERT_TRUE(wait_until([&] { return !w.is_alive(); }, 30s));
    w.join();
    EXPECT_TRUE(w.ended_by_error());

    const auto records = rowlog.records();
    const auto error = index_of(records, "ERROR: unhandled exception in worker thread");
    ASSERT_GE(error, 0);
    EXPECT_EQ(index_of(records, "CRITICAL: unhandled exception in thread " + w.name()), error + 1);
    // Both carry the trace on the line after them.
    const std::string text = rowlog.text();
    EXPECT_NE(text.find(fmt::format("unhandled exception in worker thread\n{}", row.error_type)), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("unhandled exception in thread {}\n{}", w.name(), row.error_type)), std::string::npos);

    std::vector<std::string> reversed(keys.rbegin(), keys.rend());
    const auto stopping = index_of(records, "INFO: stopping all programs " + davirezar::render_keys(reversed));
    EXPECT_GT(stopping, error + 1);
    std::vector<std::string> stopped;
    for (const auto& r : records)
      if (r.ends_with(": stopped") && r.find(bad) == std::string::npos) stopped.push_back(r);
    std::vector<std::string> expected{"INFO: " + tmp.str() + "/" + second + ": stopped",
                                      "INFO: " + tmp.str() + "/" + first + ": stopped"};
    if (*row.signal_file) expected.push_back("INFO: " + tmp.str() + "/" + added + ": stopped");
    EXPECT_EQ(stopped, expected);
    EXPECT_EQ(records.back(), "INFO: end of worker thread");
    EXPECT_EQ(frame.calls().back(), "show");
    for (const auto& pid_file : rps) {
      SCOPED_TRACE(pid_file);
      if (const pid_t pid = programs_testing::read_pid(pid_file); pid > 0) {
        EXPECT_FALSE(programs_testing::pid_alive(pid));
      }
    }
    // The signal file being served stays; the next start of the supervisor removes it as stale.
    if (*row.signal_file) {
      EXPECT_TRUE(fs::exists(tmp / row.signal_file));
    }
    fs::remove(tmp / "start");
  }
}

TEST_F(WorkerTest, UnreadableStopFileEndsTheWorkerAfterItsStopPhaseAndStaysInPlace) {
  const auto running = make_refprog(tmp.path(), "running.ini");
  auto& w = make_worker({"running.ini"});
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  // A regular file that every read fails on (EIO at offset 0), even for root, who may read any
  // file whatever its mode bits say.
  fs::create_symlink("/proc/self/mem", tmp / "stop");
  ASSERT_TRUE(wait_until([&] { return !w.is_alive(); }));
  EXPECT_TRUE(w.ended_by_error());
  EXPECT_TRUE(log.contains("INFO: found stop file"));
  EXPECT_TRUE(log.contains("ERROR: unhandled exception in worker thread"));
  EXPECT_TRUE(log.contains("CRITICAL: unhandled exception in thread " + w.name()));
  EXPECT_TRUE(fs::is_symlink(tmp / "stop"));
  EXPECT_TRUE(log.contains(R"(DEBUG: stop_states: {"running.ini": true})"));
  EXPECT_EQ(log.records().back(), "INFO: end of worker thread");
  EXPECT_EQ(davirezar::get_status(running.status.string()), 4);
}

TEST_F(WorkerTest, HalfWrittenStatusFileCountsAsNotRunningAndNothingElseIsLost) {
  // A program whose child could not be created has no child handle: its status file alone says
  // whether it runs.
  const auto st = tmp / "watched.status";
  write_file(st, "[General]\nStatus=2\n");
  write_definition(tmp / "watched.ini", {{"CommandLine", "kro-no-such-program"}, {"Directory", tmp.str()},
                                         {"QuitFile", "quit"}, {"StatusFilePath", st.string()},
                                         {"StartTimeout", "5"}, {"StopTimeout", "0"}});
  make_refprog(tmp.path(), "other.ini");
  auto& w = make_worker({"other.ini"});
  w.start();
  write_file(tmp / "start", "watched.ini\n");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "start"); }));
  ASSERT_TRUE(wait_one_pass());
  EXPECT_EQ(w.progs->keys(), (std::vector<std::string>{"other.ini", "watched.ini"}));
  EXPECT_DOUBLE_EQ(w.get_progress(), 1.0);

  write_file(st, "[General]\nSta");
  ASSERT_TRUE(wait_log("INFO: detected program watched.ini not running"));
  EXPECT_EQ(w.progs->keys(), std::vector<std::string>{"other.ini"});
  end_worker();
  EXPECT_TRUE(log.contains(R"(DEBUG: stop_states: {"other.ini": true})"));
}

TEST_F(WorkerTest, DefaultPeriodsWaitFiveSecondsThenPassOnceASecond) {
  make_refprog(tmp.path(), "mixer.ini");
  // Without notification, which would serve the marker at once: the passes' own period.
  auto& w = make_worker({"mixer.ini"}, WorkerSettings{.change_notification = false});
  const auto t0 = std::chrono::steady_clock::now();
  w.start();
  ASSERT_TRUE(wait_one_pass());  // the first pass, after the 5-second wait
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_one_pass());
  const auto second = std::chrono::steady_clock::now();
  end_worker();
  EXPECT_GE(first - t0, 5s);
  // The marker was written within a poll of the first pass; the next pass comes a second later.
  EXPECT_GE(second - first, 900ms);
  EXPECT_TRUE(log.contains("INFO: detected quit signal, breaking out of loop"));
}

// The window's thread reads the set and the child handles while the worker starts, serves
// signal files and stops. Run under the thread sanitizer this must stay silent.
TEST_F(WorkerTest, ProgressAndIsRunningAreSafeFromAnotherThread) {
  const std::vector<std::string> keys{"a.ini", "b.ini", "c.ini"};
  for (const auto& key : keys) make_refprog(tmp.path(), key, RefOptions().args("--start-delay 0.05"));
  make_refprog(tmp.path(), "extra.ini");
  make_refprog(tmp.path(), "dies.ini", RefOptions().args("--exit-after 0.1"));
  auto& w = make_worker(keys);

  // Plays the window: reads as fast as it can until the test ends, also when it ends early.
  struct Reader {
    std::atomic<bool> reading{true};
    std::atomic<long> reads{0};
    std::thread thread;
    ~Reader() {
      reading.store(false);
      if (thread.joinable()) thread.join();
    }
  } window;
  window.thread = std::thread([&] {
    while (window.reading.load()) {
      const double p = w.get_progress();
      EXPECT_GE(p, 0.0);
      EXPECT_LE(p, 1.0);
      for (const auto& [key, prog] : w.progs->snapshot()) {
        prog->is_running();
        prog->pid();
      }
      w.is_alive();
      ++window.reads;
    }
  });

  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  for (const char* key : {"extra.ini", "dies.ini"}) {
    write_file(tmp / "start", std::string(key) + "\n");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "start"); }));
  }
  ASSERT_TRUE(wait_log("INFO: detected program dies.ini not running"));
  write_file(tmp / "stop", "b.ini\n");
  ASSERT_TRUE(wait_until([&] { return !fs::exists(tmp / "stop"); }));
  end_worker();
  window.reading.store(false);
  window.thread.join();
  EXPECT_GT(window.reads.load(), 0);
  EXPECT_TRUE(log.contains(R"(DEBUG: stop_states: {"c.ini": true, "a.ini": true, "extra.ini": true})"));
}

}  // namespace

namespace wake {

// With a pass of this long only a wake can serve a request before the test's deadline.
constexpr WorkerSettings long_passes{20ms, 30000ms};
constexpr auto deadline = 10s;

struct RequestCase {
  const char* name;
  std::function<void(const fs::path& dir, WorkerThread& w)> request;
  const char* logged;
};

void PrintTo(const RequestCase& row, std::ostream* os) { *os << row.name; }

}  // namespace wake

class WorkerWakes : public WorkerTest, public testing::WithParamInterface<wake::RequestCase> {};

// Quit requests (the quit file's callback, a quit signal, POST /quit or the main thread's quit)
// and the signal files are served at once, not at the next of the worker's passes.
TEST_P(WorkerWakes, OnARequestLongBeforeItsNextPass) {
  make_refprog(tmp.path(), "mixer.ini");
  make_refprog(tmp.path(), "extra.ini");
  auto& w = make_worker({"mixer.ini"}, wake::long_passes);
  w.start();
  // In the loop, past its first pass, asleep for the rest of 30 s (a request that comes before
  // the worker is back asleep ends its next sleep at once).
  ASSERT_TRUE(wait_one_pass());
  const auto t0 = std::chrono::steady_clock::now();
  GetParam().request(tmp.path(), w);
  EXPECT_TRUE(wait_log(GetParam().logged, wake::deadline));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, wake::deadline);
}

namespace wake {

const RequestCase quit_requests[] = {
    {"QuitFileCallback", [](const fs::path&, WorkerThread&) { davirezar::quit_callback(); },
     "INFO: detected quit signal, breaking out of loop"},
    {"QuitSignal", [](const fs::path&, WorkerThread&) { davirezar::request_quit(); },
     "INFO: detected quit signal, breaking out of loop"},
    {"RunFlagCleared", [](const fs::path&, WorkerThread& w) { w.quit(); }, "INFO: exited program monitoring loop"},
};

}  // namespace wake

class WorkerSettles : public WorkerWakes {};

// A quit request in the wait between the start phase and the first pass ends the wait.
TEST_P(WorkerSettles, UntilAQuitRequestEndsTheWait) {
  make_refprog(tmp.path(), "mixer.ini");
  auto& w = make_worker({"mixer.ini"}, WorkerSettings{.settle_period = 30000ms, .pass_period = 30000ms});
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  const auto t0 = std::chrono::steady_clock::now();
  GetParam().request(tmp.path(), w);
  EXPECT_TRUE(wait_log(GetParam().logged, wake::deadline));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, wake::deadline);
}

INSTANTIATE_TEST_SUITE_P(Requests, WorkerSettles, testing::ValuesIn(wake::quit_requests),
                         [](const auto& row) { return std::string(row.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Requests, WorkerWakes,
    testing::Values(
        wake::quit_requests[0], wake::quit_requests[1], wake::quit_requests[2],
        wake::RequestCase{"StartFile",
                          [](const fs::path& dir, WorkerThread&) { write_file(dir / "start", "extra.ini\n"); },
                          "INFO: found start file"},
        wake::RequestCase{"StopFile",
                          [](const fs::path& dir, WorkerThread&) { write_file(dir / "stop", "mixer.ini\n"); },
                          "INFO: found stop file"}),
    [](const auto& row) { return std::string(row.param.name); });

// A pass woken early does not sweep: a program that died is dropped by the sweep of the pass
// period, not by the pass that served a signal file.
TEST_F(WorkerTest, EarlyPassServesTheSignalFileWithoutSweeping) {
  make_refprog(tmp.path(), "dies.ini", RefOptions().args("--exit-after 2"));
  auto& w = make_worker({"dies.ini"}, wake::long_passes);
  w.start();
  ASSERT_TRUE(wait_one_pass());  // the first pass, with its sweep
  ASSERT_TRUE(wait_until([&] { return !w.progs->snapshot().front().second->is_running(); }));
  ASSERT_TRUE(wait_one_pass());
  EXPECT_EQ(w.progs->keys(), std::vector<std::string>{"dies.ini"});
  EXPECT_FALSE(log.contains("detected program dies.ini not running"));
  end_worker();
}

namespace recovery {

// "2031-04-07 06:05:04.003002: INFO: ..." => seconds since midnight, for the gaps between records.
double time_of(const std::string& line) {
  const auto clock = line.substr(11, 15);  // 06:05:04.003002
  return std::stoi(clock.substr(0, 2)) * 3600.0 + std::stoi(clock.substr(3, 2)) * 60.0 + std::stod(clock.substr(6));
}

// The log's time of each line that ends with `suffix`, in order.
std::vector<double> times_of(const LogCapture& log, const std::string& suffix) {
  std::vector<double> out;
  for (const auto& line : log.lines())
    if (line.ends_with(suffix)) out.push_back(time_of(line));
  return out;
}

int count_of(const LogCapture& log, const std::string& part) {
  int n = 0;
  for (const auto& r : log.records())
    if (r.find(part) != std::string::npos) ++n;
  return n;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Restart with short periods.
RefOptions restarting(const std::string& args, const std::string& mode = "on-failure", const char* delay = "0.1",
                      const char* delay_max = "0.4", const char* limit = "4") {
  return RefOptions()
      .args(args)
      .entry("Restart", mode)
      .entry("RestartDelay", delay)
      .entry("RestartDelayMax", delay_max)
      .entry("RestartLimit", limit);
}

}  // namespace recovery

// The prompt's edge too: a program that dies within a second of every start. The delays are read
// from the log's times: from the record of each end to the next start. Every run (spawn, 0.05 s,
// the end noticed) must stay under the cap of 0.8 s, or it would reset the count: room for a
// loaded machine under the sanitizers.
TEST_F(WorkerTest, RestartDelaysDoubleUpToTheCapAndTheLimitDropsTheProgram) {
  const auto crash = make_refprog(tmp.path(), "crash.ini",
                                  recovery::restarting("--exit-after 0.05 --exit-code 3", "on-failure", "0.2", "0.8"));
  auto& w = make_worker({"crash.ini"});
  const double cpu0 = recovery::process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  w.start();
  ASSERT_TRUE(wait_until([&] { return !w.progs->contains("crash.ini"); }, 20s));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = recovery::process_cpu_seconds() - cpu0;

  const auto ends = recovery::times_of(log, "INFO: detected program crash.ini not running");
  const auto starts = recovery::times_of(log, "INFO: " + crash.def_fn + ": starting");
  ASSERT_EQ(ends.size(), 5u);
  ASSERT_EQ(starts.size(), 5u);
  const double delays[] = {0.2, 0.4, 0.8, 0.8};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const double gap = starts[i + 1] - ends[i];
    EXPECT_GE(gap, delays[i] - 0.002);
    EXPECT_LT(gap, delays[i] + 1.0);
  }
  EXPECT_EQ(recovery::count_of(log, ".ini: pid "), 5);
  EXPECT_TRUE(log.contains("INFO: " + crash.def_fn + ": restarting in 0.8 s (restart 4 in a row, at most 4)"));
  EXPECT_TRUE(log.contains("ERROR: " + crash.def_fn +
                           ": ended 5 times in a row within RestartDelayMax (0.8 s) of its start, not restarted again "
                           "(RestartLimit=4)"));
  EXPECT_EQ(recovery::count_of(log, "ERROR: "), 1);
  EXPECT_THAT(log.records(), testing::Contains(testing::MatchesRegex(
                                 "WARNING: .*/crash.ini: pid [0-9]+ ended with exit code 3 after [0-9.]+ s")));
  const auto facts = w.progs->known().front().prog->facts().copy();
  EXPECT_EQ(facts.state, davirezar::ProgramState::dropped);
  EXPECT_EQ(facts.restarts, 4);
  EXPECT_EQ(facts.exit_code, 3);
  // Near idle while it waits: the delays are deadlines of the loop's wait, not a spin.
  EXPECT_LT(cpu, 0.5 * wall) << cpu << " s of CPU in " << wall << " s";
  end_worker();
}

TEST_F(WorkerTest, ARunLongerThanRestartDelayMaxResetsTheDelayAndTheCount) {
  const auto slow = make_refprog(tmp.path(), "slow.ini",
                                 recovery::restarting("--exit-after 0.5 --exit-code 1", "on-failure", "0.1", "0.3", "1"));
  auto& w = make_worker({"slow.ini"});
  w.start();
  const std::string again = "INFO: " + slow.def_fn + ": restarting in 0.1 s (restart 1 in a row, at most 1)";
  ASSERT_TRUE(wait_until([&] { return recovery::count_of(log, again) >= 3; }, 20s));
  EXPECT_EQ(recovery::count_of(log, "restarting in 0.2 s"), 0);
  EXPECT_FALSE(log.contains("not restarted again"));
  EXPECT_TRUE(w.progs->contains("slow.ini"));
  end_worker();
}

// Which end each Restart restarts: on-failure leaves a clean exit 0 alone.
TEST_F(WorkerTest, RestartModeDecidesWhichEndsAreRestarted) {
  struct Row {
    const char* key;
    const char* mode;
    int exit_code;
    bool restarted;
  };
  const Row rows[] = {{"failure.ini", "on-failure", 3, true},
                      {"clean.ini", "on-failure", 0, false},
                      {"always.ini", "always", 0, true},
                      {"no.ini", "no", 3, false}};
  std::vector<std::string> keys;
  for (const auto& r : rows) {
    make_refprog(tmp.path(), r.key,
                 recovery::restarting(fmt::format("--exit-after 0.05 --exit-code {}", r.exit_code), r.mode));
    keys.emplace_back(r.key);
  }
  auto& w = make_worker(keys);
  w.start();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const std::string fn = tmp.str() + "/" + r.key;
    if (r.restarted)
      EXPECT_TRUE(wait_log("INFO: " + fn + ": restarting in 0.1 s (restart 1 in a row, at most 4)"));
    else
      EXPECT_TRUE(wait_log(std::string("INFO: detected program ") + r.key + " not running"));
  }
  ASSERT_TRUE(wait_one_pass());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(log.contains("INFO: " + tmp.str() + "/" + r.key + ": restarting in 0.1 s (restart 1 in a row, at most 4)"),
              r.restarted);
    if (!r.restarted) {
      EXPECT_FALSE(w.progs->contains(r.key));
    }
  }
  end_worker();
}

// A stop by a `stop` file, and the stop phase after the quit, are asked for: never restarted.
TEST_F(WorkerTest, AStopFileTheQuitAndTheStopPhaseNeverRestart) {
  make_refprog(tmp.path(), "byfile.ini", recovery::restarting("", "always"));
  make_refprog(tmp.path(), "atend.ini", recovery::restarting("", "always"));
  auto& w = make_worker({"byfile.ini", "atend.ini"});
  w.start();
  ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
  write_file(tmp / "stop", "byfile.ini\n");
  ASSERT_TRUE(wait_until([&] { return !w.progs->contains("byfile.ini"); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(wait_one_pass());
  end_worker();
  EXPECT_EQ(recovery::count_of(log, "restarting"), 0);
  EXPECT_EQ(recovery::count_of(log, ".ini: starting"), 2);
  EXPECT_EQ(recovery::count_of(log, " ended with exit code"), 0);
}

TEST_F(WorkerTest, AQuitDuringARestartsWaitEndsTheRunAtOnce) {
  const auto crash = make_refprog(tmp.path(), "crash.ini",
                                  recovery::restarting("--exit-after 0.05 --exit-code 3", "on-failure", "60", "120"));
  auto& w = make_worker({"crash.ini"});
  w.start();
  ASSERT_TRUE(wait_log("INFO: " + crash.def_fn + ": restarting in 60.0 s (restart 1 in a row, at most 4)"));
  const auto t0 = std::chrono::steady_clock::now();
  davirezar::quit_callback();
  w.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(recovery::count_of(log, crash.def_fn + ": starting"), 1);
  EXPECT_TRUE(log.contains("INFO: end of worker thread"));
}

// Required=0 with a program that never reports, beside two that do: monitoring is entered, the
// two stay up; with Restart the one is retried, and a quit gives up its restart's start at once.
// Without Required=0 the same failure ends the start phase as before.
TEST_F(WorkerTest, AProgramNotRequiredThatFailsToStartLetsMonitoringBegin) {
  for (const bool required : {true, false}) {
    SCOPED_TRACE(required ? "Required=1" : "Required=0");
    const std::string key = required ? "late1.ini" : "late0.ini";
    make_refprog(tmp.path(), "a.ini");
    auto mute = RefOptions().args("--never-report").start_timeout(required ? "1" : "3").stop_timeout("1");
    if (!required) mute.entry("Required", "0").entry("Restart", "on-failure").entry("RestartDelay", "0.1");
    const auto late = make_refprog(tmp.path(), key, mute);
    make_refprog(tmp.path(), "b.ini");
    auto& w = make_worker({"a.ini", key, "b.ini"});
    w.start();
    if (required) {
      ASSERT_TRUE(wait_log("WARNING: some programs failed to start, skipped monitoring loop"));
      w.join();
      EXPECT_FALSE(log.contains("INFO: all programs started, entering monitoring loop"));
    } else {
      ASSERT_TRUE(wait_log("INFO: all programs started, entering monitoring loop"));
      EXPECT_TRUE(log.contains("ERROR: " + late.def_fn +
                               ": failed to start, going on without it: it is not required (Required=0)"));
      // Retried: its child stopped, then started again after the delay.
      ASSERT_TRUE(wait_until([&] { return recovery::count_of(log, late.def_fn + ": started ") == 2; }));
      EXPECT_EQ(w.progs->keys(), (std::vector<std::string>{"a.ini", key, "b.ini"}));
      for (const char* up : {"a.ini", "b.ini"})
        EXPECT_EQ(w.progs->find(up)->facts().copy().state, davirezar::ProgramState::running) << up;
      // The restart's start waits up to its StartTimeout of 3 s: the quit gives it up at once (well
      // before the timeout, with the slack of a loaded machine).
      const auto t0 = std::chrono::steady_clock::now();
      davirezar::quit_callback();
      ASSERT_TRUE(wait_log("INFO: " + late.def_fn + ": start given up: quit requested"));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
      w.join();
    }
    for (const auto& [k, prog] : w.progs->snapshot()) reaper.watch(prog);
    worker.reset();
    davirezar::_quit_it.store(false);
  }
}

// A restart is a whole start: the launch record holds the new instance, whose pid a later
// supervisor stops.
TEST_F(WorkerTest, TheLaunchRecordHoldsTheRestartedInstance) {
  const auto crash = make_refprog(tmp.path(), "crash.ini", recovery::restarting("--exit-after 1 --exit-code 3"));
  auto record = std::make_shared<davirezar::LaunchRecord>((tmp / "running.jsonl").string());
  auto& w = make_worker({"crash.ini"});
  w.set_launch_record(record);
  w.start();
  ASSERT_TRUE(wait_until([&] { return recovery::count_of(log, "INFO: found correct status (2)") == 2; }));
  const auto pid = programs_testing::read_pid(crash.pid_file);
  const auto entries = record->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().pid, std::optional<long>(pid));
  EXPECT_EQ(w.progs->find("crash.ini")->pid(), pid);
  end_worker();
}

// The heartbeat: a program whose status file is not rewritten within HeartbeatTimeout is stalled
// within the limit and one pass; under report nothing is signalled, and a rewrite ends it; under
// stop it gets the graded stop, and Restart starts it again.
TEST_F(WorkerTest, AStalledProgramIsReportedThenRecoversOrIsStoppedAndRestarted) {
  const auto args = "--heartbeat 0.05 --stall-after 0.4";
  const auto report = make_refprog(tmp.path(), "report.ini", RefOptions().args(args).entry("HeartbeatTimeout", "0.3"));
  const auto stop = make_refprog(
      tmp.path(), "stop.ini",
      recovery::restarting(args, "always").entry("HeartbeatTimeout", "0.3").entry("OnStall", "stop"));
  auto& w = make_worker({"report.ini", "stop.ini"});
  w.start();
  const std::string stalled = ": stalled: its status file was last written ";
  ASSERT_TRUE(wait_until([&] { return recovery::count_of(log, stalled) >= 2; }));
  const auto report_prog = w.progs->find("report.ini");
  EXPECT_EQ(report_prog->facts().copy().state, davirezar::ProgramState::stalled);
  EXPECT_TRUE(report_prog->is_running());
  EXPECT_EQ(recovery::count_of(log, report.def_fn + ": stopping"), 0);
  // Within the limit and one pass of its last rewrite, which came at most 0.4 s after the program
  // began (logged after the spawn), with the slack of a loaded machine under the sanitizers; the
  // figure itself is bench/supervision's.
  const auto spawned = recovery::times_of(log, "INFO: " + report.def_fn + ": waiting for correct status");
  std::optional<double> warned;
  for (const auto& line : log.lines())
    if (!warned && line.find("WARNING: " + report.def_fn + stalled) != std::string::npos) warned = recovery::time_of(line);
  ASSERT_FALSE(spawned.empty());
  ASSERT_TRUE(warned);
  EXPECT_LT(*warned - spawned.front(), 0.4 + 0.3 + 0.02 + 2.5);
  // Rewritten (by the test, as the program would): recovered, with one INFO.
  programs_testing::write_status(report.status, 2);
  ASSERT_TRUE(wait_log("INFO: " + report.def_fn + ": its status file was rewritten, no longer stalled"));
  // The other: stopped, then started again by its Restart.
  ASSERT_TRUE(wait_log("INFO: " + stop.def_fn + ": stopping it for its stall (OnStall=stop)"));
  ASSERT_TRUE(wait_until([&] { return recovery::count_of(log, stop.def_fn + ": starting") == 2; }));
  end_worker();
}
