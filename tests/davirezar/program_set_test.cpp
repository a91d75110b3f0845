#include "davirezar/program_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "krolib/configparser.h"
#include "krolib/error.h"
#include "programs_testing.h"
#include "support/stale_status.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using davirezar::Program;
using davirezar::ProgramSet;
using davirezar::ResultMap;
using kro_testing::LogCapture;
using kro_testing::TempDir;
using kro_testing::write_file;
using programs_testing::make_refprog;
using programs_testing::records_with;
using programs_testing::RefOptions;
using programs_testing::write_definition;
using programs_testing::write_status;

class ProgramSetTest : public ::testing::Test {
 protected:
  // A program without child handle that runs exactly while its status file reads 2.
  std::shared_ptr<Program> status_program(const std::string& key, std::optional<int> status) {
    const auto st = tmp / (key + ".status");
    if (status) write_status(st, *status);
    write_definition(tmp / key, {{"CommandLine", "x"}, {"Directory", tmp.str()},
                                 {"StatusFilePath", st.string()}, {"StartTimeout", "0"},
                                 {"StopTimeout", "0"}});
    return std::make_shared<Program>((tmp / key).string(), programs_testing::quick_polls);
  }

  TempDir tmp;
  LogCapture log;
  programs_testing::Reaper reaper;
};

TEST_F(ProgramSetTest, InsertKeepsTheFirstPositionAndTakesTheNewProgram) {
  ProgramSet set;
  const auto a1 = status_program("a", 2), b = status_program("b", 2), a2 = status_program("a", 4);
  set.insert("a", a1);
  set.insert("b", b);
  set.insert("a", a2);
  EXPECT_EQ(set.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.find("a"), a2);
  EXPECT_TRUE(set.erase("a"));
  EXPECT_FALSE(set.erase("a"));
  EXPECT_EQ(set.find("a"), nullptr);
  EXPECT_EQ(set.keys(), std::vector<std::string>{"b"});
}

TEST_F(ProgramSetTest, ProgressIsTheShareOfRunningPrograms) {
  ProgramSet set;
  EXPECT_EQ(davirezar::get_progress(set), 0.0);
  set.insert("a", status_program("a", 4));
  set.insert("b", status_program("b", 2));
  set.insert("c", status_program("c", std::nullopt));
  EXPECT_DOUBLE_EQ(davirezar::get_progress(set), 1.0 / 3.0);
  write_status(tmp / "c.status", 2);
  EXPECT_DOUBLE_EQ(davirezar::get_progress(set), 2.0 / 3.0);
}

TEST_F(ProgramSetTest, SnapshotKeepsAProgramValidAfterItIsRemoved) {
  ProgramSet set;
  set.insert("a", status_program("a", 2));
  const auto snap = set.snapshot();
  set.erase("a");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap[0].second->is_running());
}

TEST_F(ProgramSetTest, EmptyListStartsNothing) {
  ProgramSet set;
  EXPECT_TRUE(davirezar::start_all(set, {}).empty());
  EXPECT_EQ(log.records(), std::vector<std::string>{"INFO: starting all programs []"});
}

TEST_F(ProgramSetTest, LoadProgramsBuildsOneProgramPerKeyInOrder) {
  for (const char* key : {"b.ini", "a.ini", "c.ini"})
    write_definition(tmp / key, {{"CommandLine", key}, {"Directory", "d"}, {"StartTimeout", "1"},
                                 {"StopTimeout", "1"}});
  const auto set = davirezar::load_programs(tmp.str(), {"b.ini", "a.ini", "c.ini"});
  EXPECT_EQ(set->keys(), (std::vector<std::string>{"b.ini", "a.ini", "c.ini"}));
  EXPECT_EQ(set->find("a.ini")->fn, tmp.str() + "/a.ini");
  EXPECT_EQ(set->find("a.ini")->commandline, "a.ini");
}

TEST_F(ProgramSetTest, KeyListedTwiceIsReadTwiceKeptOnceAndStartedOnce) {
  // It ignores its quit file: a second child whose handle got lost would outlive everything.
  const auto rp = make_refprog(tmp.path(), "twice.ini", RefOptions().args("--ignore-quitfile").stop_timeout("0"));
  const std::vector<std::string> keys{"twice.ini", "twice.ini"};
  const auto set = davirezar::load_programs(tmp.str(), keys, programs_testing::quick_polls);
  for (const auto& [key, prog] : set->snapshot()) reaper.watch(prog);
  EXPECT_EQ(set->keys(), std::vector<std::string>{"twice.ini"});
  EXPECT_EQ(records_with(log, "INFO: loading program settings from ").size(), 2u);
  const auto results = davirezar::start_all(*set, keys);
  EXPECT_EQ(results, (ResultMap{{"twice.ini", true}}));
  EXPECT_EQ(records_with(log, "INFO: " + rp.def_fn + ": starting").size(), 1u);
  EXPECT_EQ(records_with(log, "WARNING: " + rp.def_fn + ": already started with pid ").size(), 1u);
  EXPECT_TRUE(log.contains("INFO: starting all programs [twice.ini twice.ini]"));
  const pid_t pid = programs_testing::read_pid(rp.pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(davirezar::stop_all(*set, keys), (ResultMap{{"twice.ini", true}}));
  EXPECT_FALSE(programs_testing::pid_alive(pid));
}

TEST_F(ProgramSetTest, StopErrorOfOneProgramIsLoggedAndTheOthersAreStillStopped) {
  // Its exit command cannot start: its stop raises an error after its child has ended.
  const auto bad = make_refprog(tmp.path(), "bad.ini", RefOptions().entry("ExitCommandLine", "kro-no-such-cleanup"));
  const auto first = make_refprog(tmp.path(), "first.ini");
  const auto added = make_refprog(tmp.path(), "added.ini");
  const std::vector<std::string> keys{"first.ini", "bad.ini"};
  const auto set = davirezar::load_programs(tmp.str(), keys, programs_testing::quick_polls);
  set->insert("added.ini", std::make_shared<Program>(added.def_fn, programs_testing::quick_polls));
  for (const auto& [key, prog] : set->snapshot()) reaper.watch(prog);
  EXPECT_EQ(davirezar::start_all(*set, {"first.ini", "bad.ini", "added.ini"}),
            (ResultMap{{"first.ini", true}, {"bad.ini", true}, {"added.ini", true}}));

  LogCapture stoplog;
  EXPECT_EQ(davirezar::stop_all(*set, {"bad.ini", "first.ini"}),
            (ResultMap{{"bad.ini", false}, {"first.ini", true}, {"added.ini", true}}));
  EXPECT_EQ(records_with(stoplog, "ERROR: " + bad.def_fn),
            std::vector<std::string>{"ERROR: " + bad.def_fn + ": stop failed, going on with the next program"});
  EXPECT_NE(stoplog.text().find("going on with the next program\nkrolib::OsError"), std::string::npos);
  for (const auto& rp : {bad, first, added}) {
    SCOPED_TRACE(rp.key);
    EXPECT_EQ(davirezar::get_status(rp.status.string()), 4);
    EXPECT_FALSE(programs_testing::pid_alive(programs_testing::read_pid(rp.pid_file)));
  }
}

TEST_F(ProgramSetTest, LoadProgramsLetsADefinitionErrorThrough) {
  write_definition(tmp / "ok.ini", {{"CommandLine", "x"}, {"Directory", "d"}, {"StartTimeout", "1"},
                                    {"StopTimeout", "1"}});
  write_file(tmp / "broken.ini", "[General]\nCommandLine=x\nnot an entry\n");
  EXPECT_THROW(davirezar::load_programs(tmp.str(), {"ok.ini", "missing.ini"}),
               davirezar::NoDefinitionFileError);
  EXPECT_THROW(davirezar::load_programs(tmp.str(), {"ok.ini", "broken.ini"}), krolib::ParsingError);
}

TEST_F(ProgramSetTest, ProgramsStartInListOrderAndStopInTheGivenOrderThenTheAddedOnes) {
  std::vector<std::string> keys{"one.ini", "two.ini", "three.ini"};
  for (const auto& key : keys) make_refprog(tmp.path(), key);
  const auto set = davirezar::load_programs(tmp.str(), keys, programs_testing::quick_polls);
  for (const auto& [key, prog] : set->snapshot()) reaper.watch(prog);

  EXPECT_EQ(davirezar::start_all(*set, keys),
            (ResultMap{{"one.ini", true}, {"two.ini", true}, {"three.ini", true}}));
  EXPECT_DOUBLE_EQ(davirezar::get_progress(*set), 1.0);

  // One program started later by request, and one that died and was dropped.
  const auto late = make_refprog(tmp.path(), "late.ini");
  auto late_prog = reaper.watch(std::make_shared<Program>(late.def_fn, programs_testing::quick_polls));
  ASSERT_TRUE(late_prog->start());
  set->insert("late.ini", late_prog);
  const auto two = set->find("two.ini");
  set->erase("two.ini");

  LogCapture stoplog;
  const std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  EXPECT_EQ(davirezar::stop_all(*set, reversed),
            (ResultMap{{"three.ini", true}, {"one.ini", true}, {"late.ini", true}}));
  EXPECT_EQ(records_with(stoplog, "INFO: stopping all programs"),
            std::vector<std::string>{"INFO: stopping all programs [three.ini two.ini one.ini]"});
  EXPECT_TRUE(stoplog.contains("DEBUG: two.ini not found in progs - it probably died"));
  std::vector<std::string> stopped;
  for (const auto& r : stoplog.records())
    if (r.ends_with(": stopped")) stopped.push_back(r);
  EXPECT_EQ(stopped, (std::vector<std::string>{"INFO: " + tmp.str() + "/three.ini: stopped",
                                               "INFO: " + tmp.str() + "/one.ini: stopped",
                                               "INFO: " + late.def_fn + ": stopped"}));
  // stop_all leaves the set as it was.
  EXPECT_EQ(set->keys(), (std::vector<std::string>{"one.ini", "three.ini", "late.ini"}));
  ASSERT_TRUE(two->stop());
}

TEST_F(ProgramSetTest, FalseResultIsRecordedAndTheNextProgramStillStarts) {
  const auto slow = make_refprog(tmp.path(), "silent.ini",
                                 RefOptions().args("--never-report").start_timeout("0").stop_timeout("0"));
  const auto good = make_refprog(tmp.path(), "good.ini");
  const std::vector<std::string> keys{"silent.ini", "good.ini"};
  const auto set = davirezar::load_programs(tmp.str(), keys, programs_testing::quick_polls);
  for (const auto& [key, prog] : set->snapshot()) reaper.watch(prog);
  EXPECT_EQ(davirezar::start_all(*set, keys), (ResultMap{{"silent.ini", false}, {"good.ini", true}}));
  EXPECT_EQ(davirezar::stop_all(*set, {"good.ini", "silent.ini"}),
            (ResultMap{{"good.ini", true}, {"silent.ini", true}}));
}

TEST_F(ProgramSetTest, StartErrorReachesTheCallerAndLaterProgramsAreNotStarted) {
  // Without a quit file a child that cannot be created is an error, not a false result.
  write_definition(tmp / "bad.ini", {{"CommandLine", "kro-no-such-program"}, {"Directory", tmp.str()},
                                     {"StartTimeout", "1"}, {"StopTimeout", "1"}});
  const auto after = make_refprog(tmp.path(), "after.ini");
  const auto set = davirezar::load_programs(tmp.str(), {"bad.ini", "after.ini"});
  EXPECT_THROW(davirezar::start_all(*set, {"bad.ini", "after.ini"}), krolib::OsError);
  EXPECT_FALSE(log.contains("INFO: " + after.def_fn + ": starting"));
  EXPECT_EQ(set->find("after.ini")->proc(), nullptr);
}

class StaleStatus : public ::testing::TestWithParam<stale_status::Case> {
 protected:
  TempDir tmp;
  programs_testing::Reaper reaper;
};

// The start waits for the new instance's report, and the next program starts only after it; a 2
// that never changes is taken at the StartTimeout with the WARNING.
TEST_P(StaleStatus, TwoFromBeforeTheSpawnIsNotTheNewInstancesReport) {
  stale_status::run(
      GetParam(), tmp.path(),
      [&](const std::string& key, const std::string& options, int start_timeout, int stop_timeout) {
        const auto rp = make_refprog(tmp.path(), key,
                                     RefOptions()
                                         .args(options)
                                         .start_timeout(std::to_string(start_timeout))
                                         .stop_timeout(std::to_string(stop_timeout)));
        reaper.watch(rp.pid_file);
        return stale_status::Layout{rp.def_fn, rp.status, rp.pid_file};
      },
      programs_testing::quick_polls);
}

INSTANTIATE_TEST_SUITE_P(Table, StaleStatus, ::testing::ValuesIn(stale_status::cases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(ProgramSetTest, StartingAKeyThatIsNotInTheSetFails) {
  ProgramSet set;
  EXPECT_THROW(davirezar::start_all(set, {"ghost.ini"}), krolib::LookupError);
}

TEST_F(ProgramSetTest, ResultsRenderInTheirOrder) {
  EXPECT_EQ(davirezar::render_results({}), "{}");
  EXPECT_EQ(davirezar::render_results({{"b.ini", true}, {"a.ini", false}}),
            "{\"b.ini\": true, \"a.ini\": false}");
  EXPECT_EQ(davirezar::render_keys({}), "[]");
  EXPECT_EQ(davirezar::render_keys({"b", "a"}), "[b a]");
}

}  // namespace
