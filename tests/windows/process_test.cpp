// Child processes on Windows: the argument vector survives the trip through one command line and
// the child's C run-time split, the working directory is used, creation failures come back as
// OsError, and terminate and kill end a child that ignores everything.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "krolib/error.h"
#include "krolib/process.h"
#include "krolib/shlex.h"
#include "support.h"

namespace {

using namespace kro_wintest;

std::vector<std::string> read_args(const fs::path& file) {
  std::vector<std::string> args;
  const std::string text = read_file(file);
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

std::string argv0() { return utf8(sibling_program("argv_dump")); }

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
};

const ArgsCase args_cases[] = {
    {"plain", {"-a", "b"}},
    {"blanks and tabs", {"two words", "tab\there", " lead", "trail ", "  "}},
    {"empty arguments", {"", "x", "", ""}},
    {"quotes", {"say \"hi\"", "\"", "\"\"", "a\"b\"c"}},
    {"backslashes", {"C:\\kro7\\mixer.exe", "trail\\", "two\\\\", "dir with blank\\", "\\\"", "\\"}},
    {"non-ASCII letters", {"Příliš žluťoučký kůň", "ČŘŽ", "日本"}},
    {"characters cmd.exe would treat", {"a&b", "x|y", "<in>", "%PATH%", "^", "50%"}},
};

TEST(ProcessWin, ArgumentsArriveInTheChildExactly) {
  for (const auto& c : args_cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> argv{argv0()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(krolib::run_to_end(argv, dir.str()), 0);
    ASSERT_TRUE(fs::exists(dir / "args.txt"));
    EXPECT_EQ(read_args(dir / "args.txt"), c.args);
  }
}

TEST(ProcessWin, ProgramPathWithBlanksAndNonAsciiLettersStarts) {
  TempDir dir;
  const fs::path copy = dir / widen("míchání program") / "argv_dump.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(sibling_program("argv_dump"), copy);
  EXPECT_EQ(krolib::run_to_end({utf8(copy), "x y"}, dir.str()), 0);
  EXPECT_EQ(read_args(dir / "args.txt"), std::vector<std::string>{"x y"});
}

TEST(ProcessWin, ChildRunsInTheGivenDirectoryWrittenWithEitherSlash) {
  TempDir dir;
  fs::create_directories(dir / "work");
  std::string forward = utf8(dir / "work");
  for (auto& ch : forward)
    if (ch == '\\') ch = '/';
  for (const auto& directory : {utf8(dir / "work"), forward}) {
    SCOPED_TRACE(directory);
    fs::remove(dir / "work" / "args.txt");
    EXPECT_EQ(krolib::run_to_end({argv0(), "here"}, directory), 0);
    EXPECT_TRUE(fs::exists(dir / "work" / "args.txt"));
    EXPECT_FALSE(fs::exists(dir / "args.txt"));
  }
}

TEST(ProcessWin, MissingExecutableOrDirectoryFailsInTheParentWithOsError) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string directory;
    int os_error;
  };
  const Case cases[] = {
      {"missing executable", {utf8(dir / "no_such_program.exe")}, dir.str(), ERROR_FILE_NOT_FOUND},
      {"missing executable on the search path", {"kro_no_such_program_anywhere"}, dir.str(),
       ERROR_FILE_NOT_FOUND},
      {"missing directory", {argv0()}, utf8(dir / "missing"), ERROR_DIRECTORY},
      {"empty directory", {argv0()}, "", ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      krolib::Process::spawn(c.argv, c.directory);
      ADD_FAILURE() << "no error";
    } catch (const krolib::OsError& e) {
      EXPECT_EQ(e.os_error(), c.os_error) << e.what();
    }
  }
  EXPECT_THROW(krolib::Process::spawn({}, dir.str()), krolib::ValueError);
}

// The refusal loader-check reports is the start's own, Windows' limit: at 32,767 characters with
// the NUL the child starts, one more and spawn refuses, as CreateProcessW does on Windows.
TEST(ProcessWin, CommandLinePastWindowsLimitIsToldBeforehandAndRefusedBySpawnAlike) {
  TempDir dir;
  const std::size_t fits = 32767 - 1 - (krolib::quote_windows_argv({argv0(), "--exit", "0"}).size() + 1);
  for (const std::size_t size : {fits, fits + 1, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::vector<std::string> argv{argv0(), "--exit", "0", std::string(size, 'a')};
    const auto refusal = krolib::command_line_refusal(argv);
    EXPECT_EQ(refusal.has_value(), size > fits);
    bool started = true;
    try {
      EXPECT_EQ(krolib::run_to_end(argv, dir.str()), 0);
    } catch (const krolib::OsError&) {
      started = false;
    }
    EXPECT_EQ(started, !refusal) << refusal.value_or("");
  }
}

TEST(ProcessWin, RunToEndReturnsTheExitCode) {
  TempDir dir;
  EXPECT_EQ(krolib::run_to_end({argv0(), "--exit", "7"}, dir.str()), 7);
  EXPECT_EQ(krolib::run_to_end({argv0(), "--exit", "0"}, dir.str()), 0);
}

TEST(ProcessWin, TerminateAndKillEndAChildThatIgnoresEverythingWithExitCodeOne) {
  TempDir dir;
  for (const bool use_kill : {false, true}) {
    SCOPED_TRACE(use_kill ? "kill" : "terminate");
    auto proc = krolib::Process::spawn({argv0(), "--sleep"}, dir.str());
    EXPECT_GT(proc->pid(), 0);
    EXPECT_FALSE(proc->poll());
    EXPECT_EQ(proc->returncode(), std::nullopt);
    use_kill ? proc->kill() : proc->terminate();
    EXPECT_TRUE(wait_until([&] { return proc->poll(); }));
    EXPECT_EQ(proc->returncode(), 1);
    // Ending a child that has already ended is no error.
    EXPECT_NO_THROW(proc->terminate());
    EXPECT_NO_THROW(proc->kill());
  }
}

bool pid_runs(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool runs = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return runs;
}

// A child that starts a helper: with kill_tree its job ends both, also once the child has ended by
// itself; without it the helper is left, as ever.
TEST(ProcessWin, KillTreeEndsTheChildsJobAndWithoutItTheHelperIsLeft) {
  for (const bool kill_tree : {true, false}) {
    SCOPED_TRACE(kill_tree ? "kill_tree" : "without kill_tree");
    TempDir dir;
    auto proc = krolib::Process::spawn({argv0(), "--helper"}, dir.str(), krolib::SpawnOptions{.kill_tree = kill_tree});
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "helper.pid"); }));
    const auto helper = static_cast<DWORD>(std::stoul(read_file(dir / "helper.pid")));
    ASSERT_TRUE(pid_runs(helper));
    proc->terminate();
    EXPECT_TRUE(wait_until([&] { return proc->poll(); }));
    EXPECT_EQ(proc->returncode(), 1);
    if (kill_tree) {
      EXPECT_TRUE(wait_until([&] { return !pid_runs(helper); }));
    } else {
      EXPECT_TRUE(pid_runs(helper));
      krolib::Process::attach(helper, *krolib::process_start_time(helper))->kill();
    }
  }
}

// What a console child gets of each window mode.
TEST(ProcessWin, WindowModeReachesTheChildsStartupInfoAndHiddenHasNoConsoleWindow) {
  const struct {
    const char* name;
    krolib::SpawnOptions options;
    std::string show;
  } cases[] = {
      {"normal", {}, "show=-1"},
      {"minimized", {.window = krolib::WindowMode::minimized}, "show=" + std::to_string(SW_SHOWMINNOACTIVE)},
      {"hidden", {.window = krolib::WindowMode::hidden}, "show=" + std::to_string(SW_HIDE)},
      {"no console window", {.no_console_window = true}, "show=-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EQ(krolib::run_to_end({argv0(), "--report", utf8(dir / "report.txt")}, dir.str(), c.options), 0);
    const std::string report = read_file(dir / "report.txt");
    EXPECT_NE(report.find(c.show), std::string::npos) << report;
    // CREATE_NO_WINDOW: a console of its own, with no window. The others share this test's
    // console, which under ctest is none.
    if (c.options.window == krolib::WindowMode::hidden || c.options.no_console_window) {
      EXPECT_NE(report.find("console=1 window=0"), std::string::npos) << report;
    }
    RecordProperty(c.name, report);
  }
}

TEST(ProcessWin, AttachTakesOnlyTheVeryProcessItsPidAndCreationTimeName) {
  TempDir dir;
  auto child = krolib::Process::spawn({argv0(), "--sleep"}, dir.str());
  const auto start_time = krolib::process_start_time(child->pid());
  ASSERT_TRUE(start_time);
  EXPECT_EQ(*start_time, child->start_time());
  EXPECT_EQ(krolib::Process::attach(child->pid(), *start_time + 1), nullptr);
  const auto attached = krolib::Process::attach(child->pid(), *start_time);
  ASSERT_NE(attached, nullptr);
  EXPECT_FALSE(attached->poll());
  attached->terminate();
  EXPECT_TRUE(wait_until([&] { return attached->poll() && child->poll(); }));
  EXPECT_EQ(attached->returncode(), 1);
  EXPECT_EQ(krolib::process_start_time(child->pid()), std::nullopt);
  EXPECT_EQ(krolib::Process::attach(child->pid(), *start_time), nullptr);
}

TEST(ProcessWin, PollFromAnotherThreadIsSafeWhileOneThreadWaits) {
  TempDir dir;
  auto proc = krolib::Process::spawn({argv0(), "--sleep"}, dir.str());
  int waited = -100;
  std::thread waiter([&] { waited = proc->wait(); });
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(proc->poll());
  proc->terminate();
  waiter.join();
  EXPECT_EQ(waited, 1);
  EXPECT_TRUE(proc->poll());
  EXPECT_EQ(proc->wait(), 1);
}

TEST(ProcessWin, ChildInheritsNoHandles) {
  // An inheritable handle of ours (a socket, the log file) must not live on in a child.
  TempDir dir;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE file = CreateFileW((dir / "held.txt").c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  auto proc = krolib::Process::spawn({argv0(), "--sleep"}, dir.str());
  CloseHandle(file);
  // With no share mode, the file can be opened again only once no process holds it.
  HANDLE again = CreateFileW((dir / "held.txt").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the child holds our handle";
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  proc->kill();
  proc->wait();
}

}  // namespace
