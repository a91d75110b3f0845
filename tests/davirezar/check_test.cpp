#include "davirezar/check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "check_cases.h"
#include "davirezar/web.h"
#include "krolib/port_probe.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using kro_test_core::free_port;
using check_cases::Installation;
using davirezar::CheckResult;
using davirezar::Severity;

CheckResult check(const Installation& inst, const std::vector<std::string>& args, std::uint16_t port = free_port(),
                  std::chrono::milliseconds time_limit = davirezar::default_check_time_limit) {
  const ChdirGuard in(inst.cwd());
  std::vector<std::string> argv{"loader-check"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  davirezar::CheckSettings settings;
  settings.log_dir = inst.log_dir().string();
  settings.port = port;
  settings.probe_timeout = std::chrono::milliseconds(2000);
  settings.time_limit = time_limit;
  return davirezar::check_installation(
      davirezar::parse_command_line(davirezar::check_usage.c_str(), static_cast<int>(c_argv.size()), c_argv.data()), settings);
}

std::string rendered(const CheckResult& r) { return davirezar::render_text(r); }

// A socket listening on loopback that holds the port for the test, which answers (or not) as it
// likes.
class LoopbackListener {
 public:
  LoopbackListener() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(_fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(_fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd() const { return _fd; }
  std::uint16_t port() const { return _port; }

 private:
  int _fd;
  std::uint16_t _port = 0;
};

TEST(LoaderCheck, DemoInstallationGivesNoFinding) {
  const Installation inst;
  const CheckResult r = check(inst, {"-d", "data"});
  EXPECT_TRUE(r.findings.empty()) << rendered(r);
  EXPECT_EQ(r.exit_status(), 0);
  EXPECT_EQ(r.definitions, 4u);
  EXPECT_EQ(rendered(r), "loader-check: 0 errors, 0 warnings (4 definitions in data)\n");
}

TEST(LoaderCheck, MissingDefinitionIsReportedOnItsLoadListLineAndIsNotCounted) {
  const Installation inst;
  fs::remove(inst.data() / "dryer.ini");
  const CheckResult r = check(inst, {"-d", "data"});
  EXPECT_EQ(r.definitions, 3u);
  EXPECT_EQ(rendered(r),
            "data/load.list:3: error: dryer.ini is listed, but data/dryer.ini does not exist\n"
            "loader-check: 1 error, 0 warnings (3 definitions in data)\n");
}

TEST(LoaderCheck, DemoInstallationFoundByAutodetectionGivesNoFinding) {
  const Installation inst;
  const CheckResult r = check(inst, {});
  EXPECT_TRUE(r.findings.empty()) << rendered(r);
  EXPECT_EQ(r.datadir, "data");
}

class LoaderCheckFaults : public ::testing::TestWithParam<check_cases::Case> {};

TEST_P(LoaderCheckFaults, EachFaultGivesItsFindingsWithTheirLinesAndTheExitStatus) {
  const check_cases::Case& c = GetParam();
  const Installation inst;
  c.fault(inst);
  const auto t0 = std::chrono::steady_clock::now();
  const CheckResult r = check(inst, c.args);
  SCOPED_TRACE(rendered(r));
  // Nothing at a path makes the check wait: FIFOs and huge files included, it takes no longer than
  // reading the files.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  ASSERT_EQ(r.findings.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const auto& want = c.expected[i];
    const auto& got = r.findings[i];
    SCOPED_TRACE(davirezar::render_finding(got));
    EXPECT_EQ(got.file, want.file);
    EXPECT_EQ(got.line, want.line);
    EXPECT_EQ(got.severity, want.error ? Severity::error : Severity::warning);
    EXPECT_NE(got.message.find(want.message), std::string::npos) << want.message;
  }
  EXPECT_EQ(r.exit_status(), c.exit_status());
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderCheckFaults, ::testing::ValuesIn(check_cases::cases()),
                         [](const auto& row) { return row.param.name; });

TEST(LoaderCheck, CheckWritesNothingIntoTheInstallation) {
  const Installation inst;
  inst.drop("QuitFile");
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(inst.root()))
      out.push_back(e.path().string() + " " + std::to_string(e.is_regular_file() ? fs::file_size(e.path()) : 0));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();
  fs::remove_all(inst.log_dir());
  const auto without_log = listing();
  (void)check(inst, {"-d", "data"});
  EXPECT_EQ(listing(), without_log);
  EXPECT_NE(before, without_log);
}

TEST(LoaderCheck, LogFolderThatCannotBeMadeIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
  const Installation inst;
  fs::remove_all(inst.log_dir());
  fs::permissions(inst.root(), fs::perms::owner_write, fs::perm_options::remove);
  const CheckResult r = check(inst, {"-d", "data"});
  fs::permissions(inst.root(), fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(r.findings.size(), 1u) << rendered(r);
  EXPECT_EQ(r.findings[0].file, inst.log_dir().string());
  EXPECT_NE(r.findings[0].message.find("the log folder is missing and cannot be created in"), std::string::npos);
  EXPECT_EQ(r.exit_status(), 1);
}

TEST(LoaderCheck, LogFolderNotWritableAndLogFileThatIsAFifoAreErrors) {
  const Installation inst;
  inst.replace_by_fifo(inst.log_dir() / "loader.log");
  CheckResult r = check(inst, {"-d", "data"});
  ASSERT_EQ(r.findings.size(), 1u) << rendered(r);
  EXPECT_EQ(r.findings[0].file, (inst.log_dir() / "loader.log").string());
  EXPECT_NE(r.findings[0].message.find("the log file is a FIFO"), std::string::npos);

  if (::geteuid() == 0) GTEST_SKIP() << "root may write everywhere";
  fs::remove(inst.log_dir() / "loader.log");
  fs::permissions(inst.log_dir(), fs::perms::owner_write, fs::perm_options::remove);
  r = check(inst, {"-d", "data"});
  fs::permissions(inst.log_dir(), fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(r.findings.size(), 1u) << rendered(r);
  EXPECT_NE(r.findings[0].message.find("the log folder is not writable"), std::string::npos);
}

TEST(LoaderCheck, PortHeldByARunningLoaderIsAWarningThatNamesIt) {
  const Installation inst;
  // The running loader's program: its 2 is its own.
  write_file(inst.home("mixer") / "status.ini", "[General]\nStatus=2\n");
  const std::uint16_t port = free_port();
  davirezar::web::WebEndpoint endpoint;
  endpoint.start(port, [] {}, [] { return std::string(R"({"version": "12.3", "phase": "running", "programs": []})"); });
  ASSERT_TRUE(wait_until([&] { return !krolib::port_is_free(port); }));
  const CheckResult r = check(inst, {"-d", "data"}, port);
  endpoint.stop();
  endpoint.join();
  ASSERT_EQ(r.findings.size(), 1u) << rendered(r);
  EXPECT_EQ(r.findings[0].file, "port " + std::to_string(port));
  EXPECT_EQ(r.findings[0].severity, Severity::warning);
  EXPECT_NE(r.findings[0].message.find("held by a running loader (v12.3, phase running)"), std::string::npos);
  EXPECT_EQ(r.exit_status(), 0);
}

TEST(LoaderCheck, PortHeldByAnotherProgramIsAnErrorAndASilentOneDoesNotHoldTheCheck) {
  const Installation inst;
  // A listener that accepts and never answers.
  std::optional<LoopbackListener> silent(std::in_place);
  const CheckResult r = check(inst, {"-d", "data"}, silent->port());
  silent.reset();
  ASSERT_EQ(r.findings.size(), 1u) << rendered(r);
  EXPECT_EQ(r.findings[0].severity, Severity::error);
  EXPECT_NE(r.findings[0].message.find("held by another program"), std::string::npos);
}

// A peer that answers one byte every 0.5 s: each byte is well within a read's timeout, so only a
// limit on the whole answer ends the probe.
TEST(LoaderCheck, PortPeerThatTricklesItsAnswerEndsTheProbeWithinItsLimitWithAWarning) {
  const Installation inst;
  const LoopbackListener listener;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread peer([&] {
    const int c = ::accept(listener.fd(), nullptr, nullptr);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, ' ');
    for (const char byte : answer) {
      if (stop || ::send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(c);
  });
  const auto t0 = std::chrono::steady_clock::now();
  const CheckResult r = check(inst, {"-d", "data"}, listener.port());
  const auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  peer.join();
  ASSERT_EQ(r.findings.size(), 1u) << rendered(r);
  EXPECT_EQ(r.findings[0].severity, Severity::warning);
  EXPECT_NE(r.findings[0].message.find("held by a program whose answer to GET /status.json did not end within 2 s"),
            std::string::npos)
      << r.findings[0].message;
  EXPECT_NE(r.findings[0].message.find("\"HTTP"), std::string::npos) << r.findings[0].message;
  EXPECT_EQ(r.exit_status(), 0);
  // About 5 bytes in the probe's 2 s, with room for a probe slow to wake on a loaded machine.
  EXPECT_LE(sent.load(), 12);
  // Its probe's 2 s and the files of the demo, with a wide margin for a loaded machine under the
  // sanitizers: far from the 36 hours that 256 KiB at one byte a read timeout would take.
  EXPECT_LT(took, std::chrono::seconds(60));
}

// 3000 keys, each a link to a definition of almost 1 MiB: reading them all takes far longer than
// the limit, which ends the check with what it found and where it stopped.
TEST(LoaderCheck, CheckThatRunsOutOfItsTimeEndsThereWithAnErrorNamingWhereItStopped) {
  const Installation inst;
  std::string big = "[General]\n";
  for (const auto& [key, value] : inst.demo_definition("mixer")) big += key + "=" + value + "\n";
  for (int i = 0; big.size() < check_cases::mib - 100; ++i) big += fmt::format("Remark{}=some words\n", i);
  write_file(inst.data() / "big.ini", big);
  std::string list;
  for (int i = 0; i < 3000; ++i) {
    fs::create_hard_link(inst.data() / "big.ini", inst.data() / fmt::format("big{}.ini", i));
    list += fmt::format("big{}.ini\n", i);
  }
  inst.write_load_list(list);
  const auto t0 = std::chrono::steady_clock::now();
  const CheckResult r = check(inst, {"-d", "data"}, free_port(), std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.findings.empty());
  const auto& last = r.findings.back();
  EXPECT_EQ(last.severity, Severity::error);
  EXPECT_TRUE(last.message.starts_with("the check did not end within its 0.3 s: it stopped at data/big")) << last.message;
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.exit_status(), 1);
  EXPECT_LT(r.definitions, 3000u);
  // A wide margin for a loaded machine under the sanitizers; the figure is the finding above.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(LoaderCheck, HelpStatesTheBoundsOfTheCheckAndOfItsProbe) {
  const std::string usage = davirezar::check_usage;
  EXPECT_NE(usage.find(fmt::format("ends within {} seconds", davirezar::default_check_time_limit.count() / 1000)),
            std::string::npos);
  EXPECT_NE(usage.find(fmt::format("probe within {} of them", davirezar::default_probe_timeout.count() / 1000)),
            std::string::npos);
}

TEST(LoaderCheck, JsonListsTheFindings) {
  const Installation inst;
  inst.set("StartTimeout", "x");
  const CheckResult r = check(inst, {"-d", "data"});
  EXPECT_EQ(davirezar::render_json(r),
            "{\"datadir\": \"data\", \"definitions\": 4, \"errors\": 1, \"warnings\": 0, \"findings\": [{\"file\": "
            "\"data/mixer.ini\", \"line\": 6, \"severity\": \"error\", \"message\": \"not a whole number: 'x' (option "
            "'StartTimeout' in section 'General')\"}]}\n");
}

}  // namespace
