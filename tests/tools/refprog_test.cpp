// The reference managed program keeps the conventions the supervisor relies on, and misbehaves
// exactly as its options say.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "krolib/process.h"
#include "support/testing.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;
using kro_testing::read_file;
using kro_testing::run_command;
using kro_testing::TempDir;
using kro_testing::wait_until;
using kro_testing::write_file;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string refprog = KRO_REFPROG_BIN;
const std::string running = "[General]\nStatus=2\n";
const std::string stopped = "[General]\nStatus=4\n";
// How long a test watches for something that must not happen.
constexpr auto quiet_window = 300ms;

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? read_file(p) : "";
}

bool file_reads(const fs::path& p, const std::string& content) {
  return wait_until([&] { return read_or_empty(p) == content; });
}

// The supervisor's way: an empty "q_" renamed onto the quit-file path.
void request_quit(const fs::path& dir, const std::string& name = "quit") {
  write_file(dir / "q_", "");
  fs::rename(dir / "q_", dir / name);
}

std::shared_ptr<krolib::Process> start(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), refprog);
  return krolib::Process::spawn(args, dir.str());
}

// Ends a child that a failed expectation left behind.
struct KillOnExit {
  std::shared_ptr<krolib::Process> proc;
  ~KillOnExit() {
    if (proc && !proc->poll()) {
      proc->kill();
      proc->wait();
    }
  }
};

TEST(Refprog, ReportsRunningAndAnswersItsQuitFileWithStopped) {
  TempDir dir;
  auto proc = start(dir, {"--status", "st", "--quitfile", "quit", "--poll", "0.02"});
  KillOnExit guard{proc};
  EXPECT_TRUE(file_reads(dir / "st", running));
  EXPECT_FALSE(proc->poll());

  request_quit(dir.path());
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / "quit"); }));
  EXPECT_TRUE(file_reads(dir / "st", stopped));
  EXPECT_EQ(proc->wait(), 0);
  EXPECT_FALSE(fs::exists(dir / "st_"));  // the temporary name never stays behind
}

TEST(Refprog, SlowStartReportsOnlyAfterItsDelay) {
  TempDir dir;
  const auto started = Clock::now();
  auto proc = start(dir, {"--status", "st", "--start-delay", "0.3", "--exit-after", "5"});
  KillOnExit guard{proc};
  EXPECT_TRUE(file_reads(dir / "st", running));
  EXPECT_GE(Clock::now() - started, 300ms);
  proc->kill();
}

TEST(Refprog, NeverReportingProgramStillAnswersItsQuitFile) {
  TempDir dir;
  auto proc = start(dir, {"--status", "st", "--quitfile", "quit", "--never-report", "--poll", "0.02"});
  KillOnExit guard{proc};
  request_quit(dir.path());
  EXPECT_EQ(proc->wait(), 0);
  EXPECT_FALSE(fs::exists(dir / "quit"));
  EXPECT_FALSE(fs::exists(dir / "st"));
}

TEST(Refprog, ExitAfterEndsLikeACrashLeavingStatusRunning) {
  TempDir dir;
  auto proc = start(dir, {"--status", "st", "--exit-after", "0.1", "--exit-code", "3"});
  KillOnExit guard{proc};
  EXPECT_EQ(proc->wait(), 3);
  EXPECT_EQ(read_or_empty(dir / "st"), running);
}

TEST(Refprog, IgnoringTheQuitFileLeavesItInPlace) {
  TempDir dir;
  auto proc = start(dir, {"--status", "st", "--quitfile", "quit", "--ignore-quitfile", "--poll", "0.02"});
  KillOnExit guard{proc};
  ASSERT_TRUE(file_reads(dir / "st", running));
  request_quit(dir.path());
  EXPECT_FALSE(wait_until([&] { return !fs::exists(dir / "quit") || proc->poll(); }, quiet_window));
  EXPECT_EQ(read_or_empty(dir / "st"), running);
}

TEST(Refprog, ExitMessageIsLeftInUtf8BeforeStatusStopped) {
  TempDir dir;
  fs::create_directory(dir / "prog");
  // "Program míchání skončil" in UTF-8, spelled out so that no compiler re-encodes it.
  const std::string message =
      "Program m\xC3\xAD" "ch\xC3\xA1" "n\xC3\xAD skon\xC4\x8D" "il\nsecond line";
  auto proc = krolib::Process::spawn(
      {refprog, "--status", "st", "--quitfile", "quit", "--poll", "0.02", "--exit-message", message,
       "--exit-message-file", (dir / "exit_message").string()},
      (dir / "prog").string());
  KillOnExit guard{proc};
  ASSERT_TRUE(file_reads(dir / "prog" / "st", running));
  request_quit(dir / "prog");
  EXPECT_EQ(proc->wait(), 0);
  EXPECT_EQ(read_file(dir / "exit_message"), message);
  EXPECT_EQ(read_file(dir / "prog" / "st"), stopped);
}

TEST(Refprog, WrongCommandLineExitsWithTwoAndTheUsage) {
  TempDir dir;
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"unknown option", {"--frobnicate"}},
      {"missing value", {"--status"}},
      {"not a number", {"--poll", "soon"}},
      {"negative seconds", {"--exit-after", "-1"}},
      {"zero poll", {"--poll", "0"}},
      {"not a whole number", {"--exit-code", "1.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{refprog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = run_command(argv, dir.path(), 10s);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: refprog"), std::string::npos) << r.err;
  }
  const auto help = run_command({refprog, "--help"}, dir.path(), 10s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--ignore-sigterm"), std::string::npos);
}

#ifndef _WIN32

TEST(Refprog, IgnoringSigtermLeavesOnlyTheKill) {
  TempDir dir;
  auto proc = start(dir, {"--status", "st", "--ignore-sigterm"});
  KillOnExit guard{proc};
  ASSERT_TRUE(file_reads(dir / "st", running));
  proc->terminate();
  EXPECT_FALSE(wait_until([&] { return proc->poll(); }, quiet_window));
  proc->kill();
  EXPECT_EQ(proc->wait(), -SIGKILL);
}

TEST(Refprog, WithoutIgnoringSigtermTheTerminateEndsIt) {
  TempDir dir;
  auto proc = start(dir, {"--status", "st"});
  KillOnExit guard{proc};
  ASSERT_TRUE(file_reads(dir / "st", running));
  proc->terminate();
  EXPECT_EQ(proc->wait(), -SIGTERM);
}

bool process_gone(long pid) {
  // Gone, or a zombie waiting for the init process: either way it has ended.
  const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  std::error_code ec;
  if (!fs::exists(stat, ec)) return ::kill(static_cast<pid_t>(pid), 0) != 0;
  const std::string text = read_or_empty(stat);
  const auto close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 2, 1, "Z") == 0;
}

TEST(Refprog, ForkingStartLeavesACopyThatKeepsTheConventions) {
  TempDir dir;
  auto proc = start(dir, {"--fork", "--status", "st", "--quitfile", "quit", "--pid-file", "pid",
                          "--poll", "0.02"});
  EXPECT_EQ(proc->wait(), 0);  // the started process leaves at once

  ASSERT_TRUE(wait_until([&] { return !read_or_empty(dir / "pid").empty(); }));
  const long copy_pid = std::stol(read_file(dir / "pid"));
  struct KillCopy {
    long pid;
    ~KillCopy() {
      if (!process_gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } copy_guard{copy_pid};
  EXPECT_NE(copy_pid, proc->pid());
  EXPECT_TRUE(file_reads(dir / "st", running));
  EXPECT_FALSE(process_gone(copy_pid));

  request_quit(dir.path());
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / "quit"); }));
  EXPECT_TRUE(file_reads(dir / "st", stopped));
  EXPECT_TRUE(wait_until([&] { return process_gone(copy_pid); }));
}

#endif

}  // namespace
