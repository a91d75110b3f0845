// loader-check and the real loader, each run on the same broken installations: the check's
// output and exit status from outside, and wherever the loader ends at start-up, the loader ending
// there too (with a non-zero status) while the check reports an error.
#include <gtest/gtest.h>

#include "davirezar/check_cases.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using kro_test_core::free_port;
using check_cases::Installation;

RunResult loader_check(const Installation& inst, std::vector<std::string> args) {
  args.insert(args.begin(), KRO_LOADER_CHECK_BIN);
  args.push_back("--port=" + std::to_string(free_port()));
  return run_command(args, inst.cwd(), 60s);
}

std::string where(const check_cases::Expected& e) {
  const std::string file = e.file.empty() ? std::string("loader-check") : e.file;
  return e.line == 0 ? file : file + ":" + std::to_string(e.line);
}

class LoaderCheckE2e : public ::testing::TestWithParam<check_cases::Case> {};

TEST_P(LoaderCheckE2e, CheckPrintsEachFindingAndItsSummaryAndAgreesWithTheLoaderAtStartUp) {
  const check_cases::Case& c = GetParam();
  const Installation inst;
  c.fault(inst);
  const RunResult check = loader_check(inst, c.args);
  SCOPED_TRACE(check.out + check.err);
  ASSERT_FALSE(check.timed_out);
  EXPECT_EQ(check.status, c.exit_status());
  const auto lines = split_lines(check.out);
  // The installation log folder of the test build is in use by the loader, so the check may only
  // add findings of its own port or log; in this table it adds none.
  ASSERT_EQ(lines.size(), c.expected.size() + 1);
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const auto& e = c.expected[i];
    const std::string head = where(e) + (e.error ? ": error: " : ": warning: ");
    EXPECT_TRUE(lines[i].starts_with(head)) << lines[i] << " / " << head;
    EXPECT_NE(lines[i].find(e.message), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(lines.back().starts_with("loader-check: ")) << lines.back();

  if (!c.ends_start_up) return;
  std::vector<std::string> argv{KRO_LOADER_BIN};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const RunResult loader = run_command(argv, inst.cwd(), 60s);
  ASSERT_FALSE(loader.timed_out) << "the loader did not end at start-up";
  EXPECT_NE(loader.status, 0);
  EXPECT_EQ(check.status, 1);
  // Neither ran a program.
  EXPECT_FALSE(fs::exists(inst.home("mixer") / "status.ini"));
}

INSTANTIATE_TEST_SUITE_P(Table, LoaderCheckE2e, ::testing::ValuesIn(check_cases::cases()),
                         [](const auto& row) { return row.param.name; });

TEST(LoaderCheckCli, DemoInstallationGivesOnlyTheSummaryAndStatusZero) {
  const Installation inst;
  const RunResult r = loader_check(inst, {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "loader-check: 0 errors, 0 warnings (4 definitions in data)\n");
}

TEST(LoaderCheckCli, JsonGivesTheFindingsAsOneObject) {
  const Installation inst;
  inst.drop("Directory");
  const RunResult r = loader_check(inst, {"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"datadir\": \"data\", \"definitions\": 4, \"errors\": 1, \"warnings\": 0, \"findings\": [{\"file\": "
            "\"data/mixer.ini\", \"line\": 1, \"severity\": \"error\", \"message\": \"no option 'Directory' in "
            "section: 'General'\"}]}\n");
}

TEST(LoaderCheckCli, CommandLineThatDoesNotFitGivesUsageOnStderrAndStatusTwo) {
  const Installation inst;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{KRO_LOADER_CHECK_BIN, "--bogus"}, {KRO_LOADER_CHECK_BIN, "-u"},
        {KRO_LOADER_CHECK_BIN, "--port=none"}, {KRO_LOADER_CHECK_BIN, "--port=70000"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = run_command(args, inst.cwd());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("Usage:\n  loader-check [options]"), std::string::npos);
  }
}

TEST(LoaderCheckCli, HelpPrintsTheUsage) {
  const Installation inst;
  const RunResult r = run_command({KRO_LOADER_CHECK_BIN, "--help"}, inst.cwd());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("\nloader-check.\n\nUsage:\n  loader-check [options]\n")) << r.out;
}

}  // namespace
