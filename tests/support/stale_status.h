// The stale-status table: a status file that may read 2 from before the start (the run before a
// power loss, an instance that was terminated) against what the new instance then does, each row
// run through start_all over the row's program and one listed after it, with the platform's
// reference program. Shared by the program-set test on Linux and the Windows program test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "davirezar/program_set.h"
#include "krolib/files.h"
#include "support/core.h"
#include "support/in_order.h"

namespace stale_status {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Before { reads_two, missing };
enum class Instance { reports_late, rewrites_in_place, replaces_by_rename, never_writes };

struct Case {
  const char* name;
  Before before;
  Instance instance;
};

inline constexpr Case cases[] = {
    {"ReadingTwoTheNewInstanceReportsLate", Before::reads_two, Instance::reports_late},
    {"ReadingTwoRewrittenInPlaceWithTheSameContent", Before::reads_two, Instance::rewrites_in_place},
    {"ReadingTwoReplacedByRenameWithTheSameContent", Before::reads_two, Instance::replaces_by_rename},
    {"MissingAtTheSpawn", Before::missing, Instance::reports_late},
    {"ReadingTwoNeverChanges", Before::reads_two, Instance::never_writes},
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What the reference program writes for status 2; the rows that the test writes write it too.
inline constexpr std::string_view running = "[General]\nStatus=2\n";

// A reference program's definition `key` in the data folder, as the platform's test lays it out,
// with these refprog options and timeouts; its status file and pid file.
struct Layout {
  std::string def_fn;
  fs::path status;
  fs::path pid_file;
};
using Define =
    std::function<Layout(const std::string& key, const std::string& options, int start_timeout, int stop_timeout)>;

// The records of one level, "WARNING: " or "ERROR: ".
inline std::vector<std::string> of_level(std::vector<std::string> records, const std::string& level) {
  std::erase_if(records, [&](const std::string& r) { return !r.starts_with(level); });
  return records;
}

// The new instance's part in the rows where the test writes: once the child runs (its pid file is
// there), the same bytes in place (same file, same size) or renamed over the file.
inline void play_instance(Instance instance, const Layout& first) {
  if (instance != Instance::rewrites_in_place && instance != Instance::replaces_by_rename) return;
  kro_test_core::wait_until([&] { return fs::exists(first.pid_file); });
  if (instance == Instance::rewrites_in_place) {
    std::ofstream(first.status, std::ios::binary | std::ios::trunc) << running;
    return;
  }
  const fs::path temp = fs::path(first.status) += "_";
  kro_test_core::write_file(temp, std::string(running));
  // Windows refuses the rename for a moment while a reader holds the file without sharing it.
  std::error_code ec;
  kro_test_core::wait_until([&] {
    fs::rename(temp, first.status, ec);
    return !ec;
  });
}

inline void run(const Case& c, const fs::path& datadir, const Define& define,
                const davirezar::ProgramSettings& settings) {
  kro_test_core::LogCapture log;
  const bool never = c.instance == Instance::never_writes;
  const Layout first = define("first.ini", c.instance == Instance::reports_late ? "--start-delay 0.3" : "--never-report",
                              never ? 1 : 10, 0);
  const Layout next = define("next.ini", "", 10, 5);
  // Written just now, so that the spawn's look has to wait out the time stamp's tick.
  if (c.before == Before::reads_two) kro_test_core::write_file(first.status, std::string(running));
  const krolib::FileStamp before = krolib::file_stamp(kro_test_core::utf8(first.status));

  const std::vector<std::string> keys{"first.ini", "next.ini"};
  auto progs = davirezar::load_programs(kro_test_core::utf8(datadir), keys, settings);
  std::thread instance([&] { play_instance(c.instance, first); });
  std::optional<krolib::FileStamp> when_next_starts;
  const auto started = davirezar::start_all(*progs, keys, [&](std::size_t index, std::size_t) {
    if (index == 1) when_next_starts = krolib::file_stamp(kro_test_core::utf8(first.status));
  });
  instance.join();
  const auto records = log.records();
  davirezar::stop_all(*progs, {keys.rbegin(), keys.rend()});

  EXPECT_TRUE(davirezar::all_true(started));
  ASSERT_TRUE(when_next_starts);
  const std::string stale_warning =
      "WARNING: " + first.def_fn +
      ": status 2 was left from before the start and never rewritten, taken as running at the StartTimeout (1s)";
  if (never) {
    EXPECT_EQ(*when_next_starts, before) << "the 2 from before is what the start took";
    EXPECT_EQ(of_level(records, "WARNING: "), std::vector<std::string>{stale_warning});
  } else {
    EXPECT_NE(*when_next_starts, before) << "the next program started before the new instance reported";
    EXPECT_EQ(of_level(records, "WARNING: "), std::vector<std::string>{});
  }
  EXPECT_EQ(of_level(records, "ERROR: "), std::vector<std::string>{});
  // The first program's readiness, then the next program's start.
  EXPECT_TRUE(kro_testing::appear_in_order(
      records, {never ? stale_warning : "INFO: found correct status (2)", "INFO: " + next.def_fn + ": starting"}));
}

}  // namespace stale_status
