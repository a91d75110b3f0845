// The single-instance guard under Wine: one wineserver is one Windows session, so the named
// mutex of one process is seen by the next.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "davirezar/mutex.h"
#include "krolib/process.h"
#include "support.h"

namespace {

using namespace kro_wintest;

class GuardProcess {
 public:
  GuardProcess(const TempDir& dir, const std::string& name)
      : _report(dir / (name + ".report")),
        _release(dir / (name + ".release")),
        _proc(krolib::Process::spawn(
            {utf8(sibling_program("guard_holder")), utf8(_report), utf8(_release)}, dir.str())) {}
  ~GuardProcess() {
    if (!_proc->poll()) _proc->kill();
  }

  // is_ok() of the child's guard, once it has reported.
  bool is_ok() const {
    EXPECT_TRUE(wait_until([&] { return fs::exists(_report); })) << "no report from the guard";
    return read_file(_report) == "1";
  }
  void release() const { write_file(_release, ""); }
  bool ended_within(std::chrono::milliseconds timeout) const {
    return wait_until([&] { return _proc->poll(); }, timeout);
  }
  bool running() const { return !_proc->poll(); }
  std::optional<int> returncode() const { return _proc->returncode(); }

 private:
  fs::path _report;
  fs::path _release;
  std::shared_ptr<krolib::Process> _proc;
};

TEST(Mutex, SecondGuardInOneProcessSeesTheNameTakenUntilBothAreGone) {
  const std::string name = "kro_wintest_guard_in_process";
  {
    davirezar::Mutex first(name);
    EXPECT_TRUE(first.is_ok());
    EXPECT_TRUE(first.handle_valid());
    {
      davirezar::Mutex second(name);
      EXPECT_FALSE(second.is_ok());
      EXPECT_FALSE(second.is_ok()) << "the answer must not change when asked again";
      EXPECT_EQ(second.last_error(), 183u);  // ERROR_ALREADY_EXISTS
      EXPECT_TRUE(second.handle_valid()) << "the existing object's handle is held and closed";
    }
    davirezar::Mutex third(name);
    EXPECT_FALSE(third.is_ok()) << "closing the second handle must not free the name";
  }
  davirezar::Mutex after(name);
  EXPECT_TRUE(after.is_ok());
}

TEST(Mutex, NameOfAnotherKindOfObjectGivesNoHandleAndIsNotReportedAsTaken) {
  const wchar_t* name = L"kro_wintest_guard_event";
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name);
  ASSERT_NE(event, nullptr);
  {
    davirezar::Mutex guard("kro_wintest_guard_event");
    EXPECT_FALSE(guard.handle_valid());
    EXPECT_EQ(guard.last_error(), 6u);  // ERROR_INVALID_HANDLE
    EXPECT_TRUE(guard.is_ok());
  }  // and nothing is closed that was never opened
  CloseHandle(event);
}

TEST(Mutex, SecondInstanceIsRefusedWhileTheFirstRunsAndANewOneIsAcceptedAfterIt) {
  TempDir dir;
  GuardProcess first(dir, "first");
  ASSERT_TRUE(first.is_ok());

  GuardProcess second(dir, "second");
  EXPECT_FALSE(second.is_ok());
  EXPECT_TRUE(second.ended_within(10s)) << "a refused instance ends at once";
  EXPECT_EQ(second.returncode(), 1);

  // The refused instance closed its handle to the first one's object; the guard still holds.
  EXPECT_TRUE(first.running());
  GuardProcess third(dir, "third");
  EXPECT_FALSE(third.is_ok());
  EXPECT_TRUE(third.ended_within(10s));

  first.release();
  ASSERT_TRUE(first.ended_within(10s));
  EXPECT_EQ(first.returncode(), 0);

  GuardProcess after(dir, "after");
  EXPECT_TRUE(after.is_ok());
  after.release();
  EXPECT_TRUE(after.ended_within(10s));
}

}  // namespace
