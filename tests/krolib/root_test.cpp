// The installation root in effect and the test build's overrides from the environment. The root is
// read once per process, so the loader's refusal of a bad KRO_ROOT is tested end to end
// (e2e/loader_cli_test).
#include "krolib/root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "krolib/error.h"
#include "support/testing.h"

namespace {

using kro_testing::ScopedEnv;

TEST(InstallationRoot, IsTheEnvironmentsKroRootInATestBuildElseTheBuiltOne) {
  ASSERT_TRUE(krolib::kro_test_overrides);
  const char* given = std::getenv("KRO_ROOT");
  EXPECT_EQ(krolib::installation_root(), given ? std::string(given) : std::string(krolib::kro_root));
  EXPECT_EQ(krolib::kro_path("log/loader.log"), krolib::installation_root() + "/log/loader.log");
  EXPECT_EQ(krolib::kro_path(""), krolib::installation_root());
}

TEST(TestOverride, IsTheVariableWhenSetUpToItsLimit) {
  const std::string name = "KRO_ROOT_TEST_OVERRIDE";
  {
    const ScopedEnv unset(name, std::nullopt);
    EXPECT_EQ(krolib::test_override(name, 4), std::nullopt);
  }
  const struct {
    std::string value;
    bool fits;
  } rows[] = {{"", true}, {"7783", true}, {"77830", false}, {"Čerp", false}, {"Čer", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const ScopedEnv env(name, row.value);
    if (row.fits)
      EXPECT_EQ(krolib::test_override(name, 4), row.value);
    else
      EXPECT_THROW(krolib::test_override(name, 4), krolib::ValueError);
  }
}

}  // namespace
