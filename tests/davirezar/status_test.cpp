// The status view through whole runs of a real worker over reference programs, read over HTTP
// from the real endpoint: the phases with each program's state, as tables; what a failed start
// shows; the history record of a run; and requests on several connections while programs start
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
    return step(d) == "2/2" && states(d) == "ok.ini=running mute.ini=starting";
  });
  rig.worker->join();
  const krolib::Map doc = get_status(rig.port);
  EXPECT_EQ(doc.at("phase").as_text(), "ended");
  EXPECT_EQ(states(doc), "ok.ini=stopped mute.ini=stopped");
  const auto& mute = *program(doc, "mute.ini");
  EXPECT_EQ(text_or_null(mute.at("start_result")), "failed");
  EXPECT_GE(mute.at("start_duration").as_double(), 1.0);
  EXPECT_TRUE(mute.at("last_status").is_absent());
  EXPECT_TRUE(log.contains("WARNING: some programs failed to start, skipped monitoring loop"));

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
                                                     "stopping", "stopped", "dropped"};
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
