// The control endpoint on a real server bound to port 0: its routes, CORS for browser pages, its
// thread's start and stop (also a stop that comes first), a taken port, and a real browser.
#include "davirezar/web.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "krolib/error.h"
#include "support/chromium.h"
#include "support/http_client.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using davirezar::web::WebEndpoint;
using davirezar::web::WebSettings;

// The serve loop looks for a stop every 50 ms instead of every second.
const WebSettings quick_stop{.serve_timeout = 50ms};

// An endpoint serving on its own thread, the port read back once the server exists.
struct RunningEndpoint {
  std::atomic<int> quits{0};
  WebEndpoint endpoint{{.request_handler_class = krolib::handler_class<QuickHandler>(), .serve_timeout = 50ms}};
  std::uint16_t port = 0;

  RunningEndpoint() {
    endpoint.start(0, [this] { ++quits; });
    EXPECT_TRUE(wait_until([&] { return endpoint.server() != nullptr; }));
    port = endpoint.server()->server_port();
  }
  ~RunningEndpoint() {
    endpoint.stop();
    endpoint.join();
    if (auto srv = endpoint.server()) wait_until([&] { return srv->open_connections() == 0; });
  }
};

TEST(WebEndpoint, RoutesAnswerAsTheControlEndpointPrescribes) {
  struct Row {
    const char* request;
    int status;
    int quits_after;
    std::optional<std::string> allow;
  };
  const Row rows[] = {
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", 200, 0, std::nullopt},
      {"POST /quit HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200, 1, std::nullopt},
      {"POST /quit HTTP/1.1\r\n\r\n", 200, 2, std::nullopt},
      {"GET /quit HTTP/1.1\r\n\r\n", 405, 2, "OPTIONS, POST"},
      {"PUT /quit HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, 2, "OPTIONS, POST"},
      {"POST /favicon.ico HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, 2, "GET, HEAD, OPTIONS"},
      {"GET / HTTP/1.1\r\n\r\n", 404, 2, std::nullopt},
      {"GET /quit/ HTTP/1.1\r\n\r\n", 404, 2, std::nullopt},
  };
  RunningEndpoint web;
  HttpClient client(web.port);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    const HttpReply reply = client.request(row.request);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.header("Allow"), row.allow);
    EXPECT_EQ(web.quits.load(), row.quits_after);
    if (row.status == 200) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.header("Content-Length"), "0");
    }
  }
}

TEST(WebEndpoint, StatusRoutesAreReadOnlyGetRoutesUnderTheCorsLayer) {
  struct Row {
    const char* request;
    int status;
    std::optional<std::string> content_type;
    std::optional<std::string> allow;
    bool body_expected;
  };
  const Row rows[] = {
      {"GET /status.json HTTP/1.1\r\n\r\n", 200, "application/json", std::nullopt, true},
      {"HEAD /status.json HTTP/1.1\r\n\r\n", 200, "application/json", std::nullopt, false},
      {"GET /status HTTP/1.1\r\n\r\n", 200, "text/html; charset=utf-8", std::nullopt, true},
      {"HEAD /status HTTP/1.1\r\n\r\n", 200, "text/html; charset=utf-8", std::nullopt, false},
      {"POST /status.json HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "text/html; charset=utf-8", "GET, HEAD, OPTIONS", true},
      {"DELETE /status HTTP/1.1\r\n\r\n", 405, "text/html; charset=utf-8", "GET, HEAD, OPTIONS", true},
      {"GET /status/ HTTP/1.1\r\n\r\n", 404, "text/html; charset=utf-8", std::nullopt, true},
      {"GET / HTTP/1.1\r\n\r\n", 404, "text/html; charset=utf-8", std::nullopt, true},
  };
  std::atomic<int> quits{0};
  std::atomic<int> reads{0};
  WebEndpoint endpoint(quick_stop);
  endpoint.start(0, [&] { ++quits; }, [&] {
    ++reads;
    return std::string(R"({"phase": "monitoring"})");
  });
  ASSERT_TRUE(wait_until([&] { return endpoint.server() != nullptr; }));
  {
    HttpClient client(endpoint.server()->server_port());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.request);
      const bool head = std::string_view(row.request).starts_with("HEAD");
      const HttpReply reply = client.request(row.request, head);
      EXPECT_EQ(reply.status, row.status);
      EXPECT_EQ(reply.header("Content-Type"), row.content_type);
      EXPECT_EQ(reply.header("Allow"), row.allow);
      EXPECT_EQ(!reply.body.empty(), row.body_expected);
      if (row.status == 200) {
        EXPECT_EQ(reply.header("Cache-Control"), "no-store");
      }
    }
    const HttpReply json = client.request("GET /status.json HTTP/1.1\r\nOrigin: http://127.0.0.1:9\r\n\r\n");
    EXPECT_EQ(json.body, R"({"phase": "monitoring"})");
    EXPECT_EQ(json.header("Access-Control-Allow-Origin"), "*");
    const HttpReply page = client.request("GET /status HTTP/1.1\r\n\r\n");
    // Self-contained: it fetches its data and loads nothing else.
    EXPECT_NE(page.body.find("fetch(\"status.json\""), std::string::npos);
    for (const char* outside : {"<link", "src=", "@import", "url(", "https://"})
      EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
  }
  EXPECT_EQ(quits.load(), 0);
  EXPECT_EQ(reads.load(), 3);  // the two GETs and the HEAD; the others never reach it
  endpoint.stop();
  endpoint.join();
}

TEST(WebEndpoint, StatusWithoutAStatusFunctionIsUnavailable) {
  RunningEndpoint web;
  HttpClient client(web.port);
  EXPECT_EQ(client.request("GET /status.json HTTP/1.1\r\n\r\n").status, 503);
  EXPECT_EQ(client.request("GET /status HTTP/1.1\r\n\r\n").status, 200);
}

TEST(WebEndpoint, CrossOriginPreflightAndPostFromAnIpv4ClientSucceed) {
  LogCapture log;
  RunningEndpoint web;
  HttpClient client(web.port);
  const HttpReply preflight = client.request(
      "OPTIONS /quit HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:9\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "OPTIONS, POST");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(web.quits.load(), 0);
  const HttpReply post = client.request(
      "POST /quit HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:9\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(web.quits.load(), 1);
  EXPECT_TRUE(wait_until([&] { return log.contains("DEBUG: ::ffff:127.0.0.1 \"POST /quit HTTP/1.1\" 200 0"); }));
}

TEST(WebEndpoint, ThreadStartsWithItsLogLineAndStopsWithinAboutASecond) {
  LogCapture log;
  WebEndpoint endpoint;
  endpoint.start(0, [] {});
  ASSERT_TRUE(wait_until([&] { return endpoint.server() != nullptr; }));
  EXPECT_TRUE(log.contains("DEBUG: starting web on port 0"));
  EXPECT_TRUE(endpoint.is_alive());
  // A client holding a kept connection does not hold the stop up.
  HttpClient kept(endpoint.server()->server_port());
  EXPECT_EQ(kept.request("GET /favicon.ico HTTP/1.1\r\n\r\n").status, 200);
  // The access line follows the answer on the connection's thread, which the stop lets go: the
  // capture must not end beneath it.
  ASSERT_TRUE(wait_until([&] {
    const auto records = log.records();
    return std::any_of(records.begin(), records.end(),
                       [](const std::string& r) { return r.find("\"GET /favicon.ico HTTP/1.1\" 200") != std::string::npos; });
  }));
  const auto start = std::chrono::steady_clock::now();
  endpoint.stop();
  endpoint.join();
  // At most one serve period (1 s) is expected; below the kept connection's 5-second keep-alive,
  // which a stop that waited for it would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(endpoint.is_alive());
  EXPECT_TRUE(log.contains("DEBUG: stopping web"));
}

TEST(WebEndpoint, StopThatComesBeforeTheServerExistsStillEndsTheThread) {
  struct Row {
    const char* name;
    bool stop_before_start;
  };
  for (const Row row : {Row{"stop before the thread starts", true}, Row{"stop right after it starts", false}}) {
    SCOPED_TRACE(row.name);
    WebEndpoint endpoint(quick_stop);
    if (row.stop_before_start) endpoint.stop();
    endpoint.start(0, [] {});
    if (!row.stop_before_start) endpoint.stop();
    EXPECT_TRUE(wait_until([&] { return !endpoint.is_alive(); }, 3s));
    endpoint.join();
  }
}

TEST(WebEndpoint, TakenPortEndsOnlyTheEndpointThreadWithTheCriticalLine) {
  LogCapture log;
  krolib::KroHttpServer other("::", 0, [](const krolib::KroRequest&) { return krolib::KroResponse{}; });
  WebEndpoint endpoint(quick_stop);
  endpoint.start(other.server_port(), [] {});
  EXPECT_TRUE(wait_until([&] { return !endpoint.is_alive(); }, 5s));
  EXPECT_EQ(endpoint.server(), nullptr);
  EXPECT_TRUE(log.contains("CRITICAL: unhandled exception in thread web")) << log.text();
  endpoint.stop();
  endpoint.join();
  EXPECT_TRUE(log.contains("DEBUG: stopping web"));
}

TEST(WebModule, StartServesOnTheEndpointThreadUntilStop) {
  std::atomic<int> quits{0};
  davirezar::web::start(0, [&] { ++quits; });
  ASSERT_TRUE(wait_until([] { return davirezar::web::endpoint().server() != nullptr; }));
  {
    HttpClient client(davirezar::web::endpoint().server()->server_port());
    EXPECT_EQ(client.request("POST /quit HTTP/1.1\r\nConnection: close\r\n\r\n").status, 200);
  }
  EXPECT_EQ(quits.load(), 1);
  davirezar::web::stop();
  davirezar::web::join();
  EXPECT_FALSE(davirezar::web::endpoint().is_alive());
  EXPECT_FALSE(davirezar::web::basedir().empty());
}

// A page on one loopback origin posts to the endpoint on another, with a JSON content type, so
// the browser sends a CORS preflight first; the page reports what its fetch saw.
TEST(WebEndpointWithChromium, CrossOriginFetchFromABrowserPageQuits) {
  if (const auto reason = Chromium::unavailable()) GTEST_SKIP() << *reason;
  LogCapture log;
  RunningEndpoint web;
  QuitPage page(web.port);
  Chromium browser(page.url());
  const bool reported =
      wait_until([&] { return !page.reports().empty() || browser.exited(); }, 60s);
  if (browser.exited() && web.quits.load() == 0)
    GTEST_SKIP() << "chromium cannot run here (exit " << browser.returncode().value_or(-1) << "):\n" << browser.output();
  ASSERT_TRUE(reported) << browser.output();
  EXPECT_EQ(page.reports(), std::vector<std::string>{"status=200"});
  EXPECT_EQ(web.quits.load(), 1);
  EXPECT_TRUE(log.contains("DEBUG: ::ffff:127.0.0.1 \"OPTIONS /quit HTTP/1.1\" 200 0")) << log.text();
  EXPECT_TRUE(log.contains("DEBUG: ::ffff:127.0.0.1 \"POST /quit HTTP/1.1\" 200 0")) << log.text();
}

TEST(ControlPort, IsThePort7782UnlessTheTestBuildIsGivenANumberFrom1To65535) {
  EXPECT_EQ(davirezar::web::web_port, 7782);
  const std::string variable(davirezar::web::control_port_variable);
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;  // nullopt: ValueError
  } rows[] = {
      {std::nullopt, 7782}, {"7783", 7783}, {"1", 1},       {"65535", 65535},  {"0", std::nullopt},
      {"65536", std::nullopt}, {"-1", std::nullopt},         {"+7783", std::nullopt}, {" 7783", std::nullopt},
      {"7783 ", std::nullopt}, {"", std::nullopt},           {"web", std::nullopt},   {"077830", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.value_or("(not set)"));
    const ScopedEnv env(variable, row.value);
    if (row.port)
      EXPECT_EQ(davirezar::web::control_port(), *row.port);
    else
      EXPECT_THROW(davirezar::web::control_port(), krolib::ValueError);
  }
}

}  // namespace
