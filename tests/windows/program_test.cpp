// A managed program on Windows, through the supervisor's own Program: the command line split by
// shell rules and handed to CreateProcessW, a child that cannot be created, the stop sequence's
// terminate, the exit command's exit code, status reads that take only a disk file, readiness
// bound to the instance just started (the stale-status table, with refprog.exe), and the launch
// record's proof of a process.
#include <windows.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "davirezar/launch_record.h"
#include "davirezar/program.h"
#include "davirezar/program_set.h"
#include "davirezar/status_file.h"
#include "davirezar/worker.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include "krolib/error.h"
#include "krolib/files.h"
#include "krolib/process.h"
#include "krolib/records.h"
#include "support.h"
#include "support/stale_status.h"

namespace {

using namespace kro_wintest;

class ProgramWin : public ::testing::Test {
 protected:
  // A definition file in the temp folder; `extra` holds further "Key=value" lines.
  std::string definition(const std::string& commandline, const std::string& directory,
                         const std::string& extra = "") {
    const fs::path fn = dir / "prog.ini";
    write_file(fn, "[General]\r\nCommandLine=" + commandline + "\r\nDirectory=" + directory +
                       "\r\nStartTimeout=1\r\nStopTimeout=1\r\n" + extra);
    return utf8(fn);
  }

  // The waits poll every 10 ms instead of every 100 ms.
  const davirezar::ProgramSettings quick_polls{std::chrono::milliseconds(10)};

  TempDir dir;
  LogCapture log;
  // The child written for the shell-style splitter: in single quotes, backslashes stay.
  const std::string child = "'" + utf8(sibling_program("argv_dump")) + "'";
};

TEST_F(ProgramWin, LegacyStartRunsTheChildAndStopTerminatesItThenRunsTheExitCommand) {
  davirezar::Program prog(definition(child + " --sleep", dir.str(),
                                     "ExitCommandLine=" + child + " --exit 3\r\n"),
                          quick_polls);
  ASSERT_TRUE(prog.start());
  ASSERT_TRUE(prog.is_running());
  const auto proc = prog.proc();
  EXPECT_TRUE(prog.stop());
  EXPECT_FALSE(prog.proc());
  EXPECT_EQ(proc->returncode(), 1) << "ended by TerminateProcess";
  EXPECT_TRUE(log.contains("WARNING: " + prog.fn + ": no quitfile specified, using process.terminate"));
  EXPECT_TRUE(log.contains("INFO: process is gone, good!"));
  EXPECT_TRUE(log.contains("INFO: " + prog.fn + ": exit commandline returned 3"));
}

TEST_F(ProgramWin, ArgumentsOfTheCommandLineReachTheChildAsTheSplitterGaveThem) {
  // Forward slashes work as the path separator, and quoted pieces keep blanks and backslashes.
  const std::string forward = sibling_program("argv_dump").generic_string();
  davirezar::Program prog(definition(forward + R"( "a b" 'C:\kro7\x' "" tail\\)", dir.str()), quick_polls);
  ASSERT_TRUE(prog.start());
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "args.txt"); }));
  EXPECT_EQ(read_file(dir / "args.txt"), std::string("a b\0C:\\kro7\\x\0\0tail\\\0", 21));
  EXPECT_TRUE(wait_until([&] { return !prog.is_running(); }));
}

TEST_F(ProgramWin, ChildThatCannotBeCreatedFailsTheStartWhenAQuitFileIsSet) {
  const std::string missing_dir = utf8(dir / "missing");
  struct Case {
    const char* name;
    std::string commandline;
    std::string directory;
  };
  const Case cases[] = {
      {"missing executable", "'" + utf8(dir / "no_such.exe") + "'", dir.str()},
      {"missing directory", child, missing_dir},
      {"unclosed quote", child + " 'open", dir.str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    davirezar::Program prog(definition(c.commandline, c.directory, "QuitFile=quit\r\n"), quick_polls);
    EXPECT_FALSE(prog.start());
    EXPECT_FALSE(prog.proc());
    EXPECT_TRUE(log.contains("ERROR: " + prog.fn + ": popen exception"));
  }
  // Without a quit file (the legacy start) the failure reaches the caller.
  davirezar::Program legacy(definition(child, missing_dir), quick_polls);
  EXPECT_THROW(legacy.start(), krolib::OsError);
}

TEST_F(ProgramWin, StatusReadTakesOnlyADiskFileWithinTheLimit) {
  const std::string running = "[General]\r\nStatus=2\r\n";
  write_file(dir / "status.ini", running);
  write_file(dir / "big.ini", running + ";" + std::string(davirezar::max_status_file_size, 'x') + "\r\n");
  fs::create_directory(dir / "adir");
  EXPECT_EQ(davirezar::get_status(utf8(dir / "status.ini")), 2);
  for (const std::string& fn : {utf8(dir / "big.ini"), utf8(dir / "adir"), std::string("NUL"), std::string("CON"),
                               utf8(dir / "missing.ini")}) {
    SCOPED_TRACE(fn);
    EXPECT_EQ(davirezar::get_status(fn), std::nullopt);
  }
}

// With a poll of 30 s only the change itself can end a wait within the deadline: the folder's
// change notification handle for the status and quit files, the process handle for the child.
constexpr auto long_poll = std::chrono::milliseconds(30000);
constexpr auto wake_deadline = std::chrono::seconds(10);

struct WakeCase {
  const char* name;
  std::function<bool(const fs::path& dir)> wait;
};

TEST_F(ProgramWin, WaitsWakeOnTheChangeLongBeforeTheirPoll) {
  const WakeCase cases[] = {
      {"status file renamed into place",
       [](const fs::path& d) {
         std::thread later([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           write_file(d / "st.ini_", "[General]\r\nStatus=2\r\n");
           fs::rename(d / "st.ini_", d / "st.ini");
         });
         const bool ok = davirezar::wait_for_status(utf8(d / "st.ini"), 2, 20, long_poll);
         later.join();
         return ok;
       }},
      {"quit file removed",
       [](const fs::path& d) {
         write_file(d / "quit", "");
         std::thread later([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           fs::remove(d / "quit");
         });
         const bool ok = davirezar::wait_for_quitfile_disappear(utf8(d / "quit"), 20, long_poll);
         later.join();
         return ok;
       }},
      {"child ended",
       [](const fs::path& d) {
         auto sleeper = krolib::Process::spawn({utf8(sibling_program("argv_dump")), "--sleep"}, utf8(d));
         std::thread later([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           sleeper->terminate();
         });
         const bool ok = davirezar::wait_for_process_exit(*sleeper, 20, long_poll);
         later.join();
         return ok;
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(row.wait(dir.path()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, wake_deadline);
  }
}

// The launch record's proof on Windows: the image path from QueryFullProcessImageNameW, the boot
// time from the uptime against the clock, this process's pid and its parent's.
TEST_F(ProgramWin, LeftRunningChildIsKnownAgainOnlyByItsWholeIdentityAndTheRecordRunsNoCommand) {
  davirezar::Program prog(definition(child + " --sleep", dir.str()), quick_polls);
  ASSERT_TRUE(prog.start());
  const auto proc = prog.proc();
  const davirezar::LaunchEntry proven = davirezar::launch_entry_of("prog.ini", *proc, prog.stop_settings());
  EXPECT_TRUE(fs::equivalent(fs::u8path(proven.exe), sibling_program("argv_dump"))) << proven.exe;
  EXPECT_TRUE(krolib::is_current_boot(proven.boot)) << proven.boot;
  EXPECT_FALSE(krolib::is_current_boot(std::to_string(std::stoll(proven.boot) - 3600)));
  EXPECT_EQ(krolib::current_pid(), static_cast<long>(GetCurrentProcessId()));
  const fs::path fn = dir / "running.jsonl";
  const davirezar::Recovery recovery{dir.str(), {}, quick_polls, {}};
  const auto recover = [&](const davirezar::LaunchEntry& e) {
    davirezar::LaunchRecord(utf8(fn)).put(e);
    davirezar::LaunchRecord record(utf8(fn));
    return davirezar::stop_left_running(record, record.load(), recovery);
  };
  const auto claim = [&](long pid) {
    davirezar::LaunchEntry e = proven;
    e.pid = pid;
    e.start_time = krolib::process_start_time(pid);
    e.exe = krolib::process_executable(pid).value_or("");
    return e;
  };
  davirezar::LaunchEntry other_boot = proven;
  other_boot.boot = std::to_string(std::stoll(proven.boot) - 3600);
  davirezar::LaunchEntry other_exe = proven;
  other_exe.exe = "C:/windows/system32/notepad.exe";
  const struct {
    const char* name;
    davirezar::LaunchEntry entry;
    std::string line;
  } rows[] = {
      {"the test's own pid", claim(krolib::current_pid()),
       fmt::format("WARNING: prog.ini: pid {} is this supervisor's own", krolib::current_pid())},
      {"the test's parent", claim(krolib::parent_pid().value_or(-1)),
       fmt::format("WARNING: prog.ini: pid {} is this supervisor's parent's", krolib::parent_pid().value_or(-1))},
      {"an entry from another boot", other_boot, "INFO: launch record " + utf8(fn) + " is of an earlier boot"},
      {"a record whose executable differs", other_exe,
       fmt::format("WARNING: prog.ini: pid {} runs {}, not the recorded C:/windows/system32/notepad.exe", proc->pid(), proven.exe)},
  };
  std::size_t judged = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.entry.start_time) continue;  // Wine tells no parent of the test
    ++judged;
    EXPECT_EQ(recover(row.entry), 0u);
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& r) { return r.starts_with(row.line); }))
        << log.text();
    EXPECT_FALSE(proc->poll());
  }
  // Every row but the parent's, which Wine cannot give.
  EXPECT_GE(judged, 3u);

  // A forking program whose definition is gone and whose status reads 2: its recorded exit
  // command (argv_dump, which would write args.txt) does not run.
  const fs::path home = dir / "gone";
  fs::create_directories(home);
  write_file(home / "status.ini", "[General]\r\nStatus=2\r\n");
  krolib::Map line = davirezar::launch_line([&] {
    davirezar::LaunchEntry e;
    e.key = "gone.ini";
    e.boot = proven.boot;
    e.settings = {utf8(dir / "gone.ini"), true, utf8(home), utf8(home / "status.ini"), "quit", 1};
    return e;
  }());
  line.append_unique("exitcommandline", utf8(sibling_program("argv_dump")));
  write_file(fn, krolib::to_json(line) + "\n");
  {
    davirezar::LaunchRecord record(utf8(fn));
    EXPECT_EQ(davirezar::stop_left_running(record, record.load(), recovery), 1u);
  }
  EXPECT_TRUE(log.contains("WARNING: gone.ini: its definition is gone (file " + dir.str() + "/gone.ini" +
                           " does not exist), stopping it with the recorded StopTimeout of 1s and quit file quit, "
                           "without an exit command"))
      << log.text();
  EXPECT_FALSE(fs::exists(home / "args.txt"));

  // The very process: stopped.
  EXPECT_EQ(recover(proven), 1u);
  EXPECT_TRUE(proc->poll());
}

// A reference program `key` (refprog.exe) in its own folder below `dir`, with its status file,
// quit file and pid file there.
stale_status::Layout define_refprog(const fs::path& dir, const std::string& key, const std::string& options,
                                    int start_timeout, int stop_timeout) {
  const fs::path home = dir / (key + ".d");
  fs::create_directories(home);
  const fs::path status = home / "status.ini", pid_file = home / "pid";
  write_file(dir / key, "[General]\r\nCommandLine=\"" KRO_REFPROG_EXE "\" --poll 0.02 --status \"" +
                            status.generic_string() + "\" --quitfile quit --pid-file \"" + pid_file.generic_string() +
                            "\" " + options + "\r\nDirectory=" + home.generic_string() +
                            "\r\nStatusFilePath=" + status.generic_string() + "\r\nQuitFile=quit\r\nStartTimeout=" +
                            std::to_string(start_timeout) + "\r\nStopTimeout=" + std::to_string(stop_timeout) + "\r\n");
  return {utf8(dir) + "/" + key, status, pid_file};
}

TEST(FileStampWin, EveryWriteSinceASettledLookGivesAnotherStamp) {
  TempDir tmp;
  const std::string fn = utf8(tmp / "status.ini");
  const std::string bytes = "[General]\r\nStatus=2\r\n";
  EXPECT_FALSE(krolib::file_stamp(fn).present);
  write_file(tmp / "status.ini", bytes);
  const auto first = krolib::settled_file_stamp(fn);
  ASSERT_TRUE(first.present);
  EXPECT_EQ(first.size, bytes.size());
  EXPECT_EQ(krolib::file_stamp(fn), first);
  std::ofstream(tmp / "status.ini", std::ios::binary | std::ios::trunc) << bytes;
  const auto in_place = krolib::file_stamp(fn);
  EXPECT_NE(in_place, first);
  EXPECT_EQ(in_place.file_id, first.file_id);
  write_file(tmp / "status.ini_", bytes);
  fs::rename(tmp / "status.ini_", tmp / "status.ini");
  EXPECT_NE(krolib::file_stamp(fn).file_id, in_place.file_id);
  EXPECT_FALSE(krolib::file_stamp("NUL").present);
}

class StaleStatusWin : public ::testing::TestWithParam<stale_status::Case> {
 protected:
  TempDir dir;
};

// The start waits for the new instance's report, and the next program starts only after it; a 2
// that never changes is taken at the StartTimeout with the WARNING.
TEST_P(StaleStatusWin, TwoFromBeforeTheSpawnIsNotTheNewInstancesReport) {
  stale_status::run(
      GetParam(), dir.path(),
      [&](const std::string& key, const std::string& options, int start_timeout, int stop_timeout) {
        return define_refprog(dir.path(), key, options, start_timeout, stop_timeout);
      },
      davirezar::ProgramSettings{std::chrono::milliseconds(10)});
}

INSTANTIATE_TEST_SUITE_P(Table, StaleStatusWin, ::testing::ValuesIn(stale_status::cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProgramWin, TerminatedProgramLeavesNoQuitFileAndItsNextStartAndStopTakeNoStopTimeout) {
  const auto deaf = define_refprog(dir.path(), "mixer.ini", "--ignore-quitfile", 10, 1);
  davirezar::Program first(deaf.def_fn, quick_polls);
  ASSERT_TRUE(first.start());
  EXPECT_TRUE(first.stop());
  ASSERT_TRUE(log.contains("INFO: " + deaf.def_fn + ": trying to terminate"));
  const fs::path quit = deaf.status.parent_path() / "quit";
  EXPECT_FALSE(fs::exists(quit));
  const std::string removed = "INFO: " + deaf.def_fn + ": removing the quit file it left, ";
  const auto records = log.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.starts_with(removed); }), 1);

  // The same program, now answering, started again; its terminated instance left status 2 behind.
  const auto mixer = define_refprog(dir.path(), "mixer.ini", "", 10, 5);
  LogCapture again;
  davirezar::Program second(mixer.def_fn, quick_polls);
  ASSERT_TRUE(second.start());
  EXPECT_TRUE(second.is_running()) << "it found a quit file and quit at once";
  EXPECT_TRUE(second.stop());
  EXPECT_TRUE(again.contains("INFO: quit file is gone, good!"));
  EXPECT_TRUE(again.contains("INFO: found correct status (4)"));
  for (const auto& r : again.records()) {
    EXPECT_NE(r.rfind("WARNING: ", 0), 0u) << r;
    EXPECT_NE(r.rfind("ERROR: ", 0), 0u) << r;
  }
}

// The worker's `start` and `stop` files under Windows' code page: a key that Windows-1250 reads
// ("k\xf9\xf2.ini" is kůň.ini) is served as a key; one whose bytes Windows-1250 leaves undefined
// and that is no UTF-8 either is refused, escaped, and starts or stops nothing.
TEST_F(ProgramWin, SignalFileKeyOfNeitherUtf8NorWindows1250IsRefusedWithItsBytesEscaped) {
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  davirezar::_quit_it.store(false);
  davirezar::WorkerThread worker(davirezar::load_programs(dir.str(), {}, quick_polls), {}, dir.str(),
                                 davirezar::WorkerSettings{std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
  worker.start();
  const auto served = [&](const char* fn, const std::string& line) {
    write_file(dir / fn, line + "\r\n");
    return wait_until([&] { return !fs::exists(dir / fn); });
  };
  ASSERT_TRUE(wait_until([&] { return log.contains("INFO: all programs started, entering monitoring loop"); }));
  EXPECT_TRUE(served("start", "x\x81\x98.ini"));
  EXPECT_TRUE(served("stop", "\x83y.ini"));
  EXPECT_TRUE(served("start", "k\xf9\xf2.ini"));
  davirezar::quit_callback();
  worker.join();
  fs::current_path(old);
  EXPECT_TRUE(log.contains("WARNING: start file refused: its key x\\x81\\x98.ini is not UTF-8 or cp1250 text"));
  EXPECT_TRUE(log.contains("WARNING: stop file refused: its key \\x83y.ini is not UTF-8 or cp1250 text"));
  EXPECT_EQ(log.text().find("x\x81"), std::string::npos);
  EXPECT_EQ(log.text().find("\x83y"), std::string::npos);
  // Decoded from Windows-1250, it is looked for as kůň.ini, which the log holds in its code page.
  EXPECT_NE(log.text().find("INFO: cannot load k\xf9\xf2.ini - file does not exist"), std::string::npos) << log.text();
}

// A `stop` file whose writer still holds it open (no FILE_SHARE_DELETE, as a program that writes
// its request and closes it late) cannot be removed once served: the worker goes on, removes it
// once the writer has let go, and serves it once.
TEST_F(ProgramWin, SignalFileItsWriterStillHoldsIsServedOnceAndRemovedOnceLetGo) {
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  davirezar::_quit_it.store(false);
  davirezar::WorkerThread worker(davirezar::load_programs(dir.str(), {}, quick_polls), {}, dir.str(),
                                 davirezar::WorkerSettings{std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  worker.start();
  ASSERT_TRUE(wait_until([&] { return log.contains("INFO: all programs started, entering monitoring loop"); }));
  const HANDLE held = CreateFileW((dir / "stop").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const char line[] = "mixer.ini\r\n";
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(held, line, sizeof line - 1, &written, nullptr));
  ASSERT_TRUE(wait_until([&] { return log.contains("INFO: cannot stop mixer.ini - not running"); }));
  ASSERT_TRUE(wait_until([&] { return log.text().find(", removing it at a later pass") != std::string::npos; }))
      << log.text();
  EXPECT_TRUE(fs::exists(dir / "stop"));
  EXPECT_TRUE(worker.is_alive());
  CloseHandle(held);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / "stop"); }));
  EXPECT_TRUE(worker.is_alive());
  davirezar::quit_callback();
  worker.join();
  fs::current_path(old);
  const auto records = log.records();
  EXPECT_EQ(std::count(records.begin(), records.end(), "INFO: found stop file"), 1) << log.text();
  EXPECT_EQ(std::count(records.begin(), records.end(), "INFO: cannot stop mixer.ini - not running"), 1);
  EXPECT_FALSE(log.contains("unhandled exception")) << log.text();
}

}  // namespace
