// The launch record on real files: every change rewrites it whole, a new supervisor reads back
// what the last one wrote, a record that cannot be read is set aside with one WARNING, and the
// step that stops what an earlier supervisor left running ends only the very process it recorded.
#include "davirezar/launch_record.h"

#include <gtest/gtest.h>

#include "davirezar/programs_testing.h"
#include "krolib/process.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using namespace programs_testing;
using davirezar::LaunchEntry;
using davirezar::LaunchRecord;

LaunchEntry entry(const std::string& key, std::optional<long> pid = std::nullopt,
                  std::optional<std::uint64_t> start_time = std::nullopt) {
  davirezar::StopSettings s;
  s.fn = "/data/" + key;
  s.directory = "/home/ř";
  s.status_fn = "/home/status.ini";
  s.stoptimeout = 7;
  return LaunchEntry{key, pid, start_time, s};
}

TEST(LaunchRecord, EveryChangeIsWrittenWholeAndTheNextSupervisorReadsItBack) {
  TempDir dir;
  const fs::path fn = dir / "loader" / "running.jsonl";
  LaunchRecord record(fn.string());
  EXPECT_TRUE(record.load().empty());  // none yet
  record.put(entry("a.ini", 10, 1234567890123456789ULL));
  record.put(entry("b.ini", 11, 5));
  record.put(entry("a.ini", 12, 6));  // a new start of a key takes its place
  const auto back = LaunchRecord(fn.string()).load();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].key, "a.ini");
  EXPECT_EQ(back[0].pid, 12);
  EXPECT_EQ(back[0].start_time, 6u);
  EXPECT_EQ(back[0].settings.fn, "/data/a.ini");
  EXPECT_EQ(back[0].settings.directory, "/home/ř");
  EXPECT_EQ(back[0].settings.status_fn, "/home/status.ini");
  EXPECT_EQ(back[0].settings.quitfile, std::nullopt);
  EXPECT_EQ(back[0].settings.stoptimeout, 7);
  EXPECT_EQ(back[1].key, "b.ini");
  EXPECT_FALSE(fs::exists(fn.string() + "_"));

  // A key in the Windows code page (a load list written there) is recorded decoded.
  record.put(entry("k\xf9\xf2.ini", 13, 7));
  ASSERT_EQ(LaunchRecord(fn.string()).load().at(2).key, "kůň.ini");
  record.remove("k\xf9\xf2.ini");

  record.remove("a.ini");
  ASSERT_EQ(LaunchRecord(fn.string()).load().size(), 1u);
  record.remove("b.ini");
  // Nothing runs: nothing is left on disk.
  EXPECT_FALSE(fs::exists(fn));
}

TEST(LaunchRecord, RecordThatCannotBeReadIsSetAsideWithOneWarning) {
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"torn line", "{\"key\": \"a.ini\", \"pid\": 12\n"},
      {"not JSON", "\x01\x02 pid 12\n"},
      {"line without a key", "{\"pid\": 12}\n"},
      {"pid that is no number", "{\"key\": \"a\", \"fn\": \"a\", \"directory\": \"d\", \"pid\": \"12\"}\n"},
      {"larger than the bound", std::string(davirezar::max_launch_record_size + 1, ' ')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    LogCapture log;
    const fs::path fn = dir / "running.jsonl";
    write_file(fn, row.text);
    LaunchRecord record(fn.string());
    EXPECT_TRUE(record.load().empty());
    EXPECT_EQ(records_with(log, "WARNING: ").size(), 1u);
    EXPECT_EQ(records_with(log, "WARNING: launch record " + fn.string() + " cannot be read (").size(), 1u)
        << log.text();
    EXPECT_FALSE(fs::exists(fn));
    EXPECT_EQ(read_file(fn.string() + ".damaged"), row.text);
    // The record goes on working.
    record.put(entry("a.ini", 1, 2));
    EXPECT_EQ(LaunchRecord(fn.string()).load().size(), 1u);
  }
}

TEST(LaunchRecord, LeftRunningProgramIsStoppedOnlyWhenItIsTheVeryProcessRecorded) {
  TempDir dir;
  const RefProgram p = make_refprog(dir.path(), "a.ini", RefOptions().stop_timeout("5"));
  auto child = krolib::Process::spawn({refprog, "--status", p.status.string(), "--quitfile", "quit", "--poll", "0.02"},
                                      p.dir.string());
  // A failing test must not leave it running.
  const std::unique_ptr<krolib::Process, void (*)(krolib::Process*)> reaper(child.get(), [](krolib::Process* c) {
    c->kill();
    c->wait();
  });
  ASSERT_TRUE(davirezar::wait_for_status(p.status.string(), 2, 10));
  const auto start_time = krolib::process_start_time(child->pid());
  ASSERT_TRUE(start_time);
  EXPECT_EQ(*start_time, child->start_time());

  const fs::path fn = dir / "running.jsonl";
  LaunchRecord record(fn.string());
  davirezar::Program prog(p.def_fn, quick_polls);
  // Another start time: the pid is taken as another process's, which is never signalled.
  record.put(LaunchEntry{"a.ini", child->pid(), *start_time + 1, prog.stop_settings()});
  EXPECT_EQ(davirezar::stop_left_running(record, record.entries(), quick_polls), 0u);
  EXPECT_FALSE(child->poll());
  EXPECT_TRUE(record.entries().empty());

  // The same process: stopped through its quit file.
  LogCapture log;
  record.put(LaunchEntry{"a.ini", child->pid(), *start_time, prog.stop_settings()});
  EXPECT_EQ(davirezar::stop_left_running(record, record.entries(), quick_polls), 1u);
  EXPECT_TRUE(child->poll());
  EXPECT_TRUE(log.contains(
      fmt::format("WARNING: a.ini: pid {} was left running by an earlier supervisor, stopping it", child->pid())));
  EXPECT_TRUE(log.contains("INFO: quit file is gone, good!"));
  EXPECT_TRUE(record.entries().empty());
}

}  // namespace
