// GET /metrics through whole runs of a real worker over reference programs, read over HTTP from
// the real endpoint: every exposition passes promtool, and the values per phase are checked as a
// table; label escaping; the process figures.
#include "davirezar/status/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <algorithm>
#include <optional>
#include <sstream>

#include "davirezar/version.h"
#include "support/prometheus.h"

#include "status_testing.h"

namespace {

using namespace status_testing;
using davirezar::WorkerSettings;
using programs_testing::make_refprog;
using programs_testing::RefOptions;

// The samples of an exposition in its order, by series as written: `loader_program_up{key="a.ini"}` => 1.
using Samples = std::vector<std::pair<std::string, double>>;
Samples samples(const std::string& text) {
  Samples out;
  for (const std::string& line : split_lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const auto blank = line.rfind(' ');
    out.emplace_back(line.substr(0, blank), std::stod(line.substr(blank + 1)));
  }
  return out;
}

std::optional<double> value(const Samples& s, const std::string& series) {
  const auto it = std::find_if(s.begin(), s.end(), [&](const auto& p) { return p.first == series; });
  return it == s.end() ? std::nullopt : std::optional<double>(it->second);
}

// The current phase and each program's current state: "monitoring a.ini=running dies.ini=dropped".
std::string current(const Samples& s) {
  std::string phase;
  std::string states;
  for (const auto& [series, v] : s) {
    if (v != 1) continue;
    if (series.starts_with("loader_phase{phase=\""))
      phase = series.substr(20, series.size() - 22);
    else if (series.starts_with("loader_program_state{key=\"")) {
      const auto key_end = series.find('"', 26);
      const auto state_at = series.find("state=\"") + 7;
      states += " " + series.substr(26, key_end - 26) + "=" + series.substr(state_at, series.size() - state_at - 2);
    }
  }
  return phase + states;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    davirezar::_quit_it.store(false);
    if (const auto reason = prometheus_unavailable()) GTEST_SKIP() << *reason;
  }

  // Reads /metrics until `done` holds for its samples; checks each exposition read with promtool.
  Samples wait_for_metrics(std::uint16_t port, const std::function<bool(const Samples&)>& done) {
    std::string body;
    Samples last;
    const bool ok = wait_until(
        [&] {
          const HttpReply reply = get(port, "/metrics");
          EXPECT_EQ(reply.status, 200);
          EXPECT_EQ(reply.header("Content-Type").value_or(""), davirezar::metrics_content_type);
          body = reply.body;
          last = samples(body);
          return done(last);
        },
        20s);
    EXPECT_TRUE(ok) << "last exposition:\n" << body;
    const RunResult check = promtool_check_metrics(tmp.path(), body);
    EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << body;
    return last;
  }

  TempDir tmp;
  ChdirGuard cwd{tmp.path()};
  LogCapture log;
};

constexpr double absent = -1;

TEST_F(MetricsTest, ExpositionPassesPromtoolAndFollowsAWholeRunPhaseByPhase) {
  make_refprog(tmp.path(), "a.ini");
  make_refprog(tmp.path(), "dies.ini", RefOptions().args("--exit-after 2.5"));
  make_refprog(tmp.path(), "slow.ini", RefOptions().args("--start-delay 1").start_timeout("5"));
  // Started by a start file during monitoring; never reports, so its start fails.
  make_refprog(tmp.path(), "mute.ini", RefOptions().args("--never-report").start_timeout("1").stop_timeout("1"));
  StatusRig rig(tmp.path(), {"a.ini", "dies.ini", "slow.ini"}, WorkerSettings{400ms, 20ms});

  struct Row {
    const char* current;  // the phase and each program's state
    // Exact values by series; `absent` for a series that must not be there.
    std::vector<std::pair<std::string, double>> values;
    std::function<void(const Samples&)> check;
    std::function<void()> then;
  };
  const Row rows[] = {
      {"loading a.ini=not_started dies.ini=not_started slow.ini=not_started",
       {{"loader_progress_ratio", 0},
        {"loader_program_up{key=\"a.ini\"}", 0},
        {"loader_program_starts_total{key=\"a.ini\"}", 0},
        {"loader_program_start_timeout_seconds{key=\"a.ini\"}", 10},
        {"loader_program_start_timeout_seconds{key=\"slow.ini\"}", 5},
        {"loader_program_start_duration_seconds{key=\"a.ini\"}", absent},
        {"loader_start_phase_duration_seconds", absent},
        {"loader_start_phase_all_started", absent}},
       {},
       [&] { rig.worker->start(); }},
      {"starting a.ini=running dies.ini=running slow.ini=starting",
       {{"loader_program_up{key=\"a.ini\"}", 1},
        {"loader_program_up{key=\"slow.ini\"}", 0},
        {"loader_program_starts_total{key=\"slow.ini\"}", 1},
        {"loader_program_start_duration_seconds{key=\"slow.ini\"}", absent},
        {"loader_start_phase_duration_seconds", absent}},
       [](const auto& s) {
         EXPECT_NEAR(*value(s, "loader_progress_ratio"), 2.0 / 3.0, 1e-9);
         // In seconds, and its own start's alone (a loaded machine under the sanitizers takes
         // a few tenths).
         EXPECT_LT(*value(s, "loader_program_start_duration_seconds{key=\"a.ini\"}"), 5.0);
       },
       {}},
      {"monitoring a.ini=running dies.ini=dropped slow.ini=running",
       {{"loader_progress_ratio", 1},
        {"loader_program_up{key=\"dies.ini\"}", 0},
        {"loader_program_up{key=\"slow.ini\"}", 1},
        {"loader_start_phase_all_started", 1}},
       [](const auto& s) {
         const double slow = *value(s, "loader_program_start_duration_seconds{key=\"slow.ini\"}");
         EXPECT_GE(slow, 1.0);
         EXPECT_LT(slow, 5.0);
         // The phase lasts at least as long as its slowest start.
         EXPECT_GE(*value(s, "loader_start_phase_duration_seconds"), slow);
         EXPECT_LT(*value(s, "loader_start_phase_duration_seconds"), 6.0);
         // The one that died keeps what its start took.
         EXPECT_TRUE(value(s, "loader_program_start_duration_seconds{key=\"dies.ini\"}"));
       },
       [&] { write_file(tmp.path() / "start", "mute.ini\n"); }},
      {"monitoring a.ini=running dies.ini=dropped slow.ini=running mute.ini=failed",
       {{"loader_program_up{key=\"mute.ini\"}", 0},
        {"loader_program_starts_total{key=\"mute.ini\"}", 1},
        {"loader_program_start_timeout_seconds{key=\"mute.ini\"}", 1},
        {"loader_program_start_duration_seconds{key=\"mute.ini\"}", absent},
        // A start by file is not part of the start phase.
        {"loader_start_phase_all_started", 1}},
       {},
       [&] { HttpClient(rig.port).request("POST /quit HTTP/1.1\r\nConnection: close\r\n\r\n"); }},
      {"ended a.ini=stopped dies.ini=dropped slow.ini=stopped mute.ini=stopped",
       {{"loader_progress_ratio", 0},
        {"loader_program_up{key=\"a.ini\"}", 0},
        {"loader_program_starts_total{key=\"a.ini\"}", 1},
        {"loader_start_phase_all_started", 1}},
       [](const auto& s) { EXPECT_TRUE(value(s, "loader_start_phase_duration_seconds")); },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.current);
    const auto s = wait_for_metrics(rig.port, [&](const auto& m) { return current(m) == row.current; });
    if (current(s) != row.current) break;
    EXPECT_EQ(value(s, fmt::format("loader_info{{version=\"{}\",build=\"{}\"}}", davirezar::version,
                                   davirezar::build_version())),
              1.0);
    for (const auto& [series, expected] : row.values) {
      SCOPED_TRACE(series);
      if (expected == absent)
        EXPECT_FALSE(value(s, series));
      else
        EXPECT_EQ(value(s, series), expected);
    }
    if (row.check) row.check(s);
    if (row.then) row.then();
  }
  rig.worker->quit();
  rig.worker->join();
  // Nothing of a definition's command line or directories is shown.
  const std::string body = get(rig.port, "/metrics").body;
  EXPECT_EQ(body.find("refprog"), std::string::npos) << body;
  EXPECT_EQ(body.find(tmp.str()), std::string::npos) << body;
}

TEST_F(MetricsTest, FailedStartPhaseShowsItsOutcomeAndDuration) {
  make_refprog(tmp.path(), "ok.ini");
  make_refprog(tmp.path(), "mute.ini", RefOptions().args("--never-report").start_timeout("1").stop_timeout("1"));
  StatusRig rig(tmp.path(), {"ok.ini", "mute.ini"}, WorkerSettings{20ms, 20ms});
  rig.worker->start();
  rig.worker->join();
  const auto s = wait_for_metrics(rig.port, [](const auto& m) { return current(m) == "ended ok.ini=stopped mute.ini=stopped"; });
  EXPECT_EQ(value(s, "loader_start_phase_all_started"), 0.0);
  EXPECT_GE(value(s, "loader_start_phase_duration_seconds").value_or(0), 1.0);
  EXPECT_FALSE(value(s, "loader_program_start_duration_seconds{key=\"mute.ini\"}"));
  EXPECT_TRUE(value(s, "loader_program_start_duration_seconds{key=\"ok.ini\"}"));
}

// The facts of restarts, a stall and an end as the worker records them, driven on programs of a
// real set.
TEST_F(MetricsTest, RestartsStallAndLastExitCodeFollowTheFacts) {
  for (const char* key : {"restarts.ini", "stalled.ini", "killed.ini"}) make_refprog(tmp.path(), key);
  const auto progs = davirezar::load_programs(tmp.str(), {"restarts.ini", "stalled.ini", "killed.ini"},
                                              programs_testing::quick_polls);
  for (int i = 0; i < 2; ++i) {
    auto& f = progs->find("restarts.ini")->facts();
    f.starting();
    f.started(true);
    f.ended(3, std::nullopt);
    f.restarting(std::chrono::system_clock::now() + 1s);
  }
  auto& stalled = progs->find("stalled.ini")->facts();
  stalled.starting();
  stalled.started(true);
  stalled.stalled(std::chrono::system_clock::now());
  auto& killed = progs->find("killed.ini")->facts();
  killed.starting();
  killed.started(true);
  killed.ended(std::nullopt, 9);
  killed.dropped();
  const davirezar::PhaseTracker phase;
  const std::string text = davirezar::metrics_text(davirezar::take_snapshot(*progs, phase, nullptr), krolib::process_stats());
  const Samples s = samples(text);
  const std::vector<std::pair<std::string, double>> expected = {
      {"loader_program_restarts_total{key=\"restarts.ini\"}", 2},
      {"loader_program_restarts_total{key=\"stalled.ini\"}", 0},
      {"loader_program_stalled{key=\"stalled.ini\"}", 1},
      {"loader_program_stalled{key=\"restarts.ini\"}", 0},
      {"loader_program_last_exit_code{key=\"restarts.ini\"}", 3},
      {"loader_program_last_exit_code{key=\"stalled.ini\"}", absent},
      {"loader_program_last_exit_code{key=\"killed.ini\"}", absent},
      {"loader_program_state{key=\"restarts.ini\",state=\"restarting\"}", 1},
      {"loader_program_state{key=\"stalled.ini\",state=\"stalled\"}", 1},
      {"loader_program_state{key=\"stalled.ini\",state=\"running\"}", 0},
      {"loader_program_up{key=\"restarts.ini\"}", 0},
  };
  for (const auto& [series, want] : expected) {
    SCOPED_TRACE(series);
    if (want == absent)
      EXPECT_FALSE(value(s, series));
    else
      EXPECT_EQ(value(s, series), want);
  }
  const RunResult check = promtool_check_metrics(tmp.path(), text);
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << text;
}

TEST(MetricsLabels, LabelValuesAreEscapedAsTheFormatSays) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "a.ini", "a.ini"},
      {"double quote", "a\"b", "a\\\"b"},
      {"backslash", "C:\\kro7", "C:\\\\kro7"},
      {"line feed", "a\nb", "a\\nb"},
      {"UTF-8 kept", "m\xc3\xad" "cha\xc4\x8d.ini", "m\xc3\xad" "cha\xc4\x8d.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(davirezar::escape_label_value(c.in), c.out);
  }
}

TEST(MetricsLabels, KeysInTheWindowsCodePageBecomeUtf8LabelsThatPromtoolAccepts) {
  if (const auto reason = prometheus_unavailable()) GTEST_SKIP() << *reason;
  davirezar::StatusSnapshot snap;
  davirezar::ProgramRow row;
  row.key = "m\xe8\"x\\.ini";  // "č" in Windows-1250, a double quote and a backslash
  row.start_timeout = 30;
  snap.programs.push_back(row);
  const std::string text = davirezar::metrics_text(snap, krolib::process_stats());
  EXPECT_NE(text.find("loader_program_up{key=\"m\xc4\x8d\\\"x\\\\.ini\"} 0\n"), std::string::npos) << text;
  TempDir tmp;
  const RunResult check = promtool_check_metrics(tmp.path(), text);
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << text;
}

TEST(MetricsProcess, ProcessFiguresAreThoseOfThisProcess) {
  const krolib::ProcessStats p = krolib::process_stats();
  ASSERT_TRUE(p.cpu_seconds && p.resident_memory_bytes && p.open_fds && p.start_time_seconds);
  EXPECT_GE(*p.cpu_seconds, 0.0);
  EXPECT_GT(*p.resident_memory_bytes, 1u << 20);
  // Standard streams at least, and one more while a file is open.
  EXPECT_GE(*p.open_fds, 3u);
  {
    std::ifstream held("/proc/self/stat");
    EXPECT_EQ(krolib::process_stats().open_fds, *p.open_fds + 1);
  }
  const double now = davirezar::unix_seconds(std::chrono::system_clock::now());
  // The process started before this test and within seconds of what the status view records at
  // static initialisation: the kernel's boot time has whole seconds, and the sanitizers' start-up
  // on a loaded machine has taken more than one second before static initialisation.
  EXPECT_LE(*p.start_time_seconds, now);
  EXPECT_NEAR(*p.start_time_seconds, davirezar::unix_seconds(davirezar::process_started_at()), 10.0);
}

}  // namespace
