// The status view through whole runs of a real worker over reference programs, read over HTTP
// from the real endpoint: the phases with each program's state, as tables; what a failed start
// shows, with its reason and its records of the log; the end, restart and stall facts with their
// reasons; the history record of a run; and requests on several connections while programs start
// and stop (run under the thread sanitizer too).
#include "davirezar/status/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "davirezar/version.h"

#include "status_testing.h"

namespace {

using namespace status_testing;
using davirezar::WorkerSettings;
using programs_testing::make_refprog;
using programs_testing::RefOptions;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    davirezar::_quit_it.store(false);
  }

  // Polls /status.json until `done` holds for it; the last document, or a failure naming it.
  krolib::Map wait_for_status(std::uint16_t port, const std::function<bool(const krolib::Map&)>& done,
                              std::chrono::milliseconds timeout = 20s) {
    krolib::Map last;
    const bool ok = wait_until(
        [&] {
          last = get_status(port);
          return done(last);
        },
        timeout);
    EXPECT_TRUE(ok) << "last status: " << krolib::to_json(last);
    return last;
  }

  TempDir tmp;
  ChdirGuard cwd{tmp.path()};
  LogCapture log;
};

// The states of the programs, in the document's order: "a.ini=running dies.ini=dropped".
std::string states(const krolib::Map& doc) {
  std::string out;
  for (const krolib::Value& p : doc.at("programs").as_list()) {
    if (!out.empty()) out += " ";
    out += p.as_map().at("key").as_text() + "=" + p.as_map().at("state").as_text();
  }
  return out;
}

std::string step(const krolib::Map& doc) {
  const auto& s = doc.at("step");
  return s.is_absent() ? "-" : std::to_string(s.as_int()) + "/" + std::to_string(doc.at("steps").as_int());
}

TEST_F(StatusTest, FieldsFollowAWholeRunPhaseByPhase) {
  davirezar::set_build_number(417);  // as the entry stamps it
  make_refprog(tmp.path(), "a.ini");
  make_refprog(tmp.path(), "dies.ini", RefOptions().args("--exit-after 2.5"));
  // Slow to report, and deaf to its quit file: its stop runs out three StopTimeouts of 1 s.
  make_refprog(tmp.path(), "slow.ini",
               RefOptions().args("--start-delay 1 --ignore-quitfile").start_timeout("5").stop_timeout("1"));
  StatusRig rig(tmp.path(), {"a.ini", "dies.ini", "slow.ini"}, WorkerSettings{400ms, 20ms});

  struct Row {
    const char* phase;
    const char* step;  // "i/n" while starting or stopping, else "-"
    const char* states;
    std::function<void(const krolib::Map&)> check;
    std::function<void()> then;
    // More to wait for, where a state is entered in more than one step.
    std::function<bool(const krolib::Map&)> also = {};
  };
  const Row rows[] = {
      {"loading", "-", "a.ini=not_started dies.ini=not_started slow.ini=not_started",
       [](const krolib::Map& d) {
         EXPECT_DOUBLE_EQ(d.at("progress").as_double(), 0.0);
         EXPECT_TRUE(d.at("run_started_at").is_absent());
         const auto& a = *program(d, "a.ini");
         EXPECT_TRUE(a.at("pid").is_absent());
         EXPECT_TRUE(a.at("started_at").is_absent());
         EXPECT_TRUE(a.at("start_duration").is_absent());
         EXPECT_EQ(a.at("starts").as_int(), 0);
         EXPECT_EQ(a.at("start_timeout").as_int(), 10);
       },
       [&] { rig.worker->start(); }},
      {"starting", "3/3", "a.ini=running dies.ini=running slow.ini=starting",
       [](const krolib::Map& d) {
         const auto& slow = *program(d, "slow.ini");
         EXPECT_FALSE(slow.at("pid").is_absent());
         EXPECT_EQ(slow.at("starts").as_int(), 1);
         EXPECT_EQ(slow.at("start_timeout").as_int(), 5);
         EXPECT_TRUE(slow.at("start_result").is_absent());
         // Waiting so far: less than its delay of 1 s, and growing.
         EXPECT_LT(slow.at("start_duration").as_double(), 1.0);
         EXPECT_TRUE(slow.at("last_status").is_absent());  // nothing written yet
         const auto& a = *program(d, "a.ini");
         EXPECT_EQ(text_or_null(a.at("start_result")), "ready");
         EXPECT_EQ(a.at("last_status").as_int(), 2);
         EXPECT_FALSE(d.at("run_started_at").is_absent());
         // A program counts once it has reported status 2.
         EXPECT_DOUBLE_EQ(d.at("progress").as_double(), 2.0 / 3.0);
       },
       {},
       // The child is made just after the state turns to starting.
       [](const krolib::Map& d) { return !program(d, "slow.ini")->at("pid").is_absent(); }},
      {"waiting", "-", "a.ini=running dies.ini=running slow.ini=running",
       [](const krolib::Map& d) {
         const auto& slow = *program(d, "slow.ini");
         EXPECT_EQ(text_or_null(slow.at("start_result")), "ready");
         EXPECT_GE(slow.at("start_duration").as_double(), 1.0);
         EXPECT_LT(slow.at("start_duration").as_double(), 5.0);
         EXPECT_EQ(slow.at("last_status").as_int(), 2);
         EXPECT_DOUBLE_EQ(d.at("progress").as_double(), 1.0);
         // The start phase's record is there already.
         ASSERT_EQ(d.at("runs").as_list().size(), 1u);
         EXPECT_EQ(d.at("runs").as_list()[0].as_map().at("outcome").as_text(), "started");
       },
       {}},
      {"monitoring", "-", "a.ini=running dies.ini=dropped slow.ini=running",
       [](const krolib::Map& d) {
         const auto& dies = *program(d, "dies.ini");
         EXPECT_TRUE(dies.at("pid").is_absent());
         EXPECT_EQ(text_or_null(dies.at("start_result")), "ready");
         EXPECT_DOUBLE_EQ(d.at("progress").as_double(), 1.0);  // of the two left in the set
       },
       [&] { HttpClient(rig.port).request("POST /quit HTTP/1.1\r\nConnection: close\r\n\r\n"); }},
      {"stopping", "1/2", "a.ini=running dies.ini=dropped slow.ini=stopping",
       [](const krolib::Map& d) { EXPECT_FALSE(program(d, "a.ini")->at("pid").is_absent()); }, {}},
      {"ended", "-", "a.ini=stopped dies.ini=dropped slow.ini=stopped",
       [](const krolib::Map& d) {
         const auto& a = *program(d, "a.ini");
         EXPECT_TRUE(a.at("pid").is_absent());
         EXPECT_EQ(a.at("last_status").as_int(), 4);  // read by its stop
         EXPECT_EQ(a.at("starts").as_int(), 1);
         EXPECT_EQ(program(d, "slow.ini")->at("last_status").as_int(), 2);  // it never wrote 4
         EXPECT_DOUBLE_EQ(d.at("progress").as_double(), 0.0);
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    const krolib::Map doc = wait_for_status(rig.port, [&](const krolib::Map& d) {
      return d.at("phase").as_text() == row.phase && step(d) == row.step && states(d) == row.states &&
             (!row.also || row.also(d));
    });
    if (doc.empty()) continue;
    EXPECT_EQ(doc.at("version").as_text(), std::string(davirezar::version));
    EXPECT_EQ(doc.at("build").as_text(), "12.3.0.417");
    EXPECT_LE(doc.at("started_at").as_double(), doc.at("now").as_double());
    for (const krolib::Value& p : doc.at("programs").as_list())
      EXPECT_EQ(p.as_map().at("definition").as_text(), p.as_map().at("key").as_text());
    row.check(doc);
    if (row.then) row.then();
  }
  rig.worker->join();
  // Nothing of a definition's command line or directories is shown.
  const std::string body = get(rig.port, "/status.json").body;
  EXPECT_EQ(body.find("refprog"), std::string::npos) << body;
  EXPECT_EQ(body.find(tmp.str()), std::string::npos) << body;
}

TEST_F(StatusTest, FailedStartShowsItsWaitAgainstTheTimeoutAndIsRecorded) {
  make_refprog(tmp.path(), "ok.ini");
  make_refprog(tmp.path(), "mute.ini", RefOptions().args("--never-report").start_timeout("1").stop_timeout("1"));
  StatusRig rig(tmp.path(), {"ok.ini", "mute.ini"}, WorkerSettings{20ms, 20ms});
  rig.worker->start();
  const krolib::Map during = wait_for_status(rig.port, [](const krolib::Map& d) {
    return step(d) == "2/2" && states(d) == "ok.ini=running mute.ini=starting" &&
           !program(d, "mute.ini")->at("pid").is_absent();
  });
  const long long mute_pid = program(during, "mute.ini")->at("pid").as_int();
  rig.worker->join();
  const krolib::Map doc = get_status(rig.port);
  EXPECT_EQ(doc.at("phase").as_text(), "ended");
  EXPECT_EQ(states(doc), "ok.ini=stopped mute.ini=stopped");
  const auto& mute = *program(doc, "mute.ini");
  EXPECT_EQ(text_or_null(mute.at("start_result")), "failed");
  EXPECT_GE(mute.at("start_duration").as_double(), 1.0);
  EXPECT_TRUE(mute.at("last_status").is_absent());
  EXPECT_TRUE(log.contains("WARNING: some programs failed to start, skipped monitoring loop"));
  // Stopped after it, the reason stays why the station did not come up.
  EXPECT_EQ(text_or_null(mute.at("reason")), "failed to start: no status 2 within 1 s");
  EXPECT_TRUE(program(doc, "ok.ini")->at("reason").is_absent());
  EXPECT_EQ(mute.at("restarts").as_int(), 0);
  EXPECT_TRUE(mute.at("exit_code").is_absent());
  EXPECT_TRUE(mute.at("ended_at").is_absent());
  // Its records of the log, from "starting" to its stop, at INFO and above, without its path,
  // command line or directory.
  std::vector<std::string> records;
  for (const krolib::Value& r : mute.at("log").as_list()) {
    const auto& m = r.as_map();
    EXPECT_LE(m.at("t").as_double(), doc.at("now").as_double());
    records.push_back(m.at("level").as_text() + ": " + m.at("text").as_text());
  }
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), "INFO: starting");
  EXPECT_TRUE(appear_in_order(records, {"INFO: starting", "INFO: waiting for correct status", "INFO: stopping",
                                        "INFO: stopped"}))
      << testing::PrintToString(records);
  EXPECT_EQ(std::count(records.begin(), records.end(), "INFO: started with pid " + std::to_string(mute_pid)), 1)
      << testing::PrintToString(records);
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const std::string& r) { return r.starts_with("DEBUG"); }), 0);
  const std::string body = get(rig.port, "/status.json").body;
  EXPECT_EQ(body.find("refprog"), std::string::npos) << body;
  EXPECT_EQ(body.find(tmp.str()), std::string::npos) << body;

  ASSERT_EQ(doc.at("runs").as_list().size(), 1u);
  const auto& run = doc.at("runs").as_list()[0].as_map();
  EXPECT_EQ(run.at("outcome").as_text(), "failed");
  EXPECT_GE(run.at("duration").as_double(), 1.0);
  // The file's record names each program's time to readiness and outcome.
  const auto lines = split_lines(read_file(rig.history->fn()));
  ASSERT_EQ(lines.size(), 1u);
  const krolib::Map record = parse_json(lines[0]);
  EXPECT_EQ(record.at("outcome").as_text(), "failed");
  const auto& programs = record.at("programs").as_list();
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[0].as_map().at("key").as_text(), "ok.ini");
  EXPECT_EQ(programs[0].as_map().at("outcome").as_text(), "running");
  EXPECT_TRUE(programs[0].as_map().at("ready_after").is_number());
  EXPECT_EQ(programs[1].as_map().at("outcome").as_text(), "failed");
  EXPECT_TRUE(programs[1].as_map().at("ready_after").is_absent());
  EXPECT_DOUBLE_EQ(record.at("t").as_double(), doc.at("run_started_at").as_double());
}

// The facts of an end, a restart and a stall as the worker records them, driven on a program of a
// real set: the document's fields, state and reason.
TEST_F(StatusTest, EndRestartAndStallFactsShowWithTheirReason) {
  using std::chrono::system_clock;
  make_refprog(tmp.path(), "p.ini");
  const davirezar::PhaseTracker phase;
  constexpr int none = -1;
  const struct {
    const char* name;
    std::function<void(davirezar::ProgramFacts&)> drive;
    const char* state;
    const char* reason;  // nullptr: none
    int exit_code, signal, restarts;
    bool next_start_at, stalled_since;
  } rows[] = {
      {"exit code, restarting",
       [](auto& f) {
         f.starting();
         f.started(true);
         f.ended(3, std::nullopt);
         f.restarting(system_clock::now() + std::chrono::milliseconds(4200));
       },
       "restarting", "ended with exit code 3 after 0 s, restarting in 4 s", 3, none, 1, true, false},
      {"signal, dropped",
       [](auto& f) {
         f.starting();
         f.started(true);
         f.ended(std::nullopt, 9);
         f.dropped();
       },
       "dropped", "ended by signal 9 after 0 s", none, 9, 0, false, false},
      {"running again after two restarts",
       [](auto& f) {
         for (int i = 0; i < 3; ++i) {
           f.starting();
           f.started(true);
           if (i < 2) {
             f.ended(1, std::nullopt);
             f.restarting(system_clock::now());
           }
         }
       },
       "running", "restarted 2 times, last ended with exit code 1", 1, none, 2, false, false},
      {"stalled",
       [](auto& f) {
         f.starting();
         f.started(true);
         f.stalled(system_clock::now() - std::chrono::seconds(40));
       },
       "stalled", "stalled for 40 s", none, none, 0, false, true},
      {"stalled, then rewritten",
       [](auto& f) {
         f.starting();
         f.started(true);
         f.stalled(system_clock::now() - std::chrono::seconds(40));
         f.unstalled();
       },
       "running", nullptr, none, none, 0, false, false},
      {"start failed",
       [](auto& f) {
         f.starting();
         f.start_failed("no status 2 within 30 s");
         f.started(false);
       },
       "failed", "failed to start: no status 2 within 30 s", none, none, 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto progs = davirezar::load_programs(tmp.str(), {"p.ini"}, programs_testing::quick_polls);
    row.drive(progs->find("p.ini")->facts());
    const krolib::Map doc = parse_json(davirezar::status_json(davirezar::take_snapshot(*progs, phase, nullptr)));
    const auto& p = *program(doc, "p.ini");
    EXPECT_EQ(p.at("state").as_text(), row.state);
    EXPECT_EQ(text_or_null(p.at("reason")), row.reason ? row.reason : "null");
    const auto number = [](const krolib::Value& v) { return v.is_absent() ? none : static_cast<int>(v.as_int()); };
    EXPECT_EQ(number(p.at("exit_code")), row.exit_code);
    EXPECT_EQ(number(p.at("signal")), row.signal);
    EXPECT_EQ(p.at("restarts").as_int(), row.restarts);
    EXPECT_EQ(p.at("ended_at").is_absent(), row.exit_code == none && row.signal == none);
    EXPECT_EQ(!p.at("next_start_at").is_absent(), row.next_start_at);
    EXPECT_EQ(!p.at("stalled_since").is_absent(), row.stalled_since);
    if (row.stalled_since) {
      EXPECT_NEAR(p.at("stalled_since").as_double(), doc.at("now").as_double() - 40, 1.0);
    }
  }
}

TEST(StatusReason, SpansAreRoundedToTheirUnitAndEachStateSaysItsOwn) {
  using std::chrono::seconds;
  using davirezar::ProgramState;
  const auto now = std::chrono::system_clock::time_point(seconds(2'000'000'000));
  const auto at = [&](double s) {
    return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s));
  };
  const auto facts = [&](ProgramState state) {
    davirezar::ProgramFacts::Copy f;
    f.state = state;
    f.started_at = at(-100);
    return f;
  };
  struct Row {
    const char* name;
    davirezar::ProgramFacts::Copy f;
    const char* reason;
  };
  std::vector<Row> rows;
  auto f = facts(ProgramState::restarting);
  f.exit_code = 3;
  f.ended_at = at(-98);
  f.next_start_at = at(4.4);
  rows.push_back({"restarting", f, "ended with exit code 3 after 2 s, restarting in 4 s"});
  f.next_start_at = at(-1);
  rows.push_back({"restart due", f, "ended with exit code 3 after 2 s, restarting in 0 s"});
  f = facts(ProgramState::dropped);
  f.signal = 9;
  f.ended_at = at(80);
  rows.push_back({"three minutes", f, "ended by signal 9 after 3 min"});
  f.ended_at = at(19.4);
  rows.push_back({"just below two minutes", f, "ended by signal 9 after 119 s"});
  f.ended_at = at(3 * 3600 - 100);
  rows.push_back({"hours", f, "ended by signal 9 after 3 h"});
  f = facts(ProgramState::dropped);
  rows.push_back({"dropped without an end on record", f, nullptr});
  f = facts(ProgramState::stalled);
  f.stalled_since = at(-40);
  rows.push_back({"stalled", f, "stalled for 40 s"});
  f = facts(ProgramState::failed);
  rows.push_back({"failed without a reason", f, "failed to start"});
  f = facts(ProgramState::running);
  f.restarts = 1;
  f.ended_at = at(-150);
  rows.push_back({"running after a restart, end unknown", f, "restarted 1 time, last ended"});
  f = facts(ProgramState::stopped);
  rows.push_back({"stopped after a good start", f, nullptr});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(davirezar::reason(row.f, now).value_or("null"), row.reason ? row.reason : "null");
  }
}

TEST_F(StatusTest, ProgramStartedAgainByAStartFileCountsBothStarts) {
  make_refprog(tmp.path(), "a.ini");
  const auto b = make_refprog(tmp.path(), "b.ini", RefOptions().args("--exit-after 0.3"));
  StatusRig rig(tmp.path(), {"a.ini", "b.ini"}, WorkerSettings{20ms, 20ms});
  rig.worker->start();
  wait_for_status(rig.port, [](const krolib::Map& d) { return states(d) == "a.ini=running b.ini=dropped"; });
  // Its second life is a new program under the same key, at the same place in the list.
  make_refprog(tmp.path(), "b.ini");
  write_file(tmp / "start", "b.ini\n");
  const krolib::Map doc = wait_for_status(rig.port, [](const krolib::Map& d) {
    return states(d) == "a.ini=running b.ini=running";
  });
  EXPECT_EQ(program(doc, "b.ini")->at("starts").as_int(), 2);
  EXPECT_EQ(program(doc, "a.ini")->at("starts").as_int(), 1);
}

// Several connections read the status while the worker starts, drops, starts and stops
// programs: every answer is a whole document with known states (the thread sanitizer watches
// the rest).
TEST_F(StatusTest, RequestsDuringStartsAndStopsSeeWholeDocuments) {
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    keys.push_back("p" + std::to_string(i) + ".ini");
    make_refprog(tmp.path(), keys.back(), RefOptions().args(i == 2 ? "--exit-after 0.5" : "--start-delay 0.05"));
  }
  make_refprog(tmp.path(), "extra.ini");
  StatusRig rig(tmp.path(), keys, WorkerSettings{20ms, 20ms});
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c)
    clients.emplace_back([&, c] {
      HttpClient client(rig.port);
      while (!done.load()) {
        const HttpReply r = client.request(c == 2 ? "GET /status HTTP/1.1\r\n\r\n" : "GET /status.json HTTP/1.1\r\n\r\n");
        if (r.status != 200) ++bad;
        if (c != 2) {
          const krolib::Map doc = parse_json(r.body);
          for (const krolib::Value& p : doc.at("programs").as_list()) {
            static const std::set<std::string> known{"not_started", "starting", "running", "failed",
                                                     "stopping", "stopped", "dropped", "restarting", "stalled"};
            if (!known.contains(p.as_map().at("state").as_text())) ++bad;
          }
        }
        ++answers;
      }
    });
  rig.worker->start();
  wait_for_status(rig.port, [](const krolib::Map& d) {
    const auto* p2 = program(d, "p2.ini");
    return d.at("phase").as_text() == "monitoring" && p2 && p2->at("state").as_text() == "dropped";
  });
  write_file(tmp / "start", "extra.ini\n");
  wait_for_status(rig.port, [](const krolib::Map& d) {
    const auto* extra = program(d, "extra.ini");
    return extra && extra->at("state").as_text() == "running";
  });
  write_file(tmp / "stop", "p0.ini\n");
  wait_for_status(rig.port, [](const krolib::Map& d) { return program(d, "p0.ini")->at("state").as_text() == "stopped"; });
  davirezar::quit_callback();
  rig.worker->join();
  done.store(true);
  for (auto& t : clients) t.join();
  EXPECT_GT(answers.load(), 10);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get_status(rig.port).at("phase").as_text(), "ended");
}

}  // namespace
