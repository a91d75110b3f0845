#include "krolib/process.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "krolib/error.h"
#include "support/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kro_testing::read_file;
using kro_testing::split_lines;
using kro_testing::TempDir;
using kro_testing::wait_until;
using kro_testing::write_file;
using namespace std::chrono_literals;

const std::string refprog = KRO_REFPROG_BIN;

#ifdef _WIN32
constexpr int terminated_code = 1;
#else
constexpr int terminated_code = -SIGTERM;
#endif

TEST(Process, ChildRunsInTheGivenDirectory) {
  TempDir dir;
  EXPECT_EQ(krolib::run_to_end({refprog, "--status", "st", "--exit-after", "0"}, dir.str()), 0);
  EXPECT_EQ(read_file(dir / "st"), "[General]\nStatus=2\n");
}

TEST(Process, RunToEndReturnsTheExitCode) {
  TempDir dir;
  for (const int code : {0, 3, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(krolib::run_to_end({refprog, "--exit-after", "0", "--exit-code", std::to_string(code)},
                                 dir.str()),
              code);
  }
}

TEST(Process, MissingExecutableFailsInTheParentWithTheOsError) {
  TempDir dir;
  try {
    krolib::Process::spawn({"kro-no-such-program", "-a"}, dir.str());
    FAIL() << "spawn succeeded";
  } catch (const krolib::OsError& e) {
    EXPECT_NE(e.os_error(), 0);
    EXPECT_NE(std::string(e.what()).find("kro-no-such-program"), std::string::npos) << e.what();
  }
  EXPECT_THROW(krolib::run_to_end({(dir / "missing.exe").string()}, dir.str()), krolib::OsError);
}

// The refusal that loader-check reports is the one the start meets: each row is told beforehand
// and refused by the spawn itself (E2BIG), or neither. A stack limit of 1 MiB makes ARG_MAX a
// quarter of it, so that the total is reached with arguments the per-argument limit allows.
TEST(Process, CommandLineTheSystemRefusesIsToldBeforehandAndRefusedBySpawnAlike) {
  TempDir dir;
  const std::size_t one_max = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &old), 0);
  rlimit small = old;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &small), 0);
  // Put back however the test ends: the rest of the binary runs with the old limit.
  const struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_STACK, &limit); }
  } restore{old};
  const std::size_t arg_max = static_cast<std::size_t>(::sysconf(_SC_ARG_MAX));
  std::ptrdiff_t environment = 0;  // its strings with their NULs and pointers
  for (char** e = environ; *e != nullptr; ++e) environment += static_cast<std::ptrdiff_t>(std::strlen(*e) + 1 + sizeof(char*));
  // The total `beyond` ARG_MAX: "/bin/sh" twice (execve copies the path too), "-c", "exit 0" and
  // their pointers, 50 bytes, then arguments of at most one_max bytes, each costing its NUL and
  // pointer besides.
  const auto filling = [&](std::ptrdiff_t beyond) {
    std::vector<std::string> argv{"/bin/sh", "-c", "exit 0"};
    std::ptrdiff_t left = static_cast<std::ptrdiff_t>(arg_max) - environment - 50 + beyond;
    while (left > 0) {
      const std::ptrdiff_t size = std::clamp<std::ptrdiff_t>(left - 9, 0, static_cast<std::ptrdiff_t>(one_max) - 1);
      argv.emplace_back(static_cast<std::size_t>(size), 'a');
      left -= size + 9;
    }
    return argv;
  };
  const struct {
    const char* name;
    std::vector<std::string> argv;
    const char* refusal;  // nullptr: taken
  } rows[] = {
      {"an argument of 1,000,000 bytes", {"/bin/sh", "-c", "exit 0", std::string(1000000, 'a')},
       "argument 4 is 1000001 bytes with its NUL, more than the"},
      {"an argument at the limit of one", {"/bin/sh", "-c", "exit 0", std::string(one_max - 1, 'a')}, nullptr},
      {"an argument one byte past it", {"/bin/sh", "-c", "exit 0", std::string(one_max, 'a')}, "argument 4 is"},
      {"arguments and environment 8 KiB short of ARG_MAX", filling(-8192), nullptr},
      {"arguments and environment 8 KiB past ARG_MAX", filling(8192), "with the environment's"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto refusal = krolib::command_line_refusal(row.argv);
    int spawn_error = 0;
    try {
      EXPECT_EQ(krolib::run_to_end(row.argv, dir.str()), 0);
    } catch (const krolib::OsError& e) {
      spawn_error = e.os_error();
    }
    if (row.refusal == nullptr) {
      EXPECT_FALSE(refusal) << *refusal;
      EXPECT_EQ(spawn_error, 0);
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_NE(refusal->find(row.refusal), std::string::npos) << *refusal;
      EXPECT_EQ(spawn_error, E2BIG);
    }
  }
}

TEST(Process, MissingDirectoryFailsInTheParentAndSaysSo) {
  TempDir dir;
  const std::string missing = (dir / "no" / "such").string();
  try {
    krolib::Process::spawn({refprog}, missing);
    FAIL() << "spawn succeeded";
  } catch (const krolib::OsError& e) {
    EXPECT_NE(e.os_error(), 0);
    const std::string what = e.what();
    EXPECT_NE(what.find(missing), std::string::npos) << what;
    EXPECT_NE(what.find("does not exist"), std::string::npos) << what;
  }
}

// A NUL byte would cut the text short for the system, so that the child got another argument,
// program or folder: each row is refused before anything runs, and told beforehand where the
// command line is at fault.
TEST(Process, ArgumentsTheSystemWouldCutShortAreAValueErrorAndRunNothing) {
  using namespace std::string_literals;
  TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::string directory;
    const char* refusal;  // command_line_refusal's; nullptr: none
  } rows[] = {
      {"no arguments", {}, dir.str(), nullptr},
      {"a NUL in an argument", {"/bin/sh", "-c", "touch ran\0.not"s}, dir.str(), "argument 3 holds a NUL byte"},
      {"a NUL in the program", {"/bin/sh\0.not"s, "-c", "touch ran"}, dir.str(), "argument 1 holds a NUL byte"},
      {"a NUL in the directory", {"/bin/sh", "-c", "touch ran"}, dir.str() + "\0/not"s, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(krolib::Process::spawn(row.argv, row.directory), krolib::ValueError);
    const auto refusal = krolib::command_line_refusal(row.argv);
    if (row.refusal == nullptr) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_NE(refusal->find(row.refusal), std::string::npos) << *refusal;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(Process, PollFromTwoThreadsWhileAThirdWaitsSeesOneExitCode) {
  TempDir dir;
  auto proc = krolib::Process::spawn({refprog, "--quitfile", "go", "--exit-code", "7", "--poll", "0.01"},
                                     dir.str());
  EXPECT_FALSE(proc->returncode().has_value());

  std::atomic<int> waited{-100};
  std::atomic<int> polls{0};
  std::thread waiter([&] { waited = proc->wait(); });
  std::vector<std::thread> pollers;
  for (int i = 0; i < 2; ++i) {
    pollers.emplace_back([&] {
      while (!proc->poll()) ++polls;
    });
  }
  // Polls keep returning while the waiter blocks: none of them waits for the child.
  EXPECT_TRUE(wait_until([&] { return polls.load() >= 200; }));
  write_file(dir / "go", "");

  waiter.join();
  for (auto& t : pollers) t.join();
  EXPECT_EQ(waited.load(), 7);
  EXPECT_EQ(proc->returncode(), 7);
  EXPECT_EQ(proc->wait(), 7);
}

TEST(Process, TerminateEndsTheChild) {
  TempDir dir;
  auto proc = krolib::Process::spawn({refprog}, dir.str());
  EXPECT_FALSE(proc->poll());
  proc->terminate();
  EXPECT_EQ(proc->wait(), terminated_code);
  EXPECT_TRUE(proc->poll());
}

TEST(Process, AttachTakesOnlyTheVeryProcessItsPidAndStartTimeName) {
  TempDir dir;
  auto child = krolib::Process::spawn({refprog}, dir.str());
  const auto start_time = krolib::process_start_time(child->pid());
  ASSERT_TRUE(start_time);
  EXPECT_EQ(*start_time, child->start_time());
  // Another start time: the pid names another process, which is not taken.
  EXPECT_EQ(krolib::Process::attach(child->pid(), *start_time + 1), nullptr);
  EXPECT_EQ(krolib::Process::attach(0, *start_time), nullptr);

  const auto attached = krolib::Process::attach(child->pid(), *start_time);
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->pid(), child->pid());
  EXPECT_FALSE(attached->poll());
  attached->terminate();
  EXPECT_TRUE(wait_until([&] { return attached->poll(); }));
  EXPECT_EQ(child->wait(), terminated_code);
  // Not a child of its holder: its exit code is not known.
  EXPECT_EQ(attached->returncode(), 0);
  EXPECT_NO_THROW(attached->kill());
  EXPECT_EQ(krolib::process_start_time(child->pid()), std::nullopt);
  EXPECT_EQ(krolib::Process::attach(child->pid(), *start_time), nullptr);
}

TEST(Process, SignalsAfterTheChildHasEndedChangeNothing) {
  TempDir dir;
  auto proc = krolib::Process::spawn({refprog, "--exit-after", "0", "--exit-code", "4"}, dir.str());
  EXPECT_EQ(proc->wait(), 4);
  EXPECT_NO_THROW(proc->terminate());
  EXPECT_NO_THROW(proc->kill());
  EXPECT_EQ(proc->returncode(), 4);
}

#ifndef _WIN32

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
  TempDir dir;
  const std::vector<std::string> args = {"a b", "$HOME", "*", "\"q\"", "", "x;y"};
  std::vector<std::string> argv = {"/bin/sh", "-c", "printf '%s\\n' \"$@\" > args", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(krolib::run_to_end(argv, dir.str()), 0);
  EXPECT_EQ(split_lines(read_file(dir / "args")), args);
}

TEST(Process, ExecutableIsFoundOnThePath) {
  TempDir dir;
  EXPECT_EQ(krolib::run_to_end({"sh", "-c", "exit 5"}, dir.str()), 5);
}

// What the system runs for a file started as a program: the "#!" line's program, or the one env
// finds; nothing for a file that is no such script.
TEST(Process, ScriptInterpreterIsTheProgramOfTheFirstLineAsTheSystemRunsIt) {
  TempDir dir;
  const auto sh = krolib::find_program("sh", dir.str());
  ASSERT_TRUE(sh);
  const struct {
    const char* name;
    std::string head;
    std::optional<std::string> interpreter;
  } rows[] = {
      {"a program and its argument", "#!/bin/sh -e\necho\n", "/bin/sh"},
      {"blanks and tabs around it", "#! \t/bin/bash\tx\n", "/bin/bash"},
      {"env and a name", "#!/usr/bin/env sh\n", *sh},
      {"env with an option runs as env", "#!/usr/bin/env -S sh -e\n", "/usr/bin/env"},
      {"an empty line", "#!\n/bin/sh\n", std::nullopt},
      {"no script", "\x7f" "ELF", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "prog", row.head);
    EXPECT_EQ(krolib::script_interpreter((dir / "prog").string(), dir.str()), row.interpreter);
  }
  EXPECT_EQ(krolib::script_interpreter((dir / "missing").string(), dir.str()), std::nullopt);
}

TEST(Process, ArgumentsOfARunningProcessAreTheOnesItWasStartedWith) {
  TempDir dir;
  const std::vector<std::string> argv{"/bin/sh", "-c", "while :; do sleep 0.02; done", "", "ř ž"};
  auto proc = krolib::Process::spawn(argv, dir.str());
  EXPECT_EQ(krolib::process_arguments(proc->pid()), argv);
  proc->kill();
  proc->wait();
  EXPECT_EQ(krolib::process_arguments(proc->pid()), std::nullopt);
}

TEST(Process, ChildEndedBySignalReportsMinusTheSignal) {
  TempDir dir;
  EXPECT_EQ(krolib::run_to_end({"/bin/sh", "-c", "kill -KILL $$"}, dir.str()), -SIGKILL);
}

TEST(Process, KillEndsAChildThatIgnoresTerminate) {
  TempDir dir;
  auto proc = krolib::Process::spawn({refprog, "--ignore-sigterm", "--status", "st"}, dir.str());
  // The status file is written after SIGTERM is ignored.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "st"); }));
  proc->terminate();
  EXPECT_FALSE(wait_until([&] { return proc->poll(); }, 300ms));
  proc->kill();
  EXPECT_EQ(proc->wait(), -SIGKILL);
}

TEST(Process, ChildStartsWithStandardSignalDispositions) {
  // The spawning thread's blocked SIGTERM must not be handed down.
  TempDir dir;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto proc = krolib::Process::spawn({refprog}, dir.str());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  proc->terminate();
  EXPECT_TRUE(wait_until([&] { return proc->poll(); }));
  EXPECT_EQ(proc->returncode(), -SIGTERM);
  proc->kill();
}

std::string proc_state(long pid) {
  std::error_code ec;
  const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  if (!fs::exists(stat, ec)) return "";
  const std::string text = read_file(stat);
  const auto close = text.rfind(')');
  return close == std::string::npos ? "" : text.substr(close + 2, 1);
}

TEST(Process, DroppedRunningChildIsReapedAtTheNextSpawn) {
  if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc";
  TempDir dir;
  auto proc = krolib::Process::spawn({refprog, "--quitfile", "go", "--poll", "0.01"}, dir.str());
  const long pid = proc->pid();
  proc.reset();
  write_file(dir / "go", "");
  ASSERT_TRUE(wait_until([&] { return proc_state(pid) == "Z"; })) << proc_state(pid);

  EXPECT_EQ(krolib::run_to_end({refprog, "--exit-after", "0"}, dir.str()), 0);
  EXPECT_EQ(proc_state(pid), "");
}

#endif

}  // namespace
