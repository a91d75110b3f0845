// The routing layer and the CORS layer, fed request data directly; one pass through a real
// server checks that they compose with it.
#include "krolib/http_routing.h"

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace {

using krolib::KroRequest;
using krolib::KroResponse;

KroRequest request(std::string method, std::string path,
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
  KroRequest r;
  r.environ.emplace("REQUEST_METHOD", std::move(method));
  r.environ.emplace("PATH_INFO", std::move(path));
  for (auto& [k, v] : extra) r.environ.emplace(std::move(k), std::move(v));
  return r;
}

std::string drain(KroResponse& r) {
  std::string out;
  while (auto block = r.body.next()) out += *block;
  return out;
}

krolib::KroRouter sample_router() {
  krolib::KroRouter router;
  router.route("/page", [](const KroRequest&) { return KroResponse{"200 OK", {{"Content-Type", "text/plain"}}, "page"}; });
  router.route("/quit", [](const KroRequest&) { return KroResponse{"200 OK", {}, "quit"}; }, {"POST"});
  router.route("/quit", [](const KroRequest&) { return KroResponse{"200 OK", {}, "deleted"}; }, {"delete"});
  return router;
}

TEST(KroRouter, RoutesByPathThenMethodWithStandardAnswers) {
  struct Row {
    const char* method;
    const char* path;
    const char* status;
    const char* body;                   // nullptr: not checked
    std::optional<std::string> allow;   // the Allow header
  };
  const Row rows[] = {
      {"GET", "/page", "200 OK", "page", std::nullopt},
      {"POST", "/quit", "200 OK", "quit", std::nullopt},
      {"DELETE", "/quit", "200 OK", "deleted", std::nullopt},
      {"GET", "/quit", "405 Method Not Allowed", nullptr, "DELETE, OPTIONS, POST"},
      {"POST", "/page", "405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"},
      {"HEAD", "/page", "200 OK", "", std::nullopt},
      {"OPTIONS", "/quit", "200 OK", "", "DELETE, OPTIONS, POST"},
      {"GET", "/", "404 Not Found", nullptr, std::nullopt},
      {"POST", "/page/", "404 Not Found", nullptr, std::nullopt},
      {"get", "/page", "405 Method Not Allowed", nullptr, "GET, HEAD, OPTIONS"},
  };
  const krolib::KroRouter router = sample_router();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    KroResponse r = router(request(row.method, row.path));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.headers.get("Allow"), row.allow);
    const std::string body = drain(r);
    if (row.body != nullptr) {
      EXPECT_EQ(body, row.body);
    }
    if (r.status[0] == '4') {
      EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(body.find(std::string(r.status).substr(4)), std::string::npos) << body;
      EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(body.size()));
    }
  }
}

TEST(KroRouter, HeadKeepsTheLengthOfTheGetAnswerWithoutItsBody) {
  bool closed = false;
  krolib::KroRouter router;
  router.route("/x", [&](const KroRequest&) {
    KroResponse r{"200 OK", {}, "12345"};
    r.body.on_close([&] { closed = true; });
    return r;
  });
  KroResponse r = router(request("HEAD", "/x"));
  EXPECT_EQ(r.headers.get("Content-Length"), "5");
  EXPECT_EQ(drain(r), "");
  EXPECT_TRUE(closed);
}

TEST(KroCors, AnyOriginIsAllowedOnEveryAnswerAndPreflightsGetMethodsAndHeaders) {
  struct Row {
    const char* name;
    KroRequest req;
    const char* status;
    std::optional<std::string> allow_origin;
    std::optional<std::string> allow_methods;
    std::optional<std::string> allow_headers;
  };
  const std::string origin = "http://127.0.0.1:1234";
  const Row rows[] = {
      {"same-origin request", request("POST", "/quit"), "200 OK", std::nullopt, std::nullopt, std::nullopt},
      {"cross-origin POST", request("POST", "/quit", {{"HTTP_ORIGIN", origin}}), "200 OK", "*", std::nullopt,
       std::nullopt},
      {"preflight",
       request("OPTIONS", "/quit",
               {{"HTTP_ORIGIN", origin},
                {"HTTP_ACCESS_CONTROL_REQUEST_METHOD", "POST"},
                {"HTTP_ACCESS_CONTROL_REQUEST_HEADERS", "content-type"}}),
       "200 OK", "*", "DELETE, OPTIONS, POST", "content-type"},
      {"preflight without requested headers",
       request("OPTIONS", "/page", {{"HTTP_ORIGIN", origin}, {"HTTP_ACCESS_CONTROL_REQUEST_METHOD", "GET"}}), "200 OK",
       "*", "GET, HEAD, OPTIONS", std::nullopt},
      {"plain OPTIONS with origin", request("OPTIONS", "/page", {{"HTTP_ORIGIN", origin}}), "200 OK", "*",
       std::nullopt, std::nullopt},
      {"preflight of an unknown path",
       request("OPTIONS", "/nope", {{"HTTP_ORIGIN", origin}, {"HTTP_ACCESS_CONTROL_REQUEST_METHOD", "POST"}}),
       "404 Not Found", "*", std::nullopt, std::nullopt},
      {"cross-origin GET of a POST route", request("GET", "/quit", {{"HTTP_ORIGIN", origin}}),
       "405 Method Not Allowed", "*", std::nullopt, std::nullopt},
  };
  const krolib::KroApplication app = krolib::cors(sample_router());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const KroResponse r = app(row.req);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), row.allow_origin);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), row.allow_methods);
    EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), row.allow_headers);
    EXPECT_FALSE(r.headers.contains("Access-Control-Allow-Credentials"));
  }
}

TEST(KroCors, PreflightWithoutAllowHeaderGetsTheDefaultMethods) {
  const krolib::KroApplication app =
      krolib::cors([](const KroRequest&) { return KroResponse{"204 No Content", {}, {}}; }, {.max_age = 600});
  const KroResponse r = app(request("OPTIONS", "/", {{"HTTP_ORIGIN", "null"}, {"HTTP_ACCESS_CONTROL_REQUEST_METHOD", "PUT"}}));
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), krolib::KroCorsOptions{}.default_methods);
  EXPECT_EQ(r.headers.get("Access-Control-Max-Age"), "600");
}

TEST(KroRouter, ServesThroughTheRealServer) {
  kro_testing::TestServer server(krolib::cors(sample_router()));
  kro_testing::HttpClient client(server.port());
  const kro_testing::HttpReply head =
      client.request("HEAD /page HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "4");
  EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
  const kro_testing::HttpReply missing = client.request("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(client.request("GET /page HTTP/1.1\r\nHost: x\r\n\r\n").body, "page");
}

}  // namespace
