#include "davirezar/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "krolib/configparser.h"
#include "krolib/error.h"
#include "krolib/root.h"
#include "krolib/shlex.h"
#include "programs_testing.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using davirezar::Program;
using kro_testing::LogCapture;
using kro_testing::read_file;
using kro_testing::wait_until;
using kro_testing::write_file;
using programs_testing::Entries;
using programs_testing::make_refprog;
using programs_testing::minimal;
using programs_testing::with;
using programs_testing::quick_polls;
using programs_testing::test_poll_period;
using programs_testing::records_with;
using programs_testing::RefOptions;
using programs_testing::write_status;
using namespace std::chrono_literals;

class ProgramTest : public programs_testing::ProgramFixture {};

// ---- liveness without a child ------------------------------------------------------------

TEST_F(ProgramTest, WithoutAChildIsRunningFollowsTheStatusFile) {
  const auto status = (tmp / "status.ini").string();
  const Program p(def(with(minimal(), "StatusFilePath", status)));
  const struct {
    const char* name;
    std::optional<std::string> content;
    bool running;
    bool stopped;
  } rows[] = {
      {"2", "[General]\nStatus=2\n", true, false},   {"4", "[General]\nStatus=4\n", false, true},
      {"missing", std::nullopt, false, false},       {"2.0", "[General]\nStatus=2.0\n", false, false},
      {"empty", "[General]\nStatus=\n", false, false}, {"half", "[General", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(status);
    if (row.content) write_file(status, *row.content);
    EXPECT_EQ(p.is_running(), row.running);
    EXPECT_EQ(p.is_stopped(), row.stopped);
  }
}

TEST_F(ProgramTest, WithoutChildOrStatusFileAProgramCountsAsRunning) {
  Program p(def(minimal(tmp.str())));
  EXPECT_TRUE(p.is_running());
  EXPECT_TRUE(p.is_stopped());
  EXPECT_TRUE(p.stop());  // "no way to communicate with program"
  EXPECT_TRUE(p.is_running());
}


// ---- start ----------------------------------------------------------------------------------

TEST_F(ProgramTest, StartWaitsForStatusTwo) {
  const auto rp = make_refprog(tmp.path(), "mixer.ini", RefOptions().args("--start-delay 0.2"));
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  EXPECT_TRUE(p->start());
  ASSERT_TRUE(p->pid());
  EXPECT_TRUE(p->is_running());
  EXPECT_EQ(davirezar::get_status(rp.status.string()), 2);
  const auto& fn = rp.def_fn;
  EXPECT_EQ(log.records(),
            (std::vector<std::string>{
                "INFO: loading program settings from " + fn, "INFO: " + fn + ": starting",
                "DEBUG: " + fn + ": using popen",
                fmt::format("INFO: {}: started {} with pid {}", fn, p->commandline, *p->pid()),
                "INFO: " + fn + ": waiting for correct status", "INFO: found correct status (2)"}));
  EXPECT_TRUE(p->stop());
}

TEST_F(ProgramTest, StartThatNeverSeesStatusTwoTimesOutAndLeavesTheChildRunning) {
  for (const char* limit : {"1", "0", "-1"}) {
    SCOPED_TRACE(limit);
    LogCapture rowlog;
    const auto rp = make_refprog(tmp.path(), fmt::format("never{}.ini", limit),
                                 RefOptions().args("--never-report").start_timeout(limit).stop_timeout("0"));
    auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
    EXPECT_FALSE(p->start());
    EXPECT_TRUE(rowlog.contains(fmt::format("ERROR: timeout reached ({}s)", limit)));
    EXPECT_FALSE(rowlog.contains("INFO: found correct status (2)"));
    ASSERT_NE(p->proc(), nullptr);
    EXPECT_TRUE(p->is_running());
  }
}

// The start's table of stale status files is in program_set_test.cpp (StaleStatus).
TEST_F(ProgramTest, StatusTwoFromBeforeTheSpawnCountsOnlyOnceTakenAtTheStartTimeout) {
  for (const char* limit : {"1", "0"}) {
    SCOPED_TRACE(limit);
    LogCapture rowlog;
    const auto rp = make_refprog(tmp.path(), fmt::format("stale{}.ini", limit),
                                 RefOptions().args("--never-report").start_timeout(limit).stop_timeout("0"));
    write_status(rp.status, 2);
    auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
    // Before any spawn the status counts as it reads.
    EXPECT_TRUE(p->is_running());
    const bool taken = std::string(limit) == "1";
    EXPECT_EQ(p->start(), taken);
    EXPECT_EQ(p->facts().copy().start_result, taken);
    EXPECT_EQ(rowlog.contains(fmt::format("WARNING: {}: status 2 was left from before the start and never rewritten, "
                                          "taken as running at the StartTimeout (1s)",
                                          rp.def_fn)),
              taken);
    EXPECT_FALSE(rowlog.contains("INFO: found correct status (2)"));
    p->stop();
    ASSERT_EQ(p->proc(), nullptr);
    // Without its child, the window counts the program by its status file: a 2 that the start
    // took, but not one its instance never wrote.
    EXPECT_EQ(davirezar::get_status(rp.status.string()), 2);
    EXPECT_EQ(p->is_running(), taken);
  }
}

TEST_F(ProgramTest, StartWithoutStatusFileReturnsAtOnce) {
  const auto rp = make_refprog(tmp.path(), "nostatus.ini", RefOptions().no_status());
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  EXPECT_TRUE(p->start());
  EXPECT_TRUE(log.contains("INFO: " + rp.def_fn + ": no status to wait for"));
  EXPECT_TRUE(p->stop());
}

TEST_F(ProgramTest, LegacyStartWithoutQuitFileWarnsAndStopTerminates) {
  const auto rp = make_refprog(tmp.path(), "legacy.ini", RefOptions().no_quitfile().no_status());
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  EXPECT_TRUE(p->start());
  const auto& fn = rp.def_fn;
  EXPECT_TRUE(log.contains("WARNING: " + fn + ": no quitfile specified, falling back to legacy process start"));
  EXPECT_FALSE(log.contains("DEBUG: " + fn + ": using popen"));
  const auto child = p->proc();
  EXPECT_TRUE(p->stop());
  EXPECT_TRUE(log.contains("WARNING: " + fn + ": no quitfile specified, using process.terminate"));
  EXPECT_TRUE(child->poll());
  EXPECT_EQ(p->proc(), nullptr);
}

TEST_F(ProgramTest, ChildThatCannotBeCreatedIsLoggedWithAQuitFileAndRaisedWithout) {
  const struct {
    const char* name;
    std::string commandline;
    std::string directory;
  } rows[] = {
      {"missing executable", "kro-no-such-program -a", tmp.str()},
      {"missing directory", "/bin/sh -c true", (tmp / "nodir").string()},
      {"unclosed quote", "'/bin/sh -c true", tmp.str()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture rowlog;
    const Entries base{{"CommandLine", row.commandline}, {"Directory", row.directory},
                       {"StartTimeout", "1"}, {"StopTimeout", "1"}};
    Program with_quit(def(with(base, "QuitFile", "quit")));
    EXPECT_FALSE(with_quit.start());
    EXPECT_EQ(with_quit.proc(), nullptr);
    const auto errors = records_with(rowlog, "ERROR: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "ERROR: " + with_quit.fn + ": popen exception");
    // The trace follows on the next line.
    EXPECT_NE(rowlog.text().find("popen exception\nkrolib::"), std::string::npos) << rowlog.text();

    Program legacy(def(base));
    EXPECT_THROW(legacy.start(), krolib::Error);
    EXPECT_EQ(legacy.proc(), nullptr);
  }
}

TEST_F(ProgramTest, BackslashesOutsideQuotesAreDroppedFromTheCommandLine) {
  // The child reports its arguments; the splitter's rules decide what it sees.
  const auto out = tmp / "args.txt";
  const struct {
    const char* name;
    std::string tail;
    std::string expected;
  } rows[] = {{"unquoted", R"(C:\kro7\mixer.exe -a)", "C:kro7mixer.exe|-a|"},
              {"single quotes", R"('C:\kro7\mixer.exe' -a)", "C:\\kro7\\mixer.exe|-a|"},
              {"forward slashes", "C:/kro7/mixer.exe -a", "C:/kro7/mixer.exe|-a|"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(out);
    const auto script = fmt::format("for a in \"$@\"; do printf '%s|' \"$a\"; done > '{}'", out.string());
    Program p(def({{"CommandLine", fmt::format("/bin/sh -c \"{}\" sh {}", script, row.tail)},
                   {"Directory", tmp.str()}, {"StartTimeout", "1"}, {"StopTimeout", "1"},
                   {"QuitFile", "quit"}}));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(davirezar::wait_for_process_exit(*p.proc(), 10, test_poll_period));
    EXPECT_EQ(read_file(out), row.expected);
  }
}

// ---- stop -----------------------------------------------------------------------------------

TEST_F(ProgramTest, CooperativeProgramDeletesItsQuitFileReportsFourAndEnds) {
  const auto rp = make_refprog(tmp.path(), "coop.ini");
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  ASSERT_TRUE(p->start());
  const auto child = p->proc();
  LogCapture stoplog;
  EXPECT_TRUE(p->stop());
  EXPECT_TRUE(child->poll());
  EXPECT_EQ(p->proc(), nullptr);
  EXPECT_FALSE(p->pid());
  EXPECT_FALSE(fs::exists(rp.quit));
  EXPECT_FALSE(fs::exists(rp.dir / "q_"));
  EXPECT_EQ(davirezar::get_status(rp.status.string()), 4);
  const auto& fn = rp.def_fn;
  EXPECT_EQ(stoplog.records(),
            (std::vector<std::string>{
                "INFO: " + fn + ": stopping", "INFO: " + fn + ": creating quit file quit",
                "INFO: " + fn + ": waiting for quit file to disappear", "INFO: quit file is gone, good!",
                "INFO: " + fn + ": waiting for correct status", "INFO: found correct status (4)",
                "INFO: " + fn + ": waiting for process to exit", "INFO: process is gone, good!",
                "INFO: " + fn + ": stopped"}));
  // Without a child and with status 4 it is stopped, not running.
  EXPECT_FALSE(p->is_running());
  EXPECT_TRUE(p->is_stopped());
}

TEST_F(ProgramTest, WithAChildIsRunningFollowsTheChildAlone) {
  const auto rp = make_refprog(tmp.path(), "child.ini", RefOptions().args("--never-report").start_timeout("0"));
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  write_status(rp.status, 4);
  EXPECT_FALSE(p->start());
  EXPECT_TRUE(p->is_running());
  EXPECT_FALSE(p->is_stopped());
  write_status(rp.status, 2);
  p->proc()->kill();
  ASSERT_TRUE(wait_until([&] { return !p->is_running(); }));
  EXPECT_TRUE(p->is_stopped());
}

TEST_F(ProgramTest, ProgramIgnoringQuitFileIsTerminated) {
  // One second per wait: the quit-file wait and one process wait run out, then SIGTERM ends it.
  const auto rp = make_refprog(tmp.path(), "deaf.ini", RefOptions().args("--ignore-quitfile").no_status().stop_timeout("1"));
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  ASSERT_TRUE(p->start());
  EXPECT_TRUE(p->stop());
  const auto& fn = rp.def_fn;
  EXPECT_EQ(records_with(log, "INFO: " + fn + ": trying"),
            std::vector<std::string>{"INFO: " + fn + ": trying to terminate"});
  // The quit file it never deleted is taken back.
  EXPECT_FALSE(fs::exists(rp.quit));
  EXPECT_TRUE(log.contains(fmt::format("INFO: {}: removing the quit file it left, {}", fn, rp.quit.string())));
}

TEST_F(ProgramTest, TerminatedProgramLeavesNoQuitFileAndItsNextStartAndStopTakeNoStopTimeout) {
  const auto deaf = make_refprog(tmp.path(), "mixer.ini", RefOptions().args("--ignore-quitfile").stop_timeout("1"));
  auto first = reaper.watch(std::make_shared<Program>(deaf.def_fn, quick_polls));
  ASSERT_TRUE(first->start());
  EXPECT_TRUE(first->stop());
  ASSERT_TRUE(log.contains("INFO: " + deaf.def_fn + ": trying to terminate"));
  EXPECT_FALSE(fs::exists(deaf.quit));

  // The same program (its folder, status and quit file), now answering, as a `start` file starts
  // it again. Its terminated instance left status 2 behind.
  const auto mixer = make_refprog(tmp.path(), "mixer.ini", RefOptions().stop_timeout("5"));
  LogCapture again;
  auto second = reaper.watch(std::make_shared<Program>(mixer.def_fn, quick_polls));
  ASSERT_TRUE(second->start());
  EXPECT_TRUE(second->is_running()) << "it found a quit file and quit at once";
  EXPECT_TRUE(second->stop());
  const auto& fn = mixer.def_fn;
  EXPECT_EQ(records_with(again, "INFO: " + fn + ": stopping"), std::vector<std::string>{"INFO: " + fn + ": stopping"});
  EXPECT_TRUE(again.contains("INFO: quit file is gone, good!"));
  EXPECT_TRUE(again.contains("INFO: found correct status (4)"));
  EXPECT_EQ(records_with(again, "WARNING: "), std::vector<std::string>{});
  EXPECT_EQ(records_with(again, "ERROR: "), std::vector<std::string>{});
}

TEST_F(ProgramTest, ProgramIgnoringQuitFileAndSigtermIsKilledAndStopStillSucceeds) {
  const auto rp = make_refprog(tmp.path(), "stubborn.ini",
                               RefOptions().args("--ignore-quitfile --ignore-sigterm").stop_timeout("0"));
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  ASSERT_TRUE(p->start());
  const auto child = p->proc();
  LogCapture stoplog;
  EXPECT_TRUE(p->stop());
  EXPECT_TRUE(child->poll());
  const auto& fn = rp.def_fn;
  EXPECT_EQ(stoplog.records(),
            (std::vector<std::string>{
                "INFO: " + fn + ": stopping", "INFO: " + fn + ": creating quit file quit",
                "INFO: " + fn + ": waiting for quit file to disappear", "ERROR: timeout reached (0s)",
                "INFO: " + fn + ": waiting for correct status", "ERROR: timeout reached (0s)",
                "INFO: " + fn + ": waiting for process to exit", "ERROR: timeout reached (0s)",
                "INFO: " + fn + ": trying to terminate", "ERROR: timeout reached (0s)",
                "INFO: " + fn + ": trying to kill", "INFO: process is gone, good!",
                fmt::format("INFO: {}: removing the quit file it left, {}", fn, rp.quit.string()),
                "INFO: " + fn + ": stopped"}));
}

// A program that starts a helper and ignores its quit file: its stop ends the helper too only with
// KillTree=1; without it the helper is left, as ever.
TEST_F(ProgramTest, KillTreeStopsTheProgramsProcessGroupAndWithoutItTheHelperIsLeft) {
  for (const bool killtree : {true, false}) {
    SCOPED_TRACE(killtree ? "KillTree=1" : "without KillTree");
    const std::string key = killtree ? "tree.ini" : "single.ini";
    const fs::path helper_pid = tmp / (key + ".helper");
    reaper.watch(helper_pid);
    auto o = RefOptions().args(fmt::format("--ignore-quitfile --helper '{}'", helper_pid.string())).no_status().stop_timeout("1");
    if (killtree) o.entry("KillTree", "1");
    const auto rp = make_refprog(tmp.path(), key, o);
    auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
    ASSERT_TRUE(p->start());
    ASSERT_TRUE(wait_until([&] { return programs_testing::read_pid(helper_pid) > 0; }, 10s));
    const pid_t helper = programs_testing::read_pid(helper_pid);
    const pid_t child = static_cast<pid_t>(*p->pid());
    EXPECT_EQ(::getpgid(child), killtree ? child : ::getpgid(0));
    EXPECT_TRUE(p->stop());
    EXPECT_FALSE(programs_testing::pid_alive(child));
    if (killtree)
      EXPECT_TRUE(wait_until([&] { return !programs_testing::pid_alive(helper); }, 10s));
    else
      EXPECT_TRUE(programs_testing::pid_alive(helper));
  }
}

TEST_F(ProgramTest, QuitFileAlreadyThereIsNotRecreatedButAwaited) {
  Program p(def({{"CommandLine", "x"}, {"Directory", tmp.str()}, {"QuitFile", "quit"},
                 {"StartTimeout", "1"}, {"StopTimeout", "0"}}));
  write_file(tmp / "quit", "left over");
  EXPECT_FALSE(p.stop());  // nobody deletes it
  EXPECT_TRUE(log.contains("WARNING: " + p.fn + ": quit file already exists, doing nothing."));
  EXPECT_TRUE(log.contains("INFO: " + p.fn + ": waiting for quit file to disappear"));
  EXPECT_EQ(read_file(tmp / "quit"), "left over");
  EXPECT_FALSE(fs::exists(tmp / "q_"));
}

TEST_F(ProgramTest, QuitFileWithAnAbsolutePathStandsForItself) {
  fs::create_directory(tmp / "elsewhere");
  const auto quit = (tmp / "elsewhere" / "mixer.quit").string();
  Program p(def({{"CommandLine", "x"}, {"Directory", tmp.str()}, {"QuitFile", quit},
                 {"StartTimeout", "1"}, {"StopTimeout", "0"}}));
  EXPECT_FALSE(p.stop());
  EXPECT_TRUE(fs::is_regular_file(quit));
  EXPECT_FALSE(fs::exists(tmp / "q_"));
}

TEST_F(ProgramTest, MissingDirectorySkipsOnlyTheQuitFileWait) {
  const auto status = (tmp / "status.ini").string();
  const auto dir = (tmp / "gone").string();
  write_status(status, 4);
  // With status 4 and no child the program is not running: only a forking one is stopped then.
  Program p(def({{"CommandLine", "x"}, {"Directory", dir}, {"QuitFile", "quit"}, {"IsForking", "1"},
                 {"StatusFilePath", status}, {"StartTimeout", "1"}, {"StopTimeout", "1"}}));
  EXPECT_TRUE(p.stop());
  EXPECT_EQ(records_with(log, "ERROR: "),
            std::vector<std::string>{fmt::format("ERROR: {}: {} does not exist, not creating quit file", p.fn, dir)});
  EXPECT_FALSE(log.contains("INFO: " + p.fn + ": waiting for quit file to disappear"));
  EXPECT_TRUE(log.contains("INFO: found correct status (4)"));
}

TEST_F(ProgramTest, ForkingProgramWhoseChildEndedIsStoppedThroughItsConventions) {
  const auto rp = make_refprog(tmp.path(), "forking.ini", RefOptions().args("--fork").entry("IsForking", "1"));
  reaper.watch(rp.pid_file);
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  ASSERT_TRUE(p->start());
  // The direct child leaves at once; the copy keeps the status file.
  ASSERT_TRUE(wait_until([&] { return !p->is_running(); }));
  ASSERT_TRUE(wait_until([&] { return programs_testing::read_pid(rp.pid_file) > 0; }));
  const pid_t copy = programs_testing::read_pid(rp.pid_file);
  LogCapture stoplog;
  EXPECT_TRUE(p->stop());
  const auto& fn = rp.def_fn;
  EXPECT_EQ(stoplog.records(),
            (std::vector<std::string>{
                "INFO: " + fn + ": stopping",
                "INFO: " + fn + ": program is not running but this is a forking one, so going on with stopping steps",
                "INFO: " + fn + ": creating quit file quit",
                "INFO: " + fn + ": waiting for quit file to disappear", "INFO: quit file is gone, good!",
                "INFO: " + fn + ": waiting for correct status", "INFO: found correct status (4)",
                "INFO: " + fn + ": stopped"}));
  EXPECT_EQ(p->proc(), nullptr);
  EXPECT_TRUE(wait_until([&] { return !programs_testing::pid_alive(copy); }));
}

TEST_F(ProgramTest, ForkingProgramWhoseCopyNeverTakesItsQuitFileLeavesNoQuitFile) {
  const auto rp = make_refprog(tmp.path(), "forking.ini",
                               RefOptions().args("--fork --ignore-quitfile").entry("IsForking", "1").stop_timeout("0"));
  reaper.watch(rp.pid_file);
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  ASSERT_TRUE(p->start());
  ASSERT_TRUE(wait_until([&] { return !p->is_running(); }));
  p->stop();
  EXPECT_TRUE(log.contains(fmt::format("INFO: {}: removing the quit file it left, {}", rp.def_fn, rp.quit.string())));
  EXPECT_FALSE(fs::exists(rp.quit));
}

TEST_F(ProgramTest, ForkingProgramWithoutQuitFileHasNoWayToCommunicate) {
  const auto status = (tmp / "status.ini").string();
  write_status(status, 4);
  Program p(def({{"CommandLine", "x"}, {"Directory", tmp.str()}, {"IsForking", "0"},
                 {"StatusFilePath", status}, {"StartTimeout", "1"}, {"StopTimeout", "1"}}));
  EXPECT_TRUE(p.stop());
  EXPECT_TRUE(log.contains("WARNING: " + p.fn + ": no way to communicate with program"));
}

TEST_F(ProgramTest, StopOfAProgramNotRunningReturnsTrueAtOnceWithoutExitCommand) {
  const auto status = (tmp / "status.ini").string();
  write_status(status, 4);
  Program p(def({{"CommandLine", "x"}, {"Directory", tmp.str()}, {"QuitFile", "quit"},
                 {"StatusFilePath", status}, {"StartTimeout", "1"}, {"StopTimeout", "5"},
                 {"ExitCommandLine", "/bin/sh -c 'touch ran'"}}));
  LogCapture stoplog;
  EXPECT_TRUE(p.stop());
  EXPECT_EQ(stoplog.records(),
            (std::vector<std::string>{
                "INFO: " + p.fn + ": stopping",
                "WARNING: " + p.fn + ": trying to stop a program that is not running! doing nothing."}));
  EXPECT_FALSE(fs::exists(tmp / "quit"));
  EXPECT_FALSE(fs::exists(tmp / "ran"));
}

TEST_F(ProgramTest, ExitCommandRunsInTheDirectoryAndItsCodeIsLogged) {
  const auto rp = make_refprog(
      tmp.path(), "withexit.ini",
      RefOptions().entry("ExitCommandLine", "/bin/sh -c 'echo done > exit.txt; exit 3'"));
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  ASSERT_TRUE(p->start());
  EXPECT_TRUE(p->stop());  // a non-zero exit code changes nothing
  EXPECT_EQ(read_file(rp.dir / "exit.txt"), "done\n");
  const auto& fn = rp.def_fn;
  const auto records = log.records();
  const auto at = programs_testing::index_of(
      records, "INFO: " + fn + ": running exit commandline /bin/sh -c 'echo done > exit.txt; exit 3'");
  ASSERT_GE(at, 0);
  ASSERT_GE(records.size(), static_cast<std::size_t>(at + 3));
  EXPECT_EQ(records[at + 1], "INFO: " + fn + ": exit commandline returned 3");
  EXPECT_EQ(records[at + 2], "INFO: " + fn + ": stopped");
  EXPECT_GT(at, programs_testing::index_of(records, "INFO: process is gone, good!"));
}

TEST_F(ProgramTest, ExitCommandThatCannotStartReachesTheCaller) {
  Program p(def({{"CommandLine", "x"}, {"Directory", tmp.str()}, {"StartTimeout", "1"},
                 {"StopTimeout", "1"}, {"ExitCommandLine", "kro-no-such-cleanup"}}));
  EXPECT_THROW(p.stop(), krolib::OsError);
  EXPECT_FALSE(log.contains("INFO: " + p.fn + ": stopped"));
}

TEST_F(ProgramTest, QuitFileThatCannotBeRenamedIntoPlaceIsLoggedAndTheChildIsStillEnded) {
  // The quit file's directory is missing while Directory exists: the rename fails. The child
  // never sees a quit file, so only the terminate after the waits ends it.
  const auto rp = make_refprog(tmp.path(), "noquit.ini", RefOptions().no_quitfile().no_status().stop_timeout("0")
                                                             .entry("QuitFile", "nodir/quit"));
  auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
  ASSERT_TRUE(p->start());
  const auto child = p->proc();
  LogCapture stoplog;
  EXPECT_TRUE(p->stop());
  EXPECT_TRUE(child->poll());
  EXPECT_EQ(p->proc(), nullptr);
  const auto& fn = rp.def_fn;
  EXPECT_EQ(stoplog.records(),
            (std::vector<std::string>{
                "INFO: " + fn + ": stopping", "INFO: " + fn + ": creating quit file nodir/quit",
                "ERROR: " + fn + ": cannot create quit file",
                "INFO: " + fn + ": waiting for process to exit", "ERROR: timeout reached (0s)",
                "INFO: " + fn + ": trying to terminate", "ERROR: timeout reached (0s)",
                "INFO: " + fn + ": trying to kill", "INFO: process is gone, good!",
                "INFO: " + fn + ": stopped"}));
  EXPECT_NE(stoplog.text().find("cannot create quit file\nkrolib::OsError"), std::string::npos) << stoplog.text();
}

TEST_F(ProgramTest, SecondStartWhileTheFirstChildIsHeldIsRefusedAndGivesTheFirstResult) {
  const struct {
    const char* name;
    RefOptions options;
    bool result;
  } rows[] = {
      {"reported in time", RefOptions(), true},
      {"never reported", RefOptions().args("--never-report").start_timeout("0").stop_timeout("0"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto rp = make_refprog(tmp.path(), std::string(row.name) + ".ini", row.options);
    auto p = reaper.watch(std::make_shared<Program>(rp.def_fn, quick_polls));
    LogCapture rowlog;
    EXPECT_EQ(p->start(), row.result);
    const auto first = p->proc();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(p->start(), row.result);
    EXPECT_EQ(p->proc(), first);
    EXPECT_EQ(records_with(rowlog, "INFO: " + rp.def_fn + ": starting").size(), 1u);
    EXPECT_EQ(records_with(rowlog, "WARNING: "),
              std::vector<std::string>{fmt::format("WARNING: {}: already started with pid {}, not starting a "
                                                   "second instance",
                                                   rp.def_fn, first->pid())});
    EXPECT_FALSE(first->poll());

    // Once stopped, the program may start again, with a new child.
    EXPECT_TRUE(p->stop());
    EXPECT_TRUE(first->poll());
    EXPECT_EQ(p->start(), row.result);
    ASSERT_NE(p->proc(), nullptr);
    EXPECT_NE(p->proc(), first);
    EXPECT_TRUE(p->stop());
  }
}

}  // namespace
