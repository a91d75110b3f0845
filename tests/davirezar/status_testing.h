// Helpers of the status-view tests: a real worker over reference programs with the real control
// endpoint on a loopback port of its own (with /metrics), and /status.json read over HTTP and parsed back with
// krolib's record reader.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "davirezar/history.h"
#include "davirezar/status/metrics.h"
#include "davirezar/web.h"
#include "davirezar/worker.h"
#include "krolib/records.h"
#include "programs_testing.h"
#include "support/http_client.h"
#include "support/testing.h"

namespace status_testing {

using namespace kro_testing;

// The JSON document of one answer body.
inline krolib::Map parse_json(const std::string& body) {
  std::istringstream in(body);
  auto stream = krolib::read_jsons_raw(in);
  auto doc = stream.next();
  if (!doc) throw std::runtime_error("no JSON object in: " + body);
  return *doc;
}

inline HttpReply get(std::uint16_t port, const std::string& path, const std::string& headers = "") {
  HttpClient client(port);
  return client.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

inline krolib::Map get_status(std::uint16_t port) { return parse_json(get(port, "/status.json").body); }

// The program row of `key`, or nullptr.
inline const krolib::Map* program(const krolib::Map& doc, const std::string& key) {
  for (const krolib::Value& p : doc.at("programs").as_list())
    if (p.as_map().at("key").as_text() == key) return &p.as_map();
  return nullptr;
}

inline std::string text_or_null(const krolib::Value& v) { return v.is_absent() ? "null" : v.as_text(); }

// The status view's snapshot of `worker`, as the run sequence takes it.
inline davirezar::StatusSnapshot snapshot_of(const davirezar::WorkerThread& worker,
                                             const davirezar::ProgramLog* log = nullptr) {
  return davirezar::take_snapshot(*worker.progs, worker.phase(), worker.history(), log);
}

// A worker over programs in `dir` (keys in start order) with a history in `dir`, and the real
// endpoint serving its status on a port of its own. The endpoint serves before the worker
// starts, so the loading phase can be seen too. Its programs' records of the log are kept for
// the status view as the run sequence keeps them.
class StatusRig {
 public:
  StatusRig(const fs::path& dir, const std::vector<std::string>& keys, davirezar::WorkerSettings settings,
            davirezar::HistorySettings history_settings = {})
      : history(std::make_shared<davirezar::RunHistory>((dir / "loader-runs.jsonl").string(), history_settings)),
        program_log(std::make_shared<davirezar::ProgramLog>(dir.string())) {
    davirezar::attach_program_log(program_log);
    auto progs = davirezar::load_programs(dir.string(), keys, programs_testing::quick_polls);
    worker = std::make_shared<davirezar::WorkerThread>(progs, keys, dir.string(), settings);
    history->load();
    worker->set_history(history);
    const std::weak_ptr<davirezar::WorkerThread> weak = worker;
    endpoint.start(
        0, [weak] { if (auto w = weak.lock()) w->quit(); },
        [weak, log = program_log] {
          auto w = weak.lock();
          return w ? davirezar::status_json(snapshot_of(*w, log.get())) : std::string("{}");
        },
        [weak] {
          auto w = weak.lock();
          return w ? davirezar::metrics_text(snapshot_of(*w), krolib::process_stats()) : std::string();
        });
    EXPECT_TRUE(wait_until([&] { return endpoint.server() != nullptr; }));
    port = endpoint.server()->server_port();
  }
  ~StatusRig() {
    worker->quit();
    davirezar::_quit_it.store(true);
    worker->join();
    for (const auto& [key, prog] : worker->progs->snapshot()) reaper.watch(prog);
    endpoint.stop();
    endpoint.join();
    if (auto srv = endpoint.server()) wait_until([&] { return srv->open_connections() == 0; });
    davirezar::_quit_it.store(false);
  }

  std::shared_ptr<davirezar::RunHistory> history;
  std::shared_ptr<davirezar::ProgramLog> program_log;
  std::shared_ptr<davirezar::WorkerThread> worker;
  davirezar::web::WebEndpoint endpoint{{.serve_timeout = std::chrono::milliseconds(50)}};
  std::uint16_t port = 0;
  programs_testing::Reaper reaper;
};

}  // namespace status_testing
