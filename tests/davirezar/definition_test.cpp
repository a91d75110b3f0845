#include "davirezar/definition.h"
#include "davirezar/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "krolib/configparser.h"
#include "krolib/error.h"
#include "krolib/root.h"
#include "krolib/shlex.h"
#include "programs_testing.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using davirezar::Program;
using kro_testing::LogCapture;
using kro_testing::read_file;
using kro_testing::write_file;
using programs_testing::Entries;
using programs_testing::minimal;
using programs_testing::with;
using programs_testing::without;
using programs_testing::records_with;
using programs_testing::write_definition;

const std::string root = krolib::installation_root() + "/";

class DefinitionTest : public programs_testing::ProgramFixture {};

// ---- the definition file -------------------------------------------------------------------

TEST_F(DefinitionTest, MinimalDefinitionLoadsWithoutAChild) {
  const auto fn = def(minimal());
  const Program p(fn);
  EXPECT_EQ(p.fn, fn);
  EXPECT_EQ(p.commandline, "prog.exe");
  EXPECT_EQ(p.directory, "d");
  EXPECT_EQ(p.starttimeout, 1);
  EXPECT_EQ(p.stoptimeout, 1);
  EXPECT_FALSE(p.exitcommandline || p.isforking || p.status_fn || p.quitfile);
  EXPECT_EQ(p.proc(), nullptr);
  EXPECT_FALSE(p.pid());
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO: loading program settings from " + fn});
}

TEST_F(DefinitionTest, ParentPathsAreRewrittenUnderTheRootWithAWarning) {
  struct Row {
    const char* name;
    const char* key;
    std::string value;
    std::string expected;
    bool warned;
  };
  const Row rows[] = {
      {"command line, every occurrence", "CommandLine", "../bin/mixer.exe ../cfg/mixer.ini",
       root + "bin/mixer.exe " + root + "cfg/mixer.ini", true},
      {"directory, nested", "Directory", "../../mixer", root + root + "mixer", true},
      {"status file", "StatusFilePath", "../run/mixer.ini", root + "run/mixer.ini", true},
      {"quit file", "QuitFile", "../run/mixer.quit", root + "run/mixer.quit", true},
      {"not at the start", "CommandLine", "mixer.exe ../cfg/mixer.ini", "mixer.exe ../cfg/mixer.ini", false},
      {"backslash form", "Directory", "..\\mixer", "..\\mixer", false},
      {"exit command never", "ExitCommandLine", "../bin/cleanup.exe", "../bin/cleanup.exe", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture rowlog;
    const auto fn = def(with(minimal(), row.key, row.value));
    const Program p(fn);
    const std::string key = row.key;
    const std::string got = key == "CommandLine"       ? p.commandline
                            : key == "Directory"       ? p.directory
                            : key == "StatusFilePath"  ? p.status_fn.value_or("<absent>")
                            : key == "QuitFile"        ? p.quitfile.value_or("<absent>")
                                                       : p.exitcommandline.value_or("<absent>");
    EXPECT_EQ(got, row.expected);
    const auto warnings = records_with(rowlog, "WARNING: ");
    if (row.warned)
      EXPECT_EQ(warnings, std::vector<std::string>{fmt::format("WARNING: overriding {} of {} to {}",
                                                               key, fn, row.expected)});
    else
      EXPECT_TRUE(warnings.empty());
  }
}

TEST_F(DefinitionTest, NameIsIgnoredAndOnlyANonEmptyOneWarns) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    bool warned;
  } rows[] = {{"absent", std::nullopt, false}, {"empty", "", false}, {"text", "Mixer", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture rowlog;
    Program p(def(row.value ? with(minimal(), "Name", *row.value) : minimal()));
    EXPECT_EQ(rowlog.contains("WARNING: Name item ignored (it is deprecated)"), row.warned);
  }
}

TEST_F(DefinitionTest, IsForkingIsTextAndAnyNonEmptyValueMarksAForkingProgram) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    bool forking;
  } rows[] = {{"absent", std::nullopt, false}, {"empty", "", false}, {"zero", "0", true},
              {"no", "no", true},              {"false", "false", true}, {"one", "1", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Program p(def(row.value ? with(minimal(), "IsForking", *row.value) : minimal()));
    EXPECT_EQ(p.is_forking(), row.forking);
    EXPECT_EQ(p.isforking, row.value);
  }
}

TEST_F(DefinitionTest, TimeoutsAcceptAnyWholeNumberOnly) {
  for (const char* v : {"0", "-1", "+30", "30"}) {
    SCOPED_TRACE(v);
    EXPECT_NO_THROW(Program(def(with(minimal(), "StartTimeout", v))));
  }
  for (const char* v : {"30.0", "", "0x10", "thirty"}) {
    SCOPED_TRACE(v);
    for (const char* key : {"StartTimeout", "StopTimeout"}) {
      try {
        Program p(def(with(minimal(), key, v)));
        ADD_FAILURE() << key << " accepted";
      } catch (const krolib::ConversionError& e) {
        EXPECT_EQ(e.value(), v);
      }
    }
  }
}


// A definition whose `key` holds `value` is refused with the conversion error that names both.
void expect_refused_naming(const std::string& fn, const std::string& key, const std::string& value) {
  try {
    Program p(fn);
    ADD_FAILURE() << "accepted";
  } catch (const krolib::ConversionError& e) {
    EXPECT_EQ(e.option(), key);
    EXPECT_EQ(e.value(), value);
  }
}

TEST_F(DefinitionTest, WindowAndKillTreeTakeTheirValuesAndRefuseOthersNamingTheKey) {
  const struct {
    const char* key;
    const char* value;
    std::optional<krolib::WindowMode> window;
    std::optional<bool> killtree;
  } cases[] = {
      {"Window", "", krolib::WindowMode::normal, false},
      {"Window", "normal", krolib::WindowMode::normal, false},
      {"Window", "Minimized", krolib::WindowMode::minimized, false},
      {"Window", "hidden", krolib::WindowMode::hidden, false},
      {"Window", "hide", std::nullopt, std::nullopt},
      {"KillTree", "", krolib::WindowMode::normal, false},
      {"KillTree", "0", krolib::WindowMode::normal, false},
      {"KillTree", "1", krolib::WindowMode::normal, true},
      {"KillTree", "yes", std::nullopt, std::nullopt},
  };
  {
    const Program p(def(minimal()));
    EXPECT_EQ(p.window, krolib::WindowMode::normal);
    EXPECT_FALSE(p.killtree);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.key, c.value));
    const auto fn = def(with(minimal(), c.key, c.value));
    if (c.window) {
      const Program p(fn);
      EXPECT_EQ(p.window, *c.window);
      EXPECT_EQ(p.killtree, *c.killtree);
      continue;
    }
    expect_refused_naming(fn, c.key, c.value);
  }
}

TEST_F(DefinitionTest, RecoveryKeysDefaultToTodaysBehaviourTakeTheirValuesAndRefuseOthersNamingTheKey) {
  using namespace std::chrono_literals;
  {
    const Program p(def(minimal()));
    EXPECT_EQ(p.restart.mode, davirezar::RestartMode::no);
    EXPECT_EQ(p.restart.delay, 1s);
    EXPECT_EQ(p.restart.delay_max, 60s);
    EXPECT_EQ(p.restart.limit, 5);
    EXPECT_TRUE(p.required);
    EXPECT_EQ(p.heartbeat_timeout, std::chrono::steady_clock::duration::zero());
    EXPECT_FALSE(p.stop_on_stall);
  }
  const auto status = tmp / "status.ini";
  const struct {
    const char* key;
    const char* value;
    bool accepted;
    std::function<bool(const Program&)> holds;
  } cases[] = {
      {"Restart", "on-failure", true, [](const Program& p) { return p.restart.mode == davirezar::RestartMode::on_failure; }},
      {"Restart", "Always", true, [](const Program& p) { return p.restart.mode == davirezar::RestartMode::always; }},
      {"Restart", "", true, [](const Program& p) { return p.restart.mode == davirezar::RestartMode::no; }},
      {"Restart", "yes", false, {}},
      {"RestartDelay", "0.25", true, [](const Program& p) { return p.restart.delay == 250ms; }},
      {"RestartDelay", "0", false, {}},
      {"RestartDelay", "-1", false, {}},
      {"RestartDelay", "inf", false, {}},
      {"RestartDelayMax", "2", true, [](const Program& p) { return p.restart.delay_max == 2s; }},
      {"RestartDelayMax", "0.5", false, {}},  // below the RestartDelay of 1 s
      {"RestartLimit", "1", true, [](const Program& p) { return p.restart.limit == 1; }},
      {"RestartLimit", "0", false, {}},
      {"RestartLimit", "2.5", false, {}},
      {"Required", "0", true, [](const Program& p) { return !p.required; }},
      {"Required", "1", true, [](const Program& p) { return p.required; }},
      {"Required", "false", false, {}},
      {"HeartbeatTimeout", "0", true, [](const Program& p) { return p.heartbeat_timeout == 0s; }},
      {"HeartbeatTimeout", "5", false, {}},  // no StatusFilePath in the minimal definition
      {"OnStall", "stop", true, [](const Program& p) { return p.stop_on_stall; }},
      {"OnStall", "report", true, [](const Program& p) { return !p.stop_on_stall; }},
      {"OnStall", "restart", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.key, c.value));
    const auto fn = def(with(minimal(), c.key, c.value));
    if (c.accepted) {
      const Program p(fn);
      EXPECT_TRUE(c.holds(p));
      continue;
    }
    expect_refused_naming(fn, c.key, c.value);
  }
  // With a status file the heartbeat is taken.
  const Program p(def(with(with(minimal(), "StatusFilePath", status.string()), "HeartbeatTimeout", "1.5")));
  EXPECT_EQ(p.heartbeat_timeout, 1500ms);
}

TEST_F(DefinitionTest, MissingRequiredKeyFailsNamingKeyAndSection) {
  for (const char* key : {"CommandLine", "Directory", "StartTimeout", "StopTimeout"}) {
    SCOPED_TRACE(key);
    try {
      Program p(def(without(minimal(), key)));
      ADD_FAILURE() << "loaded";
    } catch (const krolib::NoOptionError& e) {
      EXPECT_EQ(e.option(), key);
      EXPECT_EQ(e.section(), "General");
    }
  }
}

TEST_F(DefinitionTest, KeysAreCaseSensitive) {
  Entries e = without(minimal(), "CommandLine");
  e.emplace_back("commandline", "prog.exe");
  EXPECT_THROW(Program(def(e)), krolib::NoOptionError);
}

TEST_F(DefinitionTest, DefinitionWithoutGeneralSectionFailsAtCommandLine) {
  const auto fn = (tmp / "prog.ini").string();
  write_definition(fn, minimal(), "general");
  try {
    Program p(fn);
    FAIL() << "loaded";
  } catch (const krolib::NoSectionError& e) {
    EXPECT_EQ(e.section(), "General");
  }
}

TEST_F(DefinitionTest, RewriteWarningsBeforeTheFailingKeyAreLogged) {
  const auto fn = def(without(with(minimal(), "CommandLine", "../bin/x.exe"), "Directory"));
  EXPECT_THROW(Program{fn}, krolib::NoOptionError);
  EXPECT_TRUE(log.contains(fmt::format("WARNING: overriding CommandLine of {} to {}bin/x.exe", fn, root)));
}

TEST_F(DefinitionTest, MissingFileOrDirectoryFailsWithFileDoesNotExist) {
  fs::create_directory(tmp / "adir");
  for (const auto& fn : {(tmp / "missing.ini").string(), (tmp / "adir").string()}) {
    SCOPED_TRACE(fn);
    try {
      Program p(fn);
      FAIL() << "loaded";
    } catch (const davirezar::NoDefinitionFileError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("file {} does not exist", fn));
    }
  }
}

TEST_F(DefinitionTest, PathHoldingANulNamesNoDefinitionAndIsLoggedEscaped) {
  // The system would read the path only up to the NUL, which names a definition that exists.
  write_definition(tmp / "a.ini", minimal());
  const std::string fn = tmp.str() + "/a.ini" + std::string(1, '\0') + "junk";
  const std::string shown = tmp.str() + "/a.ini\\0junk";
  EXPECT_FALSE(davirezar::definition_file_exists(fn));
  try {
    Program p(fn);
    FAIL() << "loaded";
  } catch (const davirezar::NoDefinitionFileError& e) {
    EXPECT_EQ(std::string(e.what()), "file " + shown + " does not exist");
  }
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO: loading program settings from " + shown});
  EXPECT_EQ(read_file(log.path()).find('\0'), std::string::npos);
}

TEST_F(DefinitionTest, BrokenIniFailsWithTheReadersError) {
  const auto fn = (tmp / "prog.ini").string();
  write_file(fn, "[General]\nCommandLine=x\nthis line is nothing\n");
  EXPECT_THROW(Program{fn}, krolib::ParsingError);
  write_file(fn, "CommandLine=x\n[General]\n");
  EXPECT_THROW(Program{fn}, krolib::MissingSectionHeaderError);
  write_file(fn, "[General]\nCommandLine=x\nCommandLine=y\n");
  EXPECT_THROW(Program{fn}, krolib::DuplicateOptionError);
}

}  // namespace
