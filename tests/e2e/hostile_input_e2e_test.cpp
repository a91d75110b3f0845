// The real loader fed what a hostile installation can give it: status files that are a link to
// /dev/zero or a FIFO, a load-list line holding a NUL. Each run must end by itself within its
// timeouts, with nothing it started left running (checked by the programs' pids).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "davirezar/programs_testing.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using programs_testing::pid_alive;
using programs_testing::read_pid;

// The supervisor's peak resident size stays far below this; the unbounded read of a link to
// /dev/zero grew it by gigabytes within seconds.
constexpr long peak_memory_limit_kb = 200 * 1024;

// VmHWM of a running process in kB, 0 when it cannot be read.
long peak_memory_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class HostileInputE2e : public ::testing::Test {
 protected:
  HostileInputE2e() { fs::create_directories(datadir()); }
  ~HostileInputE2e() override {
    // Whatever a failed test left running.
    for (const pid_t pid : started_pids())
      if (pid_alive(pid)) ::kill(pid, SIGKILL);
  }

  fs::path datadir() const { return dir / "data"; }
  fs::path home(const std::string& key) const { return dir / ("home_" + key); }
  std::string def(const std::string& key) const { return (datadir() / key).string(); }

  // A reference program `key` with its own directory, writing its pid there.
  void write_program(const std::string& key, const std::string& options, int start_timeout = 10,
                     int stop_timeout = 5) {
    fs::create_directories(home(key));
    _pid_files.push_back(home(key) / "pid");
    write_file(datadir() / key,
               refprog_definition(home(key), options + " --pid-file \"" + (home(key) / "pid").string() + "\"",
                                  start_timeout, stop_timeout));
  }
  fs::path status_file(const std::string& key) const { return home(key) / "status.ini"; }

  std::unique_ptr<AsyncRun> start_loader() {
    return std::make_unique<AsyncRun>(std::vector<std::string>{KRO_LOADER_BIN, "-d", datadir().string(), "-s"},
                                      dir.path());
  }

  // Waits for the loader's end, keeping its peak memory.
  const RunResult& wait_sampling_memory(AsyncRun& loader, std::chrono::milliseconds timeout = 30s) {
    wait_until([&] {
      peak_kb = std::max(peak_kb, peak_memory_kb(loader.pid()));
      return !loader.running();
    }, timeout);
    return loader.wait(1s);
  }

  std::vector<pid_t> started_pids() const {
    std::vector<pid_t> pids;
    for (const auto& fn : _pid_files)
      if (const pid_t pid = read_pid(fn); pid > 0) pids.push_back(pid);
    return pids;
  }

  // Every program that wrote its pid has ended (an orphan may take a moment to be reaped).
  void expect_nothing_left_running() const {
    for (const pid_t pid : started_pids()) {
      SCOPED_TRACE(pid);
      EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); }, 5s));
    }
  }

  std::vector<std::string> records() const { return _log.records(); }
  int count(const std::string& record) const { return _log.count(record); }
  std::string log_text() const { return _log.text(); }
  ::testing::AssertionResult wait_logged(const std::string& record) const { return _log.wait_for(record, 30s); }
  void expect_in_order(const std::vector<std::string>& expected) const {
    EXPECT_TRUE(appear_in_order(records(), expected));
  }

  TestRoot root;
  TempDir dir;
  long peak_kb = 0;

 private:
  LogTail _log{root.log()};
  std::vector<fs::path> _pid_files;
};

struct StatusKind {
  const char* name;
  void (*make)(const fs::path& status);
};

void PrintTo(const StatusKind& kind, std::ostream* os) { *os << kind.name; }

class StatusFileKinds : public HostileInputE2e, public ::testing::WithParamInterface<StatusKind> {};

TEST_P(StatusFileKinds, StatusFileThatIsNoRegularFileEndsTheStartWaitAtItsTimeout) {
  write_program("a.ini", "");
  // b.ini never writes its status file, which would replace what lies at the path.
  write_program("b.ini", "--never-report", /*start_timeout=*/1, /*stop_timeout=*/1);
  GetParam().make(status_file("b.ini"));
  write_file(datadir() / "load.list", "a.ini\nb.ini\n");

  auto loader = start_loader();
  const RunResult& r = wait_sampling_memory(*loader);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  expect_in_order({
      "INFO: " + def("b.ini") + ": waiting for correct status",
      "ERROR: timeout reached (1s)",
      "DEBUG: start_states: {\"a.ini\": true, \"b.ini\": false}",
      "INFO: stopping all programs [b.ini a.ini]",
      "INFO: " + def("b.ini") + ": stopped",
      "INFO: " + def("a.ini") + ": stopped",
      "INFO: exit",
  });
  RecordProperty("loader_peak_kb", std::to_string(peak_kb));
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, peak_memory_limit_kb);
  EXPECT_EQ(started_pids().size(), 2u);
  expect_nothing_left_running();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StatusFileKinds,
    ::testing::Values(StatusKind{"LinkToDevZero", [](const fs::path& s) { fs::create_symlink("/dev/zero", s); }},
                      StatusKind{"Fifo", [](const fs::path& s) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(HostileInputE2e, QuitStillStopsEverythingWhileAStartFileProgramWaitsOnAFifo) {
  write_program("a.ini", "");
  write_program("c.ini", "--never-report", /*start_timeout=*/2, /*stop_timeout=*/1);
  ASSERT_EQ(::mkfifo(status_file("c.ini").c_str(), 0600), 0);
  write_file(datadir() / "load.list", "a.ini\n");

  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  write_file(dir / "start", "c.ini\n");
  ASSERT_TRUE(wait_logged("INFO: " + def("c.ini") + ": waiting for correct status"));
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, dir.path()).status, 0);
  const RunResult& r = wait_sampling_memory(*loader);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  expect_in_order({
      "INFO: found start file",
      "INFO: " + def("c.ini") + ": waiting for correct status",
      "ERROR: timeout reached (2s)",
      "INFO: detected quit signal, breaking out of loop",
      "INFO: stopping all programs [a.ini]",
      "INFO: " + def("a.ini") + ": stopped",
      "INFO: " + def("c.ini") + ": stopped",
      "INFO: exit",
  });
  EXPECT_EQ(count("INFO: quit file callback"), 1);
  EXPECT_EQ(started_pids().size(), 2u);
  expect_nothing_left_running();
}

TEST_F(HostileInputE2e, LoadListLineHoldingANulEndsLikeAMissingDefinitionWithNoNulInTheLog) {
  // Read only up to the NUL, the line would name a.ini, which exists.
  write_program("a.ini", "");
  write_file(datadir() / "load.list", std::string("a.ini\0junk\n", 11));

  auto loader = start_loader();
  const RunResult& r = loader->wait(30s);

  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.status, 0);
  const std::string shown = def("a.ini") + "\\0junk";
  expect_in_order({
      "INFO: reading load list",
      "INFO: loading programs",
      "INFO: loading program settings from " + shown,
      "CRITICAL: unhandled exception",
  });
  EXPECT_EQ(records().back(), "CRITICAL: unhandled exception");
  EXPECT_NE(log_text().find("file " + shown + " does not exist"), std::string::npos);
  EXPECT_EQ(log_text().find('\0'), std::string::npos);
  EXPECT_EQ(count("INFO: " + def("a.ini") + ": starting"), 0);
  EXPECT_TRUE(started_pids().empty());
}

}  // namespace
