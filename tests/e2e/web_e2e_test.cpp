// The control endpoint of the real loader, each test's on a free port of its own (and one on the
// product's port 7782): POST /quit ends the run, the other requests change nothing, a taken port
// leaves the supervisor running without the endpoint, and a browser page on another loopback
// origin can ask it to quit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "davirezar/web.h"
#include "krolib/http_server.h"
#include "support/chromium.h"
#include "support/http_client.h"
#include "support/testing.h"

extern char** environ;

namespace {

using namespace kro_testing;

class WebE2e : public ::testing::Test {
 protected:
  WebE2e() {
    fs::create_directories(dir / "data");
    const fs::path home = dir / "home_a.ini";
    fs::create_directories(home);
    write_file(dir / "data" / "a.ini", refprog_definition(home));
    write_file(dir / "data" / "load.list", "a.ini\n");
  }

  std::unique_ptr<AsyncRun> start_loader() {
    return std::make_unique<AsyncRun>(
        std::vector<std::string>{KRO_LOADER_BIN, "-d", (dir / "data").string(), "-s"}, dir.path());
  }

  std::vector<std::string> records() const { return _log.records(); }
  bool logged(const std::string& record) const { return _log.contains(record); }
  ::testing::AssertionResult wait_logged(const std::string& record, std::chrono::milliseconds timeout = 30s) const {
    return _log.wait_for(record, timeout);
  }
  // The worker stopped every program, each with success.
  bool programs_stopped() const { return logged("DEBUG: stop_states: {\"a.ini\": true}"); }

  // Once the programs run and the endpoint answers.
  void wait_until_serving() {
    ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
    ASSERT_TRUE(logged(fmt::format("DEBUG: starting web on port {}", port())));
    ASSERT_FALSE(logged("CRITICAL: unhandled exception in thread web"));
    ASSERT_TRUE(wait_until([this] {
      try {
        HttpClient probe(port());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
  }

  std::uint16_t port() const { return root.port(); }

  TestRoot root;
  TempDir dir;

 private:
  LogTail _log{root.log()};
  ScopedEnv _platform{"QT_QPA_PLATFORM", "offscreen"};
};

TEST_F(WebE2e, PostQuitStopsTheProgramsAndTheLoaderExitsZero) {
  auto loader = start_loader();
  wait_until_serving();
  HttpClient client(port());
  const HttpReply reply = client.request("POST /quit HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("Content-Length"), "0");
  // A kept connection does not hold the loader's end up.
  EXPECT_EQ(loader->wait().status, 0) << loader->err();
  EXPECT_TRUE(programs_stopped());
  EXPECT_TRUE(logged("DEBUG: ::ffff:127.0.0.1 \"POST /quit HTTP/1.1\" 200 0"));
  EXPECT_TRUE(logged("INFO: exited program monitoring loop"));
  EXPECT_FALSE(logged("INFO: detected quit signal, breaking out of loop"));
  EXPECT_TRUE(logged("DEBUG: stopping web"));
  EXPECT_EQ(records().back(), "INFO: exit");
}

// Scrapes that keep coming while the loader exits: connection threads still answer and log their
// lines as the process ends. A record written into the log after its end crashed the process, and
// shows under the sanitizers as a report and a failing exit status. Each run quits in another
// moment of the scrapes.
TEST_F(WebE2e, ScrapesThatKeepComingWhileTheLoaderExitsLeaveItAnExitZeroWithoutASanitizerReport) {
  constexpr int runs = 3, scrapers_n = 4, requests_per_connection = 20;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    auto loader = start_loader();
    wait_until_serving();
    std::atomic<bool> scraping{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> scrapers;
    for (int t = 0; t < scrapers_n; ++t)
      scrapers.emplace_back([&] {
        while (scraping.load()) {
          try {
            HttpClient client(port());
            for (int i = 0; i < requests_per_connection && scraping.load(); ++i) {
              client.request("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
              ++answered;
            }
          } catch (const std::exception&) {
            // The loader has gone, or is going.
          }
        }
      });
    EXPECT_TRUE(wait_until([&] { return answered.load() > 10 * (run + 1); }));
    HttpClient(port()).request("POST /quit HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    const RunResult r = loader->wait();
    scraping = false;
    for (auto& t : scrapers) t.join();
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error"})
      EXPECT_EQ(r.err.find(report), std::string::npos) << r.err;
    EXPECT_TRUE(programs_stopped());
  }
}

TEST_F(WebE2e, OtherRequestsAreAnsweredAndChangeNothing) {
  auto loader = start_loader();
  wait_until_serving();
  struct Row {
    const char* request;
    int status;
  };
  const Row rows[] = {
      {"GET /quit HTTP/1.1\r\n\r\n", 405},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\n\r\n", 404},
  };
  {
    HttpClient client(port());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.request);
      const HttpReply reply = client.request(row.request);
      EXPECT_EQ(reply.status, row.status);
      if (row.status == 200) {
        EXPECT_EQ(reply.body, "");
      }
    }
  }
  {
    // Over IPv6 too: the endpoint listens on every address.
    std::unique_ptr<HttpClient> v6;
    try {
      v6 = std::make_unique<HttpClient>(port(), true);
    } catch (const std::exception&) {
    }
    if (v6) {
      EXPECT_EQ(v6->request("GET /favicon.ico HTTP/1.1\r\n\r\n").status, 200);
    }
  }
  EXPECT_TRUE(wait_until([&] {
    const auto recs = records();
    return std::any_of(recs.begin(), recs.end(), [](const std::string& r) {
      return r.starts_with("DEBUG: ::ffff:127.0.0.1 \"GET / HTTP/1.1\" 404 ");
    });
  }));
  // Nothing of that asked the supervisor to quit.
  EXPECT_TRUE(loader->running());
  EXPECT_FALSE(logged("INFO: exited program monitoring loop"));
  EXPECT_FALSE(programs_stopped());
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, dir.path()).status, 0);
  EXPECT_EQ(loader->wait().status, 0) << loader->err();
}

TEST_F(WebE2e, StatusShowsTheRunningSupervisorAndItsRunJoinsTheHistory) {
  const fs::path history = root.path() / "log" / "loader-runs.jsonl";
  const auto history_lines = [&] { return fs::exists(history) ? split_lines(read_file(history)).size() : 0; };
  const std::size_t before = history_lines();
  auto loader = start_loader();
  wait_until_serving();
  HttpClient client(port());
  const HttpReply json = client.request("GET /status.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  // Waiting before the first pass, or monitoring already.
  EXPECT_TRUE(json.body.find(R"("phase": "waiting")") != std::string::npos ||
              json.body.find(R"("phase": "monitoring")") != std::string::npos)
      << json.body;
  EXPECT_NE(json.body.find(R"("key": "a.ini", "definition": "a.ini", "state": "running", "pid": )"), std::string::npos)
      << json.body;
  EXPECT_NE(json.body.find(R"("runs": [)"), std::string::npos) << json.body;
  const HttpReply page = client.request("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>loader status</title>"), std::string::npos);
  EXPECT_EQ(history_lines(), before + 1);
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, dir.path()).status, 0);
  EXPECT_EQ(loader->wait().status, 0) << loader->err();
  EXPECT_TRUE(programs_stopped());
  EXPECT_EQ(history_lines(), before + 1);  // one record per start phase
}

TEST_F(WebE2e, TakenPortLeavesTheSupervisorRunningWithoutTheEndpoint) {
  // Another process holds the port; here it is this test's own server.
  const krolib::KroHttpServer holder("::", port(), [](const krolib::KroRequest&) {
    return krolib::KroResponse{"418 Teapot", {}, "holder"};
  });
  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("CRITICAL: unhandled exception in thread web")) << loader->err();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop"));
  EXPECT_TRUE(loader->running());
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, dir.path()).status, 0);
  EXPECT_EQ(loader->wait().status, 0) << loader->err();
  EXPECT_TRUE(programs_stopped());
  EXPECT_TRUE(logged("DEBUG: stopping web"));
  EXPECT_EQ(records().back(), "INFO: exit");
}

TEST_F(WebE2e, WithoutAPortFromTheEnvironmentTheEndpointStartsOnTheProductsPort7782) {
  // Bound or not (another process may hold the port), the loader runs on and ends on the quit file.
  const ScopedEnv default_port(std::string(davirezar::web::control_port_variable), std::nullopt);
  auto loader = start_loader();
  ASSERT_TRUE(wait_logged("INFO: all programs started, entering monitoring loop")) << loader->err();
  EXPECT_TRUE(wait_logged("DEBUG: starting web on port 7782"));
  EXPECT_EQ(run_command({KRO_LOADER_BIN, "-u"}, dir.path()).status, 0);
  EXPECT_EQ(loader->wait().status, 0) << loader->err();
  EXPECT_TRUE(programs_stopped());
}

TEST_F(WebE2e, BrowserPageOnAnotherOriginMakesTheSupervisorQuit) {
  if (const auto reason = Chromium::unavailable()) GTEST_SKIP() << *reason;
  auto loader = start_loader();
  wait_until_serving();
  QuitPage page(port());
  Chromium browser(page.url());
  wait_until([&] { return !loader->running() || browser.exited(); }, 60s);
  if (browser.exited() && loader->running())
    GTEST_SKIP() << "chromium cannot run here (exit " << browser.returncode().value_or(-1) << "):\n" << browser.output();
  EXPECT_EQ(loader->wait().status, 0) << loader->err();
  EXPECT_TRUE(programs_stopped());
  EXPECT_TRUE(logged("DEBUG: ::ffff:127.0.0.1 \"OPTIONS /quit HTTP/1.1\" 200 0"));
  EXPECT_TRUE(logged("DEBUG: ::ffff:127.0.0.1 \"POST /quit HTTP/1.1\" 200 0"));
  EXPECT_TRUE(wait_until([&] { return !page.reports().empty(); })) << browser.output();
  EXPECT_EQ(page.reports(), std::vector<std::string>{"status=200"});
}

}  // namespace
