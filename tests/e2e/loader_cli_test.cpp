// The real loader executable driven from outside, in a fresh working directory and with a fresh
// root per test, where it keeps its log.
#include <gtest/gtest.h>

#include <string_view>

#include "davirezar/main.h"
#include "davirezar/web.h"
#include "krolib/root.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;

class LoaderCli : public ::testing::Test {
 protected:
  RunResult loader(std::vector<std::string> args) {
    args.insert(args.begin(), KRO_LOADER_BIN);
    return run_command(args, dir.path(), 30s);
  }
  std::vector<std::string> records() const { return log.records(); }
  bool logged(const std::string& record) const { return log.contains(record); }
  TestRoot root;
  TempDir dir;
  LogTail log{root.log()};
};

TEST_F(LoaderCli, HelpPrintsTheUsageTextExactly) {
  const auto r = loader({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nloader.\n\nUsage:\n  loader [options] [/u]\n\nOptions:\n"
            "  -d, --datadir=<path>       Path to data directory.\n"
            "  -l=<fn>                    Path to load list [default: load.list].\n"
            "  -s, --splash               Run in splash mode.\n"
            "  -u, --unload               Run in unload mode.\n"
            "  --start=<prog1,prog2,...>  Manually override start list.\n");
}

TEST_F(LoaderCli, VersionPrintsTwelvePointThree) {
  const auto r = loader({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "12.3\n");
}

TEST_F(LoaderCli, CommandLineThatDoesNotFitGivesUsageOnStderrAndStatusTwo) {
  const auto r = loader({"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(LoaderCli, UnloadCreatesQuitFileAndExitsZeroWithTheBanner) {
  const auto r = loader({"-u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_regular_file(dir / "quit"));
  EXPECT_FALSE(fs::exists(dir / "q_"));
  const auto recs = records();
  ASSERT_GE(recs.size(), 5u);
  EXPECT_EQ(recs[0], "INFO: " + std::string(40, '*'));
  EXPECT_EQ(recs[1], "INFO: starting loader v12.3");
  EXPECT_EQ(recs[2],
            "INFO: args: {\"--datadir\": null, \"--splash\": false, \"--start\": null, "
            "\"--unload\": true, \"-l\": \"load.list\", \"/u\": false}");
  // The build that the executable was stamped with, the build tree's last.
  const std::string build = read_file(KRO_BUILD_NUMBER_FILE);
  EXPECT_EQ(recs[3], "DEBUG: build 12.3.0." + build.substr(0, build.find('\n')));
  EXPECT_EQ(recs.back(), "INFO: unload mode, just creating quit file");
  // The console gets the same lines.
  EXPECT_NE(r.err.find(": INFO: unload mode, just creating quit file"), std::string::npos);
}

TEST_F(LoaderCli, UnloadNeverReplacesAnExistingQuitFile) {
  write_file(dir / "quit", "earlier");
  const auto r = loader({"--unload"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(logged("CRITICAL: unhandled exception"));
  EXPECT_EQ(read_file(dir / "quit"), "earlier");
  EXPECT_TRUE(fs::is_regular_file(dir / "q_"));
}

// "q_" is the unload's own: a link another user placed there is removed, and what it names is
// neither emptied nor renamed into place as the quit file.
TEST_F(LoaderCli, UnloadRemovesALinkAtItsTemporaryNameAndWritesNothingThroughIt) {
  TempDir outside;
  write_file(outside / "victim", "precious");
  fs::create_symlink(outside / "victim", dir / "q_");
  const auto r = loader({"-u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "quit")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "q_")));
  EXPECT_EQ(read_file(outside / "victim"), "precious");
}

TEST_F(LoaderCli, SlashUWarnsAndUnloads) {
  const auto r = loader({"/u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(logged(
      "WARNING: program invoked with /u. setting unload mode but consider using -u or --unload."));
  EXPECT_TRUE(fs::is_regular_file(dir / "quit"));
}

TEST_F(LoaderCli, NoDataDirectoryGivesErrorAndStatusOne) {
  // The test's root has no loader/data either.
  const auto r = loader({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(logged("INFO: no datadir specified, trying autodetection"));
  EXPECT_EQ(records().back(), "ERROR: no datadir");
}

TEST_F(LoaderCli, RootOrPortFromTheEnvironmentThatCannotServeIsRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* name;
    std::string_view variable;
    std::string value;
    std::string message;
  } rows[] = {
      {"relative root", krolib::root_variable, "kro7", "KRO_ROOT is no absolute path: \"kro7\""},
      {"empty root", krolib::root_variable, "", "KRO_ROOT is no absolute path: \"\""},
      {"root of 1025 bytes", krolib::root_variable, "/" + std::string(1024, 'r'), "KRO_ROOT holds more than 1024 bytes"},
      {"port 0", davirezar::web::control_port_variable, "0",
       "KRO_CONTROL_PORT is no port number from 1 to 65535: \"0\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ScopedEnv bad(std::string(row.variable), row.value);
    const auto r = loader({"-u"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.message + "\n");
    EXPECT_FALSE(fs::exists(dir / "quit"));
    EXPECT_FALSE(fs::exists(dir / "kro7"));
    EXPECT_FALSE(fs::exists(root.log()));
  }
}

TEST_F(LoaderCli, MissingLoadListEndsWithUnhandledException) {
  fs::create_directory(dir / "data");
  const auto r = loader({"-l", "missing.list"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(logged("INFO: using data as datadir"));
  EXPECT_TRUE(logged("CRITICAL: unhandled exception"));
}

struct LaunchCase {
  const char* name;
  std::vector<std::string> files;  // relative to the test directory; the loader runs in work/
  std::vector<std::string> args;
  std::vector<std::string> expected;  // records in this order (others may come between)
};

class LoaderLaunch : public LoaderCli, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LoaderLaunch, ResolvesDataDirectoryGenerationSplashAndStartList) {
  const auto& c = GetParam();
  // The listed definition does not exist, so each run ends right after the start-up.
  for (const auto& f : c.files)
    write_file(dir / f, f.ends_with("load.list") ? "missing.ini\n" : "");
  fs::create_directories(dir / "work");
  auto args = c.args;
  args.insert(args.begin(), KRO_LOADER_BIN);
  run_command(args, dir / "work", 30s);
  EXPECT_TRUE(appear_in_order(records(), c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderLaunch,
    ::testing::Values(
        LaunchCase{"DataDirectoryInWorkingDirectory",
                   {"work/data/load.list"},
                   {},
                   {"INFO: no datadir specified, trying autodetection", "INFO: using data as datadir",
                    "INFO: kro8 not detected (not found structure.hjson)", "WARNING: no bitmap found!",
                    "INFO: reading load list"}},
        LaunchCase{"EmptyDatadirCountsAsNotGiven",
                   {"work/data/load.list"},
                   {"--datadir="},
                   {"INFO: no datadir specified, trying autodetection", "INFO: using data as datadir"}},
        LaunchCase{"EmptyShortDatadirGivenApartCountsAsNotGiven",
                   {"work/data/load.list"},
                   {"-d", ""},
                   {"INFO: no datadir specified, trying autodetection", "INFO: using data as datadir"}},
        LaunchCase{"EmptyLongDatadirGivenApartCountsAsNotGiven",
                   {"work/data/load.list"},
                   {"--datadir", ""},
                   {"INFO: no datadir specified, trying autodetection", "INFO: using data as datadir"}},
        LaunchCase{"EmptyLoadListNameGivenApartTakesTheDefault",
                   {"work/data/load.list"},
                   {"-l", ""},
                   {"INFO: using data as datadir", "INFO: reading load list",
                    "INFO: loading program settings from data/missing.ini"}},
        LaunchCase{"GivenDatadirIsUsedUnchecked",
                   {},
                   {"-d", "nowhere"},
                   {"INFO: using nowhere as datadir", "INFO: reading load list",
                    "CRITICAL: unhandled exception"}},
        LaunchCase{"Kro8ForcesSplashWithItsOwnImage",
                   {"set/structure.hjson", "work/data/load.list"},
                   {},
                   {"INFO: kro8 detected (found structure.hjson)",
                    "INFO: enabling splash and using splash_kro8.jpg as bitmap",
                    "INFO: reading load list"}},
        LaunchCase{"EmptyStartListCountsAsNotGiven",
                   {"work/data/load.list"},
                   {"--start="},
                   {"INFO: using data as datadir", "INFO: reading load list"}},
        LaunchCase{"EmptyStartListGivenApartCountsAsNotGiven",
                   {"work/data/load.list"},
                   {"--start", ""},
                   {"INFO: using data as datadir", "INFO: reading load list",
                    "INFO: loading program settings from data/missing.ini"}},
        LaunchCase{"ManualStartListKeepsPiecesAsWritten",
                   {"work/data/x"},
                   {"--start=A.ini,b.ini,"},
                   {"INFO: manual program list specified, will lauch [A.ini b.ini ]"}}),
    [](const auto& row) { return std::string(row.param.name); });

class LoadList : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture log;
};

TEST_F(LoadList, TrimsLowerCasesSkipsCommentsAndKeepsRemarks) {
  write_file(dir / "load.list",
             "  Foo.INI  \r\n; Foo.INI\n# foo.ini\n\n   \nbar.ini ; remark\r\nfoo.ini\nČerpadla.INI\n");
  EXPECT_EQ(davirezar::read_load_list(dir.str(), "load.list"),
            (std::vector<std::string>{"foo.ini", "bar.ini ; remark", "foo.ini", "čerpadla.ini"}));
  EXPECT_TRUE(log.contains("INFO: reading load list"));
}

TEST_F(LoadList, ByteOrderMarkIsDroppedAlsoBeforeAComment) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> keys;
  } rows[] = {
      {"before a key", bom + "Mixer.ini\r\ndryer.ini\r\n", {"mixer.ini", "dryer.ini"}},
      {"before a comment", bom + "; the plant\r\nmixer.ini\r\n", {"mixer.ini"}},
      {"before a key with Czech letters", bom + "Čerpadla.INI\n", {"čerpadla.ini"}},
      {"alone", bom, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "load.list", row.content);
    EXPECT_EQ(davirezar::read_load_list(dir.str(), "load.list"), row.keys);
  }
}

TEST_F(LoadList, IsAlwaysTakenInsideTheDataDirectory) {
  write_file(dir / "sub" / "x.list", "a.ini\n");
  EXPECT_EQ(davirezar::read_load_list(dir.str(), "/sub/x.list"), std::vector<std::string>{"a.ini"});
}

TEST(FindSplashImage, TakesTheFirstOfBmpPngJpgInTheWorkingDirectory) {
  TempDir dir;
  ChdirGuard cd(dir.path());
  LogCapture log;
  write_file(dir / "splash.jpg", "");
  write_file(dir / "splash_kro8.jpg", "");
  EXPECT_EQ(davirezar::find_splash_image(false), "splash.jpg");
  write_file(dir / "splash.png", "");
  EXPECT_EQ(davirezar::find_splash_image(false), "splash.png");
  write_file(dir / "splash.bmp", "");
  EXPECT_EQ(davirezar::find_splash_image(false), "splash.bmp");
  EXPECT_EQ(davirezar::find_splash_image(true), "splash_kro8.jpg");
  EXPECT_FALSE(log.contains("WARNING: no bitmap found!"));
}

TEST(FindSplashImage, MissingKro8ImageIsAbsentWithoutAWarning) {
  TempDir dir;
  ChdirGuard cd(dir.path());
  LogCapture log;
  write_file(dir / "splash.png", "");
  EXPECT_EQ(davirezar::find_splash_image(true), std::nullopt);
  EXPECT_FALSE(log.contains("WARNING: no bitmap found!"));
}

TEST_F(LoadList, EmptyFileGivesEmptyList) {
  write_file(dir / "load.list", "");
  EXPECT_TRUE(davirezar::read_load_list(dir.str(), "load.list").empty());
}

}  // namespace
