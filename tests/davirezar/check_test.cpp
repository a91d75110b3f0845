#include "davirezar/check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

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

CheckResult check(const Installation& inst, const std::vector<std::string>& args, std::uint16_t port = free_port()) {
  const ChdirGuard in(inst.cwd());
  std::vector<std::string> argv{"loader-check"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  davirezar::CheckSettings settings;
  settings.log_dir = inst.log_dir().string();
  settings.port = port;
  settings.probe_timeout = std::chrono::milliseconds(2000);
  return davirezar::check_installation(
      davirezar::parse_command_line(davirezar::check_usage, static_cast<int>(c_argv.size()), c_argv.data()), settings);
}

std::string rendered(const CheckResult& r) { return davirezar::render_text(r); }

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
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const CheckResult r = check(inst, {"-d", "data"}, ntohs(addr.sin_port));
  ::close(s);
  ASSERT_EQ(r.findings.size(), 1u) << rendered(r);
  EXPECT_EQ(r.findings[0].severity, Severity::error);
  EXPECT_NE(r.findings[0].message.find("held by another program"), std::string::npos);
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
