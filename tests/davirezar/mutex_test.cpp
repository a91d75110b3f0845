// The single-instance guard on POSIX: an advisory lock on "{root}/loader/{name}.lock". Each test
// uses names of its own, so that it never meets a supervisor of the test build.
#include "davirezar/mutex.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "krolib/root.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using davirezar::Mutex;
using kro_testing::AsyncRun;
using kro_testing::LogCapture;
using kro_testing::TempDir;

class MutexTest : public ::testing::Test {
 protected:
  ~MutexTest() override {
    std::error_code ec;
    fs::remove(lock_file(), ec);
  }
  fs::path lock_file() const { return fs::path(krolib::kro_path("loader/" + name + ".lock")); }

  const std::string name = fmt::format("kro-test-guard-{}-{}", ::getpid(),
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  LogCapture log;
};

// A guard taken in a child process of the test, held until the test lets it end.
class GuardInChild {
 public:
  explicit GuardInChild(const std::string& name) {
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    _pid = ::fork();
    if (_pid == 0) {
      ::close(report[0]);
      ::close(release[1]);
      const Mutex guard(name);
      const char ok = guard.is_ok() ? '1' : '0';
      (void)!::write(report[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    _release = release[1];
    char ok = 0;
    _is_ok = ::read(report[0], &ok, 1) == 1 && ok == '1';
    ::close(report[0]);
  }
  ~GuardInChild() { end(SIGKILL); }
  GuardInChild(const GuardInChild&) = delete;
  GuardInChild& operator=(const GuardInChild&) = delete;

  bool is_ok() const { return _is_ok; }
  // 0: the child ends by itself; else it is killed with `signal`, as a crash would end it.
  void end(int signal) {
    if (_pid <= 0) return;
    if (signal != 0) ::kill(_pid, signal);
    ::close(_release);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
  int _release = -1;
  bool _is_ok = false;
};

TEST_F(MutexTest, SecondGuardInOneProcessIsRefusedUntilTheFirstIsGone) {
  {
    const Mutex first(name);
    EXPECT_TRUE(first.is_ok());
    EXPECT_TRUE(first.handle_valid());
    EXPECT_TRUE(fs::is_regular_file(lock_file()));
    {
      const Mutex second(name);
      EXPECT_FALSE(second.is_ok());
      EXPECT_FALSE(second.is_ok()) << "the answer must not change when asked again";
      EXPECT_EQ(second.last_error(), static_cast<std::uint32_t>(EWOULDBLOCK));
      EXPECT_FALSE(second.handle_valid());
    }
    const Mutex third(name);
    EXPECT_FALSE(third.is_ok()) << "the refused guard's end must not free the name";
  }
  const Mutex after(name);
  EXPECT_TRUE(after.is_ok());
  // A refusal is the caller's to report; only a guard that cannot work at all warns.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(MutexTest, GuardHeldByAnotherProcessIsRefusedAndFreedHoweverThatProcessEnds) {
  const struct {
    const char* name;
    int signal;
  } rows[] = {{"ends by itself", 0}, {"is killed", SIGKILL}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GuardInChild holder(name);
    ASSERT_TRUE(holder.is_ok());
    EXPECT_FALSE(Mutex(name).is_ok());
    holder.end(row.signal);
    EXPECT_TRUE(Mutex(name).is_ok());
  }
}

TEST_F(MutexTest, ChildStartedWhileTheGuardIsHeldDoesNotKeepIt) {
  std::unique_ptr<AsyncRun> child;
  {
    const Mutex guard(name);
    ASSERT_TRUE(guard.is_ok());
    // Spawned without closing any descriptor: only the lock file's close-on-exec keeps the lock
    // out of the child, which would otherwise hold it after the supervisor's end.
    TempDir cwd;
    child = std::make_unique<AsyncRun>(std::vector<std::string>{KRO_REFPROG_BIN}, cwd.path());
    ASSERT_TRUE(child->running());
  }
  EXPECT_TRUE(Mutex(name).is_ok());
  EXPECT_TRUE(child->running());
}

TEST_F(MutexTest, LockFileThatCannotBeMadeIsWarnedAboutAndGuardsNothing) {
  // Never followed: a link there could point the lock anywhere.
  fs::create_directories(lock_file().parent_path());
  fs::create_symlink("/nonexistent/kro-lock", lock_file());
  const Mutex guard(name);
  EXPECT_TRUE(guard.is_ok());
  EXPECT_FALSE(guard.handle_valid());
  EXPECT_EQ(log.records(), std::vector<std::string>{fmt::format(
                               "WARNING: cannot lock {} (Too many levels of symbolic links), running "
                               "without single-instance guard",
                               lock_file().string())});
}

}  // namespace
