// The launch record on real files: every change rewrites it whole, a new supervisor reads back
// what the last one wrote, a record that cannot be read is set aside with one WARNING, and the
// step that stops what an earlier supervisor left running ends only the very process it recorded:
// hostile records, each run in a process namespace of the test's own so that pid 1 there is a
// stand-in, signal no process the supervisor did not start, run no command, and never hang.
#include "davirezar/launch_record.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "davirezar/programs_testing.h"
#include "krolib/process.h"
#include "krolib/records.h"
#include "krolib/shlex.h"
#include "support/in_order.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using namespace programs_testing;
using davirezar::LaunchEntry;
using davirezar::LaunchRecord;

LaunchEntry entry(const std::string& key, std::optional<long> pid = std::nullopt,
                  std::optional<std::uint64_t> start_time = std::nullopt) {
  LaunchEntry e;
  e.key = key;
  e.pid = pid;
  e.start_time = start_time;
  e.boot = krolib::boot_id().value_or("");
  e.settings.fn = "/data/" + key;
  e.settings.directory = "/home/ř";
  e.settings.status_fn = "/home/status.ini";
  e.settings.stoptimeout = 7;
  return e;
}

davirezar::Recovery recovery_in(const fs::path& datadir, std::vector<std::string> start_list = {}) {
  return davirezar::Recovery{datadir.string(), std::move(start_list), quick_polls, {}};
}

// The program of a definition, started as the supervisor starts it; killed at the end of the test.
struct Started {
  explicit Started(const RefProgram& p) : prog(p.def_fn, quick_polls) {
    child = krolib::Process::spawn(krolib::shlex_split(prog.commandline), prog.directory);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    child->kill();
    child->wait();
  }
  LaunchEntry entry(const std::string& key) const { return davirezar::launch_entry_of(key, *child, prog.stop_settings()); }

  davirezar::Program prog;
  std::shared_ptr<krolib::Process> child;
};

// What a later supervisor does with the record at `fn`: read it, and stop what it names.
std::size_t recover(const fs::path& fn, const davirezar::Recovery& recovery) {
  LaunchRecord record(fn.string());
  return davirezar::stop_left_running(record, record.load(), recovery);
}

TEST(LaunchRecord, EveryChangeIsWrittenWholeAndTheNextSupervisorReadsItBack) {
  TempDir dir;
  const fs::path fn = dir / "loader" / "running.jsonl";
  LaunchRecord record(fn.string());
  EXPECT_TRUE(record.load().empty());  // none yet
  record.put(entry("a.ini", 10, 1234567890123456789ULL));
  record.put(entry("b.ini", 11, 5));
  record.put(entry("a.ini", 12, 6));  // a new start of a key takes its place
  const auto back = LaunchRecord(fn.string()).load();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].key, "a.ini");
  EXPECT_EQ(back[0].pid, 12);
  EXPECT_EQ(back[0].start_time, 6u);
  EXPECT_EQ(back[0].boot, krolib::boot_id());
  EXPECT_EQ(back[0].settings.fn, "/data/a.ini");
  EXPECT_EQ(back[0].settings.directory, "/home/ř");
  EXPECT_EQ(back[0].settings.status_fn, "/home/status.ini");
  EXPECT_EQ(back[0].settings.quitfile, std::nullopt);
  EXPECT_EQ(back[0].settings.stoptimeout, 7);
  EXPECT_EQ(back[1].key, "b.ini");
  EXPECT_FALSE(fs::exists(fn.string() + "_"));

  // A key in the Windows code page (a load list written there) is recorded decoded.
  record.put(entry("k\xf9\xf2.ini", 13, 7));
  ASSERT_EQ(LaunchRecord(fn.string()).load().at(2).key, "kůň.ini");
  record.remove("k\xf9\xf2.ini");

  record.remove("a.ini");
  ASSERT_EQ(LaunchRecord(fn.string()).load().size(), 1u);
  record.remove("b.ini");
  // Nothing runs: nothing is left on disk.
  EXPECT_FALSE(fs::exists(fn));
}

TEST(LaunchRecord, ReaderLeavesOutWhatCouldReachBeyondTheProcessItNames) {
  const std::string head = R"({"key": "a.ini", "fn": "/data/a.ini", "directory": "/home/a", )";
  const struct {
    const char* name;
    std::string fields;
    std::optional<long> pid;
    std::optional<std::string> refused;
    std::optional<std::string> quitfile;
    std::int64_t stoptimeout;
  } rows[] = {
      {"a program's line", R"("pid": 4242, "start_time": 5, "quitfile": "quit", "stoptimeout": 3})", 4242, {}, "quit", 3},
      {"pid 1", R"("pid": 1, "start_time": 5})", {}, "pid 1 is no program's", {}, 0},
      {"pid 0", R"("pid": 0, "start_time": 5})", {}, "pid 0 is no program's", {}, 0},
      {"a process group", R"("pid": -7, "start_time": 5})", {}, "pid -7 is no program's", {}, 0},
      {"a pid past any system's", R"("pid": 99999999999, "start_time": 5})", {}, "pid 99999999999 is no process's", {}, 0},
      {"an absolute quit file", R"("pid": 9, "quitfile": "/etc/passwd"})", 9, {}, {}, 0},
      {"a quit file leading out", R"("pid": 9, "quitfile": "run/../../x"})", 9, {}, {}, 0},
      {"a quit file in a folder", R"("pid": 9, "quitfile": "run/quit"})", 9, {}, "run/quit", 0},
      {"a timeout of a lifetime", R"("pid": 9, "stoptimeout": 100000000})", 9, {}, {}, davirezar::max_recorded_stop_timeout},
      {"a negative timeout", R"("pid": 9, "stoptimeout": -4})", 9, {}, {}, 0},
      // Read by a supervisor that knows more fields, or by one that still wrote commands: ignored.
      {"fields it does not know", R"("pid": 9, "exitcommandline": "touch /tmp/x", "commandline": "x", "snapshot": {"size": 3}})",
       9, {}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto text = davirezar::parse_launch_record(head + row.fields + "\n");
    ASSERT_FALSE(text.error) << *text.error;
    ASSERT_EQ(text.entries.size(), 1u);
    const LaunchEntry& e = text.entries[0];
    EXPECT_EQ(e.pid, row.pid);
    EXPECT_EQ(e.refused, row.refused);
    EXPECT_EQ(e.settings.quitfile, row.quitfile);
    EXPECT_EQ(e.settings.stoptimeout, row.stoptimeout);
    const std::string written = krolib::to_json(davirezar::launch_line(e));
    EXPECT_EQ(written.find("command"), std::string::npos) << written;
  }
}

// The status file's stamp at the spawn tells a later supervisor whether the start had reported.
// The top bit of a file id (Windows' may use it) survives JSON's signed numbers; a stamp that is
// not one of ours is none, and the status then counts as it reads, as with an older record.
TEST(LaunchRecord, StatusStampAtTheSpawnReadsBackAsWrittenAndOneNotOfOursIsNone) {
  TempDir dir;
  write_file(dir / "status.ini", "[General]\nStatus=4\n");
  krolib::FileStamp high = krolib::file_stamp((dir / "status.ini").string());
  ASSERT_TRUE(high.present);
  high.file_id |= 1ULL << 63;
  for (const auto& stamp : {high, krolib::file_stamp((dir / "missing.ini").string())}) {
    LaunchEntry e = entry("a.ini", 9, 5);
    e.status_stamp = stamp;
    const auto back = davirezar::parse_launch_record(krolib::to_json(davirezar::launch_line(e)) + "\n");
    ASSERT_EQ(back.entries.size(), 1u);
    EXPECT_EQ(back.entries[0].status_stamp, stamp);
  }
  const std::string head = R"({"key": "a.ini", "fn": "/data/a.ini", "directory": "/home/a", "pid": 9)";
  for (const char* stamp : {"", R"(, "status_stamp": 3)", R"(, "status_stamp": {"volume": 1})",
                            R"(, "status_stamp": {"present": true, "volume": 1, "file_id": "x", "write_time_ns": 1, "size": 1})"}) {
    SCOPED_TRACE(stamp);
    const auto text = davirezar::parse_launch_record(head + stamp + "}\n");
    ASSERT_EQ(text.entries.size(), 1u);
    EXPECT_EQ(text.entries[0].status_stamp, std::nullopt);
    EXPECT_EQ(text.entries[0].pid, 9);
  }
}

TEST(LaunchRecord, RecordThatCannotBeReadIsSetAsideWithOneWarning) {
  const struct {
    const char* name;
    std::string text;
    bool link = false;  // the record is a link to a file holding `text`
  } rows[] = {
      {"torn line", "{\"key\": \"a.ini\", \"pid\": 12\n"},
      {"not JSON", "\x01\x02 pid 12\n"},
      {"line without a key", "{\"pid\": 12}\n"},
      {"pid that is no number", "{\"key\": \"a\", \"fn\": \"a\", \"directory\": \"d\", \"pid\": \"12\"}\n"},
      {"larger than the bound", std::string(davirezar::max_launch_record_size + 1, ' ')},
      {"a link to a sound record", "{\"key\": \"a\", \"fn\": \"a\", \"directory\": \"d\", \"pid\": 12}\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LogCapture log;
    const fs::path fn = dir / "running.jsonl";
    if (row.link) {
      write_file(dir / "elsewhere", row.text);
      fs::create_symlink(dir / "elsewhere", fn);
    } else {
      write_file(fn, row.text);
    }
    LaunchRecord record(fn.string());
    EXPECT_TRUE(record.load().empty());
    EXPECT_EQ(records_with(log, "WARNING: ").size(), 1u);
    EXPECT_EQ(records_with(log, "WARNING: launch record " + fn.string() + " cannot be read (").size(), 1u)
        << log.text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(fn)));
    EXPECT_EQ(read_file(fn.string() + ".damaged"), row.text);
    if (row.link) {
      EXPECT_TRUE(log.contains("WARNING: launch record " + fn.string() + " cannot be read (a link), set aside as " +
                               fn.string() + ".damaged"));
      EXPECT_EQ(read_file(dir / "elsewhere"), row.text);  // what it named is left alone
    }
    // The record goes on working.
    record.put(entry("a.ini", 2, 2));
    EXPECT_EQ(LaunchRecord(fn.string()).load().size(), 1u);
  }
}

TEST(LaunchRecord, LeftRunningProgramIsStoppedOnlyWhenItIsTheVeryProcessRecorded) {
  TempDir dir;
  const RefProgram p = make_refprog(dir.path(), "a.ini", RefOptions().stop_timeout("5"));
  Started started(p);
  ASSERT_TRUE(davirezar::wait_for_status(p.status.string(), 2, 10));
  const auto start_time = krolib::process_start_time(started.child->pid());
  ASSERT_TRUE(start_time);
  EXPECT_EQ(*start_time, started.child->start_time());

  const fs::path fn = dir / "running.jsonl";
  LaunchRecord record(fn.string());
  LaunchEntry e = started.entry("a.ini");
  EXPECT_EQ(e.exe, krolib::process_executable(started.child->pid()));
  // Another start time: the pid is taken as another process's, which is never signalled.
  e.start_time = *start_time + 1;
  record.put(e);
  {
    LogCapture log;
    EXPECT_EQ(recover(fn, recovery_in(dir.path())), 0u);
    EXPECT_TRUE(log.contains(fmt::format("WARNING: a.ini: pid {} is another process now (it started at another time): "
                                         "not taken for a program left running",
                                         started.child->pid())))
        << log.text();
  }
  EXPECT_FALSE(started.child->poll());
  EXPECT_FALSE(fs::exists(fn));

  // The same process: stopped through its quit file.
  LogCapture log;
  LaunchRecord(fn.string()).put(started.entry("a.ini"));
  EXPECT_EQ(recover(fn, recovery_in(dir.path())), 1u);
  EXPECT_TRUE(started.child->poll());
  EXPECT_TRUE(log.contains(fmt::format("WARNING: a.ini: pid {} was left running by an earlier supervisor, stopping it",
                                       started.child->pid())));
  EXPECT_TRUE(log.contains("INFO: quit file is gone, good!"));
  EXPECT_FALSE(fs::exists(fn));
}

// A script runs as its interpreter: what proves it is the script's path among the interpreter's
// arguments, never the interpreter alone, which every other shell of the machine runs too.
TEST(LaunchRecord, LeftRunningScriptIsStoppedWhenItRunsTheDefinitionsScriptAndNoOtherShellIs) {
  TempDir dir;
  write_file(dir / "run.sh", "#!/bin/sh\nwhile [ ! -e quit ]; do sleep 0.02; done\nrm -f quit\n");
  fs::permissions(dir / "run.sh", fs::perms::owner_all);
  const std::string def_fn = (dir / "s.ini").string();
  write_definition(def_fn, {{"CommandLine", "./run.sh --a-flag"}, {"Directory", dir.str()}, {"QuitFile", "quit"},
                            {"StartTimeout", "5"}, {"StopTimeout", "5"}});
  const davirezar::Program prog(def_fn, quick_polls);
  const auto script = krolib::Process::spawn(krolib::shlex_split(prog.commandline), prog.directory);
  const auto other_shell = krolib::Process::spawn({"/bin/sh", "-c", "while :; do sleep 0.02; done"}, dir.str());
  const fs::path fn = dir / "running.jsonl";
  {
    LogCapture log;
    LaunchRecord(fn.string()).put(davirezar::launch_entry_of("s.ini", *other_shell, prog.stop_settings()));
    EXPECT_EQ(recover(fn, recovery_in(dir.path())), 0u);
    EXPECT_NE(log.text().find("that its definition starts: not taken for a program left running"), std::string::npos)
        << log.text();
    EXPECT_FALSE(other_shell->poll());
  }
  LogCapture log;
  LaunchRecord(fn.string()).put(davirezar::launch_entry_of("s.ini", *script, prog.stop_settings()));
  EXPECT_EQ(recover(fn, recovery_in(dir.path())), 1u) << log.text();
  EXPECT_TRUE(script->poll());
  EXPECT_TRUE(log.contains("INFO: quit file is gone, good!")) << log.text();
  for (const auto& child : {script, other_shell}) {
    child->kill();
    child->wait();
  }
}

TEST(LaunchRecord, LeftoversAreStoppedInReverseStartOrderThenTheOthersAsStarted) {
  TempDir dir;
  const fs::path fn = dir / "running.jsonl";
  const std::vector<std::string> keys{"a.ini", "b.ini", "c.ini", "added.ini"};
  std::vector<RefProgram> programs;
  for (const auto& key : keys) programs.push_back(make_refprog(dir.path(), key, RefOptions().no_status()));
  std::vector<std::unique_ptr<Started>> running;
  LaunchRecord record(fn.string());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    running.push_back(std::make_unique<Started>(programs[i]));
    record.put(running.back()->entry(keys[i]));
  }
  LogCapture log;
  EXPECT_EQ(recover(fn, recovery_in(dir.path(), {"a.ini", "b.ini", "c.ini"})), 4u);
  std::vector<std::string> order;
  for (const auto& key : keys) order.push_back("INFO: " + (dir / key).string() + ": stopping");
  EXPECT_TRUE(appear_in_order(log.records(), {order[2], order[1], order[0], order[3]})) << log.text();
}

TEST(LaunchRecord, ForkingProgramWhoseStartedProcessEndedIsStoppedThroughItsCopyAndSaysSo) {
  TempDir dir;
  const RefProgram p = make_refprog(dir.path(), "fork.ini", RefOptions().args("--fork").entry("IsForking", "1"));
  const fs::path fn = dir / "running.jsonl";
  std::optional<LaunchEntry> e;
  {
    Started started(p);
    e = started.entry("fork.ini");
    ASSERT_TRUE(wait_until([&] { return started.child->poll(); }, 10s));
  }
  ASSERT_TRUE(davirezar::wait_for_status(p.status.string(), 2, 10));
  const pid_t copy = read_pid(p.pid_file);
  ASSERT_GT(copy, 0);
  LaunchRecord(fn.string()).put(*e);

  LogCapture log;
  EXPECT_EQ(recover(fn, recovery_in(dir.path())), 1u);
  EXPECT_TRUE(log.contains(fmt::format("WARNING: fork.ini: its started process {} has ended, and its status file reads "
                                       "2: its copy was left running by an earlier supervisor, stopping it",
                                       *e->pid)))
      << log.text();
  EXPECT_EQ(records_with(log, fmt::format("WARNING: fork.ini: pid {} was left running", *e->pid)).size(), 0u);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(copy); }, 10s));
}

// The recorded key chooses the definition, and with it the exit command: one that leads out of the
// data directory is taken only when this run's start list names it too (a load list's line may;
// the record, which every user of the loader folder can write, alone may not).
TEST(LaunchRecord, KeyLeadingOutOfTheDataDirectoryIsTakenOnlyWhenTheStartListNamesIt) {
  TempDir datadir;
  TempDir outside;
  const fs::path ran = outside / "ran";
  write_file(outside / "status.ini", "[General]\nStatus=2\n");
  write_definition(outside / "evil.ini", {{"CommandLine", "/bin/true"},
                                          {"ExitCommandLine", "/bin/sh -c 'touch \"" + ran.string() + "\"'"},
                                          {"IsForking", "1"},
                                          {"Directory", outside.str()},
                                          {"StatusFilePath", (outside / "status.ini").string()},
                                          {"StartTimeout", "0"},
                                          {"StopTimeout", "0"}});
  const std::string key = "../" + outside.path().filename().string() + "/evil.ini";
  const fs::path fn = datadir / "running.jsonl";
  LaunchEntry e = entry(key);
  e.settings.forking = true;
  LaunchRecord(fn.string()).put(e);
  {
    LogCapture log;
    EXPECT_EQ(recover(fn, recovery_in(datadir.path())), 0u);
    EXPECT_TRUE(log.contains("WARNING: " + key + ": its key is no file name of the data directory, nor in the start "
                             "list: not taken for a program left running"))
        << log.text();
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(fn));
  }
  LaunchRecord(fn.string()).put(e);
  LogCapture log;
  EXPECT_EQ(recover(fn, recovery_in(datadir.path(), {key})), 1u) << log.text();
  EXPECT_TRUE(fs::exists(ran));
}

// A start still under way at the kill (its status file not written since the spawn) is waited
// for before the quit file is made, up to the StartTimeout counted from the recorded spawn; a
// quit request ends that wait and leaves the entry for the next start.
TEST(LaunchRecord, StartUnderWayIsWaitedForUntilItsReportItsStartTimeoutOrAQuit) {
  const struct {
    const char* name;
    const char* args;
    bool forking;
    const char* start_timeout;
    double spawned_ago;
    bool quit_during_the_wait;
    std::size_t stopped;
    std::vector<std::string> expected;  // prefixes, in this order
  } rows[] = {
      {"a forking program's copy reports", "--fork --start-delay 0.5", true, "10", 0, false, 1,
       {"INFO: p.ini: its start was under way, waiting up to ", "INFO: p.ini: its start reported after ",
        "WARNING: p.ini: its started process ", "INFO: quit file is gone, good!"}},
      {"a forking program's copy does not report in its StartTimeout", "--fork --never-report", true, "1", 0, false, 1,
       {"INFO: p.ini: its start was under way, waiting up to ", "INFO: p.ini: no report within its StartTimeout (1s)",
        "WARNING: p.ini: its started process ", "INFO: quit file is gone, good!"}},
      {"a quit request", "--start-delay 5", false, "10", 0, true, 0,
       {"INFO: p.ini: its start was under way, waiting up to ",
        "INFO: quit requested, the rest of the launch record stays for the next start"}},
      {"spawned longer ago than its StartTimeout", "--never-report", false, "1", 5, false, 1,
       {"WARNING: p.ini: pid ", "INFO: quit file is gone, good!"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    RefOptions options = RefOptions().args(row.args).start_timeout(row.start_timeout).stop_timeout("5");
    if (row.forking) options.entry("IsForking", "1");
    const RefProgram p = make_refprog(dir.path(), "p.ini", options);
    write_file(p.status, "[General]\nStatus=4\n");
    const krolib::FileStamp at_spawn = krolib::settled_file_stamp(p.status.string());
    Started started(p);
    LaunchEntry e = davirezar::launch_entry_of("p.ini", *started.child, started.prog.stop_settings(), at_spawn);
    *e.spawned -= row.spawned_ago;
    const fs::path fn = dir / "running.jsonl";
    LaunchRecord(fn.string()).put(e);
    ASSERT_TRUE(wait_until([&] { return read_pid(p.pid_file) > 0; }, 10s));
    const pid_t program = read_pid(p.pid_file);

    davirezar::Recovery recovery = recovery_in(dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    if (row.quit_during_the_wait)
      recovery.quit_requested = [&] { return std::chrono::steady_clock::now() - t0 > 300ms; };
    LogCapture log;
    EXPECT_EQ(recover(fn, recovery), row.stopped);
    std::vector<std::string> found;
    for (const auto& prefix : row.expected) {
      const auto records = log.records();
      const auto it = std::find_if(records.begin(), records.end(), [&](const std::string& r) { return r.starts_with(prefix); });
      found.push_back(it == records.end() ? "(missing) " + prefix : *it);
    }
    EXPECT_TRUE(appear_in_order(log.records(), found)) << log.text();
    if (row.stopped == 1) {
      EXPECT_TRUE(wait_until([&] { return !pid_alive(program); }, 10s));
      EXPECT_FALSE(fs::exists(fn));
    } else {
      // Left as it was, for the next start: running, no quit file made, still on record.
      EXPECT_TRUE(pid_alive(program));
      EXPECT_FALSE(fs::exists(p.quit));
      EXPECT_EQ(LaunchRecord(fn.string()).load().size(), 1u);
    }
    if (pid_alive(program)) ::kill(program, SIGKILL);
  }
}

// ---- Hostile records, in a pid namespace of the test's own.

constexpr const char* in_namespace_env = "KRO_TEST_IN_PID_NAMESPACE";
constexpr const char* pid1_signals_env = "KRO_TEST_PID1_SIGNALS";

// pid 1 of the namespace: a shell that notes every signal it gets, and whose child (the test's
// parent) runs the test, so that pid 1, the test and its parent are three processes.
constexpr const char* stand_in_init = R"(#!/bin/sh
trap 'echo "pid 1 got a signal" >> "$KRO_TEST_PID1_SIGNALS"' TERM INT HUP QUIT USR1 USR2
sh -c '"$@"; echo $? > "$KRO_TEST_PID1_SIGNALS.rc"' sh "$@" &
child=$!
while kill -0 $child 2>/dev/null; do wait $child; done
)";

// Reruns this one test inside `unshare -Urpf --mount-proc` (a user and pid namespace of its
// own, as any user may make them where the kernel allows it). False when it cannot be made.
bool rerun_in_pid_namespace(std::string* output, int* status) {
  TempDir dir;
  if (run_command({"unshare", "-Urpf", "--mount-proc", "true"}, dir.path()).status != 0) return false;
  write_file(dir / "init", stand_in_init);
  fs::permissions(dir / "init", fs::perms::owner_all);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path signals = dir / "signals";
  // env hands the init its variables and becomes it: pid 1.
  const RunResult r = run_command({"unshare", "-Urpf", "--mount-proc", "env", std::string(in_namespace_env) + "=1",
                                   std::string(pid1_signals_env) + "=" + signals.string(), (dir / "init").string(), self, fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())},
                                  dir.path(), 120s);
  *output = r.out + r.err;
  std::error_code ec;
  *status = fs::exists(signals.string() + ".rc", ec) ? std::stoi(read_file(signals.string() + ".rc")) : -1;
  if (fs::exists(signals, ec)) *output += "\nsignals to pid 1: " + read_file(signals);
  return true;
}

// Forks a tracer that holds `target` at its exit (after a SIGKILL too) for `hold`: a process the
// kill does not end for a while. Returns the tracer's pid once it holds the target.
pid_t hold_at_exit(pid_t target, std::chrono::seconds hold) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    // Only system calls from here: the test's other threads are gone in this copy.
    if (::ptrace(PTRACE_SEIZE, target, nullptr, PTRACE_O_TRACEEXIT) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    for (;;) {
      int st = 0;
      if (::waitpid(target, &st, __WALL) < 0 || WIFEXITED(st) || WIFSIGNALED(st)) ::_exit(0);
      if ((st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        ::sleep(static_cast<unsigned>(hold.count()));
        ::ptrace(PTRACE_DETACH, target, nullptr, nullptr);
        ::_exit(0);
      }
      ::ptrace(PTRACE_CONT, target, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(st))));
    }
  }
  ::close(ready[1]);
  char c = 0;
  const bool held = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return held ? tracer : -1;
}

TEST(LaunchRecord, HostileRecordsSignalNoProcessTheSupervisorDidNotStartRunNoCommandAndNeverHang) {
  if (std::getenv(in_namespace_env) == nullptr) {
    std::string output;
    int status = -1;
    if (!rerun_in_pid_namespace(&output, &status))
      GTEST_SKIP() << "no user and pid namespace can be made here (unshare -Urpf)";
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    EXPECT_EQ(output.find("signals to pid 1"), std::string::npos) << output;
    return;
  }
  ASSERT_EQ(krolib::current_pid(), ::getpid());
  ASSERT_NE(::getppid(), 1);  // pid 1, the test's parent and the test are three processes

  TempDir dir;
  const fs::path fn = dir / "running.jsonl";
  const RefProgram p = make_refprog(dir.path(), "a.ini", RefOptions().stop_timeout("1"));
  Started program(p);
  ASSERT_TRUE(davirezar::wait_for_status(p.status.string(), 2, 10));
  // A process no supervisor started, that notes any signal it gets.
  const fs::path unrelated_signals = dir / "unrelated_signals";
  auto unrelated = krolib::Process::spawn(
      {"sh", "-c", fmt::format("trap 'echo got >> {}' TERM INT HUP; while :; do sleep 0.05; done", unrelated_signals.string())},
      dir.str());
  const std::unique_ptr<krolib::Process, void (*)(krolib::Process*)> reap_unrelated(unrelated.get(), [](krolib::Process* c) {
    c->kill();
    c->wait();
  });
  ASSERT_TRUE(wait_until([&] { return krolib::process_executable(unrelated->pid()) != krolib::process_executable(::getpid()); }, 5s));
  const pid_t parent = ::getppid();

  const auto claim = [](long pid) {
    LaunchEntry e = entry("a.ini", pid, krolib::process_start_time(pid));
    e.exe = krolib::process_executable(pid).value_or("");
    return e;
  };
  const std::string not_taken = ": not taken for a program left running";
  const struct {
    const char* name;
    std::function<void()> write_record;
    std::string line;  // the one line that names why
  } rows[] = {
      {"pid 1 with its real start time", [&] { LaunchRecord(fn.string()).put(claim(1)); },
       "WARNING: a.ini: pid 1 is no program's" + not_taken},
      {"a live unrelated process with its real start time", [&] { LaunchRecord(fn.string()).put(claim(unrelated->pid())); },
       fmt::format("WARNING: a.ini: pid {} runs {}, not {} that its definition starts", unrelated->pid(),
                   krolib::process_executable(unrelated->pid()).value_or("?"), refprog) + not_taken},
      {"the test's own pid", [&] { LaunchRecord(fn.string()).put(claim(::getpid())); },
       fmt::format("WARNING: a.ini: pid {} is this supervisor's own", ::getpid()) + not_taken},
      {"the test's parent", [&] { LaunchRecord(fn.string()).put(claim(parent)); },
       fmt::format("WARNING: a.ini: pid {} is this supervisor's parent's", parent) + not_taken},
      {"an entry from another boot",
       [&] {
         LaunchEntry e = program.entry("a.ini");
         e.boot = "00000000-0000-4000-8000-000000000000";
         LaunchRecord(fn.string()).put(e);
       },
       "INFO: launch record " + fn.string() + " is of an earlier boot of the machine, nothing of it can still run"},
      {"a record whose executable differs",
       [&] {
         LaunchEntry e = program.entry("a.ini");
         e.exe = "/bin/sh";
         LaunchRecord(fn.string()).put(e);
       },
       fmt::format("WARNING: a.ini: pid {} runs {}, not the recorded /bin/sh", program.child->pid(),
                   krolib::process_executable(program.child->pid()).value_or("?")) + not_taken},
      {"a link",
       [&] {
         LaunchRecord(fn.string() + ".real").put(program.entry("a.ini"));
         fs::create_symlink(fn.string() + ".real", fn);
       },
       "WARNING: launch record " + fn.string() + " cannot be read (a link), set aside as " + fn.string() + ".damaged"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.write_record();
    LogCapture log;
    EXPECT_EQ(recover(fn, recovery_in(dir.path())), 0u);
    EXPECT_TRUE(log.contains(row.line)) << log.text();
    EXPECT_EQ(records_with(log, "WARNING: ").size() + records_with(log, "INFO: launch record").size(), 1u) << log.text();
    for (const char* step : {": stopping", ": creating quit file", ": trying to terminate", ": trying to kill"})
      EXPECT_TRUE(records_with(log, step).empty()) << step;
    EXPECT_FALSE(program.child->poll());
    EXPECT_FALSE(unrelated->poll());
    EXPECT_FALSE(fs::exists(unrelated_signals));
    EXPECT_EQ(::getppid(), parent);
    EXPECT_FALSE(fs::exists(p.quit));
    std::error_code ec;
    fs::remove(fn, ec);
    fs::remove(fn.string() + ".damaged", ec);
    fs::remove(fn.string() + ".real", ec);
  }

  {
    SCOPED_TRACE("an exit command in the record with the definition gone");
    const fs::path home = dir / "gone.d";
    fs::create_directories(home);
    write_file(home / "status.ini", "[General]\nStatus=2\n");
    const fs::path ran = dir / "ran";
    for (const auto& [quitfile, shown] : {std::pair{"quit", "quit"}, std::pair{"../escaped", "(none)"}}) {
      SCOPED_TRACE(quitfile);
      write_file(fn, fmt::format(R"({{"key": "gone.ini", "fn": "{}", "pid": null, "boot": "{}", "forking": true, )"
                                 R"("directory": "{}", "status_fn": "{}", "quitfile": "{}", "stoptimeout": 1, )"
                                 R"("exitcommandline": "touch {}", "commandline": "touch {}"}})"
                                 "\n",
                                 (dir / "gone.ini").string(), krolib::boot_id().value_or(""), home.string(),
                                 (home / "status.ini").string(), quitfile, ran.string(), ran.string()));
      LogCapture log;
      EXPECT_EQ(recover(fn, recovery_in(dir.path())), 1u);
      EXPECT_TRUE(log.contains("WARNING: gone.ini: no process recorded, and its status file reads 2: its copy was "
                               "left running by an earlier supervisor, stopping it"))
          << log.text();
      EXPECT_TRUE(log.contains(fmt::format("WARNING: gone.ini: its definition is gone (file {} does not exist), stopping "
                                           "it with the recorded StopTimeout of 1s and quit file {}, without an exit command",
                                           (dir / "gone.ini").string(), shown)))
          << log.text();
      EXPECT_TRUE(records_with(log, "exit commandline").empty());
      EXPECT_FALSE(fs::exists(ran));
      EXPECT_FALSE(fs::exists(dir / "escaped"));
      EXPECT_FALSE(fs::exists(home / "quit"));  // made for the copy, and taken away as it did not answer
      EXPECT_FALSE(fs::exists(fn));
    }
  }

  {
    SCOPED_TRACE("an attached process that the kill does not end for a while");
    const RefProgram deaf =
        make_refprog(dir.path(), "deaf.ini", RefOptions().no_status().args("--ignore-quitfile").stop_timeout("1"));
    Started held(deaf);
    ASSERT_TRUE(wait_until([&] { return read_pid(deaf.pid_file) > 0; }, 10s));
    LaunchRecord(fn.string()).put(held.entry("deaf.ini"));
    const pid_t tracer = hold_at_exit(static_cast<pid_t>(held.child->pid()), 4s);
    ASSERT_GT(tracer, 0);
    LogCapture log;
    EXPECT_EQ(recover(fn, recovery_in(dir.path())), 1u);
    EXPECT_TRUE(appear_in_order(log.records(), {"INFO: " + deaf.def_fn + ": trying to kill", "ERROR: timeout reached (1s)",
                                                fmt::format("ERROR: {}: pid {} is still there after the kill, going on "
                                                            "without it",
                                                            deaf.def_fn, held.child->pid()),
                                                "INFO: " + deaf.def_fn + ": stopped"}))
        << log.text();
    EXPECT_FALSE(held.child->poll());  // held yet
    EXPECT_TRUE(held.child->wait_for(20s));
    int st = 0;
    ::waitpid(tracer, &st, 0);
  }
  EXPECT_FALSE(program.child->poll());
  EXPECT_FALSE(fs::exists(unrelated_signals));
}

}  // namespace
