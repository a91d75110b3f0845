// The embedded HTTP server: the grammar of a request head over a connection in memory; over real
// loopback sockets connection handling, keep-alive, limits, error answers, the request data and
// the log lines; and real clients (curl).
#include "krolib/http_server.h"

#include <gtest/gtest.h>

#include "krolib/http_routing.h"

#include <memory>
#include <vector>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "krolib/error.h"
#include "krolib/logging.h"
#include "support/http_client.h"
#include "support/memory_connection.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using krolib::KroRequest;
using krolib::KroResponse;

// Answers every request with "ok" (or the body it has read, for POST).
KroResponse echo_app(const KroRequest& r) {
  KroResponse resp;
  resp.headers.add("Content-Type", "text/plain");
  if (r.get("REQUEST_METHOD") == "POST") {
    resp.body = r.input->read(1 << 20);
  } else {
    resp.body = "ok";
  }
  return resp;
}

std::string get(const std::string& path = "/", const std::string& version = "HTTP/1.1",
                const std::string& extra = "") {
  return "GET " + path + " " + version + "\r\nHost: test\r\n" + extra + "\r\n";
}

TEST(KroHttpServer, TwoRequestsOnOneHttp11ConnectionAreBothAnswered) {
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const HttpReply reply = client.request(get());
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body, "ok");
    EXPECT_EQ(reply.header("Content-Length"), "2");
  }
  EXPECT_EQ(server.server().open_connections(), 1u);
}

TEST(KroHttpServer, ConnectionHeaderAndVersionDecideWhetherTheConnectionStays) {
  struct Row {
    const char* name;
    const char* version;
    const char* connection;
    bool stays;
  };
  const Row rows[] = {
      {"1.0 without header", "HTTP/1.0", nullptr, false},
      {"1.0 with keep-alive", "HTTP/1.0", "keep-alive", true},
      {"1.0 with Keep-Alive", "HTTP/1.0", "Keep-Alive", true},
      {"1.1 without header", "HTTP/1.1", nullptr, true},
      {"1.1 with close", "HTTP/1.1", "close", false},
      {"1.1 with CLOSE", "HTTP/1.1", "CLOSE", false},
      {"1.1 with keep-alive", "HTTP/1.1", "keep-alive", true},
  };
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient client(server.port());
    const std::string extra = row.connection ? std::string("Connection: ") + row.connection + "\r\n" : "";
    EXPECT_EQ(client.request(get("/", row.version, extra)).status, 200);
    if (row.stays) {
      EXPECT_EQ(client.request(get()).body, "ok");
    } else {
      EXPECT_TRUE(client.closed_within(2s));
    }
  }
}

TEST(KroHttpServer, SilentKeptConnectionClosesAfterKeepaliveTimeoutWithDebugLine) {
  LogCapture log;
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  ASSERT_EQ(client.request(get()).status, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.closed_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_TRUE(wait_until([&] { return log.contains("DEBUG: idle keep-alive connection closed"); }));
}

// The one test that runs with the real setting, 5 seconds.
TEST(KroHttpServer, DefaultKeepaliveTimeoutIsFiveSeconds) {
  TestServer server(echo_app);
  HttpClient client(server.port());
  ASSERT_EQ(client.request(get()).status, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.closed_within(4500ms));
  EXPECT_TRUE(client.closed_within(5s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LE(waited, 9500ms);
}

TEST(KroHttpServer, FirstRequestAfterAPauseLongerThanTheKeepaliveTimeoutIsServed) {
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  // The pause is the point of the test: the first request of a connection is not bound by the
  // keep-alive limit (only by the longer head limit).
  std::this_thread::sleep_for(std::chrono::duration<double>(QuickHandler::quick_keepalive * 4));
  EXPECT_FALSE(client.eof());
  EXPECT_EQ(client.request(get()).body, "ok");
}

TEST(KroHttpServer, RequestLineOf65536BytesIsParsedAndOneByteMoreGets414) {
  struct Row {
    std::size_t line_size;
    int status;
  };
  const Row rows[] = {{65536, 404}, {65537, 414}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line_size);
    LogCapture log;
    TestServer server(
        [](const KroRequest& r) {
          KroResponse resp;
          resp.status = "404 Not Found";
          resp.body = std::to_string(r.get("PATH_INFO").size());
          return resp;
        },
        krolib::handler_class<QuickHandler>());
    HttpClient client(server.port());
    const std::string fixed = "GET / HTTP/1.1\r\n";
    const std::string line = "GET /" + std::string(row.line_size - fixed.size(), 'a') + " HTTP/1.1\r\n";
    ASSERT_EQ(line.size(), row.line_size);
    const HttpReply reply = client.request(line + "Host: x\r\n\r\n");
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 414) {
      EXPECT_EQ(reply.status_line, "HTTP/1.1 414 URI Too Long");
      EXPECT_EQ(reply.header("Connection"), "close");
      EXPECT_TRUE(client.closed_within(3s));
      EXPECT_TRUE(wait_until([&] { return log.contains("DEBUG: ::ffff:127.0.0.1 \"\" 414 -"); }));
      EXPECT_TRUE(log.contains("ERROR: ::ffff:127.0.0.1 code 414, message request line too long"));
    } else {
      EXPECT_EQ(reply.body, std::to_string(row.line_size - fixed.size() + 1));
    }
  }
}

TEST(KroHttpServer, EmptyRequestLineClosesTheConnectionWithoutAnswer) {
  LogCapture log;
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  client.send("\r\n");
  std::string extra;
  EXPECT_TRUE(client.closed_within(3s, &extra));
  EXPECT_EQ(extra, "");
  EXPECT_TRUE(wait_until([&] { return server.server().open_connections() == 0; }));
  EXPECT_EQ(log.text(), "");
}

// The access line of an error answer follows its ERROR line at once.
bool logged_refusal(const LogCapture& log, const std::string& peer, int status, const std::string& message) {
  const auto records = log.records();
  const std::string error = "ERROR: " + peer + " code " + std::to_string(status) + ", message " + message;
  for (std::size_t i = 0; i + 1 < records.size(); ++i)
    if (records[i] == error && records[i + 1].rfind("DEBUG: " + peer + " \"", 0) == 0 &&
        records[i + 1].ends_with("\" " + std::to_string(status) + " -"))
      return true;
  return false;
}

TEST(KroHttpServer, MalformedRequestsGetAnErrorAnswerTwoLogLinesAndAClosedConnection) {
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string message;
  };
  const std::string many_headers = [] {
    std::string h;
    for (int i = 0; i < 101; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  // 70 lines of 1000 bytes: fewer than 100 headers, more than 65536 bytes.
  const std::string long_block = [] {
    std::string h;
    for (int i = 0; i < 70; ++i) h += "X-H" + std::to_string(i) + ": " + std::string(990, 'v') + "\r\n";
    return h;
  }();
  // A TLS client hello where a request line belongs, NUL bytes included.
  static constexpr char garbage_bytes[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 x y\r\n\r\n";
  const std::string garbage(garbage_bytes, sizeof garbage_bytes - 1);
  const Row rows[] = {
      {"two words", "GET /\r\n\r\n", 400, "bad request syntax (GET /)"},
      {"four words", "GET / HTTP/1.1 x\r\n\r\n", 400, "bad request syntax (GET / HTTP/1.1 x)"},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", 400, "bad request version (FTP/1.0)"},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n", 505, "invalid HTTP version (HTTP/2.0)"},
      {"version 1.2", "GET / HTTP/1.2\r\n\r\n", 400, "bad version"},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", 400, "bad version"},
      {"version 1.10", "GET / HTTP/1.10\r\n\r\n", 400, "bad version"},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", 400, "bad method"},
      {"control byte in the target", "GET /\x01 HTTP/1.1\r\n\r\n", 400, "bad target"},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, "bad field"},
      {"blank in a header name", "GET / HTTP/1.1\r\nX Y: 1\r\n\r\n", 400, "bad field"},
      {"blank before the first header", "GET / HTTP/1.1\r\n X: 1\r\n\r\n", 400, "bad field"},
      {"control byte in a value", "GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n", 400, "bad value"},
      {"carriage return inside a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, "bad line ending"},
      {"line of a lone carriage return", "GET / HTTP/1.1\r\n\r\r\n\r\n", 400, "bad line ending"},
      {"Connection not a list of tokens", "GET / HTTP/1.1\r\nConnection: close\"\r\n\r\n", 400, "bad value"},
      {"header line too long", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 431,
       "header line too long"},
      {"101 headers", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", 431, "too many headers"},
      {"header block too long", "GET / HTTP/1.1\r\n" + long_block + "\r\n", 431, "header block too long"},
      {"limit wins over an earlier fault", "GET / HTTP/1.1\r\nHost x\r\n" + many_headers + "\r\n", 431,
       "too many headers"},
      {"folded value past 4096 bytes",
       "GET / HTTP/1.1\r\nX: " + std::string(4000, 'a') + "\r\n " + std::string(200, 'b') + "\r\n\r\n", 431,
       "header limit exceeded"},
      {"garbage", garbage, 400, "bad request version (y)"},
      {"length and chunked (smuggling)",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "bad Transfer-Encoding"},
      {"chunked and length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400,
       "bad Content-Length"},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "bad Transfer-Encoding"},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400,
       "bad Content-Length"},
      {"two different lengths in one list", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nhello", 400,
       "bad Content-Length"},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: five\r\n\r\n", 400, "bad Content-Length"},
      {"length with a sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400, "bad Content-Length"},
      {"transfer coding not chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       "unsupported transfer encoding"},
      {"chunked not the last coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400,
       "unsupported transfer encoding"},
  };
  const std::string peer(memory_peer);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    const MemoryTranscript transcript = serve_in_memory(echo_app, row.request, krolib::handler_class<QuickHandler>());
    const std::vector<HttpReply> replies = split_replies(transcript.sent);
    ASSERT_EQ(replies.size(), 1u) << transcript.sent;
    const HttpReply& reply = replies.front();
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.header("Content-Type"), "text/html;charset=utf-8");
    EXPECT_NE(reply.body.find(std::to_string(row.status)), std::string::npos);
    EXPECT_TRUE(reply.header("Server").has_value());
    EXPECT_TRUE(reply.header("Date").has_value());
    EXPECT_TRUE(transcript.closed);
    EXPECT_TRUE(transcript.lingered);
    EXPECT_TRUE(wait_until([&] { return logged_refusal(log, peer, row.status, row.message); })) << log.text();
  }
}

TEST(KroHttpServer, HeadsWithinTheGrammarAreServed) {
  struct Row {
    const char* name;
    std::string request;
    std::string body;  // the POST body, or the X-Fold header as the application sees it
    std::size_t max_read = std::numeric_limits<std::size_t>::max();
  };
  const Row rows[] = {
      {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi", "hi"},
      {"the same length twice in one list", "POST / HTTP/1.1\r\nContent-Length: 2 , 2\r\n\r\nhi", "hi"},
      {"folded lines joined by one blank", "GET / HTTP/1.1\r\nX-Fold: a \r\n  b\r\n\tc\r\n\r\n", "a b c"},
      {"an empty first line replaced by the fold", "GET / HTTP/1.1\r\nX-Fold:\r\n b\r\n\r\n", "b"},
      {"blanks around a value dropped", "GET / HTTP/1.1\r\nX-Fold: \t v w \t\r\n\r\n", "v w"},
      {"bytes from 0x80 in a value", "GET / HTTP/1.1\r\nX-Fold: caf\xe9\r\n\r\n", "caf\xc3\xa9"},
      {"every byte in a receive of its own", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "hi", 1},
  };
  const krolib::KroApplication app = [](const KroRequest& r) {
    if (r.get("REQUEST_METHOD") == "POST") return echo_app(r);
    return KroResponse{"200 OK", {}, r.get("HTTP_X_FOLD", "<absent>")};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MemoryTranscript transcript =
        serve_in_memory(app, row.request, krolib::handler_class<QuickHandler>(), row.max_read);
    const std::vector<HttpReply> replies = split_replies(transcript.sent);
    ASSERT_EQ(replies.size(), 1u) << transcript.sent;
    EXPECT_EQ(replies.front().status, 200);
    EXPECT_EQ(replies.front().body, row.body);
    EXPECT_TRUE(transcript.closed);
    EXPECT_FALSE(transcript.lingered);
  }
}

TEST(KroHttpServer, MalformedRequestOverASocketLeavesAKeptConnectionBe) {
  LogCapture log;
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  // A bystander: a kept connection that must not notice any of this.
  HttpClient bystander(server.port());
  ASSERT_EQ(bystander.request(get()).status, 200);
  HttpClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_EQ(client.read_reply().status, 400);
  EXPECT_TRUE(client.closed_within(3s));
  EXPECT_TRUE(wait_until([&] { return logged_refusal(log, "::ffff:127.0.0.1", 400, "bad field"); })) << log.text();
  EXPECT_EQ(bystander.request(get()).body, "ok");
}

TEST(KroHttpServer, RequestLineSplitsAtAnyBlanksAndALoneLineFeedEndsALine) {
  const std::pair<const char*, std::string> rows[] = {
      {"two blanks", "GET  /  HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"tabs", "GET\t/\tHTTP/1.1\r\nHost: x\r\n\r\n"},
      {"lone line feeds", "GET / HTTP/1.1\nHost: x\n\n"},
      {"lone line feed after the headers", "GET / HTTP/1.1\r\nHost: x\r\n\n"},
  };
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  for (const auto& [name, request] : rows) {
    SCOPED_TRACE(name);
    HttpClient client(server.port());
    const HttpReply reply = client.request(request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
  }
}

TEST(KroHttpServer, ErrorAnswerToHeadHasNoPage) {
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  client.send("HEAD / HTTP/2.0\r\n\r\n");
  const HttpReply reply = client.read_reply(true);
  EXPECT_EQ(reply.status, 505);
  std::string extra;
  EXPECT_TRUE(client.closed_within(3s, &extra));
  EXPECT_EQ(extra, "");
}

// Any body after a HEAD answer's head would be read as the next answer: the router's pages,
// an application's fixed or streamed body and the 500 of a failing application all go without.
TEST(KroHttpServer, HeadAnswersCarryNoBodySoTheNextAnswerStaysInStep) {
  krolib::KroRouter router;
  router.route("/page", [](const KroRequest&) { return KroResponse{"200 OK", {{"Content-Type", "text/plain"}}, "page"}; });
  router.route("/any", [](const KroRequest&) { return KroResponse{"200 OK", {}, "any"}; }, {"GET", "HEAD"});
  router.route("/stream", [](const KroRequest&) {
    KroResponse r;
    int left = 2;
    r.body = krolib::KroBody::from_generator(
        [left]() mutable -> std::optional<std::string> { return left-- > 0 ? std::optional<std::string>("ab") : std::nullopt; });
    return r;
  }, {"GET", "HEAD"});
  router.route("/fail", [](const KroRequest&) -> KroResponse { throw std::runtime_error("boom"); }, {"HEAD"});
  router.route("/quit", [](const KroRequest&) { return KroResponse{"200 OK", {}, "quit"}; }, {"POST"});
  struct Row {
    const char* target;
    int status;
    const char* length;  // nullptr: none
  };
  const Row rows[] = {
      {"/unknown", 404, "207"}, {"/quit", 405, "153"}, {"/page", 200, "4"},
      {"/any", 200, "3"},       {"/fail", 500, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const std::string received = std::string("HEAD ") + row.target + " HTTP/1.1\r\n\r\n" + get("/page");
    const MemoryTranscript transcript =
        serve_in_memory(router, received, krolib::handler_class<QuickHandler>());
    const std::vector<HttpReply> replies = split_replies(transcript.sent, {0});
    ASSERT_EQ(replies.size(), 2u) << transcript.sent;
    EXPECT_EQ(replies[0].status, row.status);
    if (row.length != nullptr) {
      EXPECT_EQ(replies[0].header("Content-Length"), std::string(row.length));
    }
    EXPECT_EQ(replies[0].body, "");
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(replies[1].body, "page");
  }
  const MemoryTranscript streamed =
      serve_in_memory(router, "HEAD /stream HTTP/1.1\r\n\r\n", krolib::handler_class<QuickHandler>());
  const std::vector<HttpReply> replies = split_replies(streamed.sent, {0});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].header("Content-Length"), std::nullopt);
  EXPECT_EQ(replies[0].body, "");
}

TEST(KroHttpServer, LoggedRequestLinesAreCutToTheirLimitWithAnEllipsis) {
  struct Row {
    const char* name;
    std::string target;
    std::string logged;
  };
  const std::string long_target = "/" + std::string(3000, 'x');
  // "é" is two bytes in the log; the cut never splits one.
  const std::string latin1_target = "/" + std::string(1015, 'x') + std::string(10, '\xE9');
  const Row rows[] = {
      {"short", "/short", "GET /short HTTP/1.0"},
      {"exactly at the limit", "/" + std::string(1024 - 14, 'y'), "GET /" + std::string(1024 - 14, 'y') + " HTTP/1.0"},
      {"long", long_target, "GET /" + std::string(1024 - 5, 'x') + "\xE2\x80\xA6"},
      {"cut inside a character", latin1_target,
       "GET /" + std::string(1015, 'x') + "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    serve_in_memory(echo_app, get(row.target, "HTTP/1.0"), krolib::handler_class<QuickHandler>());
    EXPECT_TRUE(log.contains("DEBUG: " + std::string(memory_peer) + " \"" + row.logged + "\" 200 2")) << log.text();
  }
  // A refused line is cut the same way in both of its lines.
  LogCapture log;
  serve_in_memory(echo_app, "GET " + long_target + " HTTP/1.1 x\r\n\r\n", krolib::handler_class<QuickHandler>());
  const std::string cut = "GET /" + std::string(1024 - 5, 'x') + "\xE2\x80\xA6";
  const std::string peer(memory_peer);
  EXPECT_TRUE(log.contains("ERROR: " + peer + " code 400, message bad request syntax (" + cut + ")")) << log.text();
  EXPECT_TRUE(log.contains("DEBUG: " + peer + " \"" + cut + "\" 400 -"));
  EXPECT_EQ(log.text().find(std::string(1100, 'x')), std::string::npos);
}

TEST(KroHttpServer, Expect100ContinueIsAnsweredBeforeTheApplicationRuns) {
  std::atomic<int> calls{0};
  TestServer server(
      [&](const KroRequest& r) {
        ++calls;
        return echo_app(r);
      },
      krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  client.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  const HttpReply interim = client.read_reply(true);
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim.headers.empty());
  client.send("hello");
  EXPECT_EQ(client.read_reply().body, "hello");
  EXPECT_EQ(calls.load(), 1);
}

TEST(KroHttpServer, Http10RequestWithExpectGetsNoInterimAnswer) {
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  client.send("POST / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nhi");
  const HttpReply reply = client.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hi");
}

TEST(KroHttpServer, ClientsAreLoggedByTheirNumericAddressIpv4InMappedForm) {
  struct Row {
    bool ipv6;
    const char* address;
  };
  for (const Row row : {Row{false, "::ffff:127.0.0.1"}, Row{true, "::1"}}) {
    SCOPED_TRACE(row.address);
    LogCapture log;
    std::string remote;
    TestServer server(
        [&](const KroRequest& r) {
          remote = r.get("REMOTE_ADDR");
          return echo_app(r);
        },
        krolib::handler_class<QuickHandler>());
    std::unique_ptr<HttpClient> client;
    try {
      client = std::make_unique<HttpClient>(server.port(), row.ipv6);
    } catch (const std::exception&) {
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    EXPECT_EQ(client->request(get("/p?q=1")).status, 200);
    EXPECT_EQ(remote, row.address);
    EXPECT_TRUE(wait_until(
        [&] { return log.contains(std::string("DEBUG: ") + row.address + " \"GET /p?q=1 HTTP/1.1\" 200 2"); }))
        << log.text();
  }
}

TEST(KroHttpServer, RequestDataIsNamedAfterTheCgiVariables) {
  KroRequest seen;
  TestServer server(
      [&](const KroRequest& r) {
        seen.environ = r.environ;
        return echo_app(r);
      },
      krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  client.request(
      "POST /a%20b/%e9%zz/caf\xe9?x=%20&y HTTP/1.1\r\nHost: h:1\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
      "X-Thing: one\r\nx-thing: two\r\nX_Thing: spoof\r\nAccept-Encoding: gzip\r\n\r\n");
  const std::pair<const char*, std::string> expected[] = {
      {"REQUEST_METHOD", "POST"},
      {"PATH_INFO", "/a b/\xc3\xa9%zz/caf\xc3\xa9"},  // escaped or not, a byte is one ISO-8859-1 letter
      {"QUERY_STRING", "x=%20&y"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"CONTENT_TYPE", "text/plain"},
      {"CONTENT_LENGTH", "0"},
      {"HTTP_HOST", "h:1"},
      {"HTTP_X_THING", "one,two"},
      {"HTTP_ACCEPT_ENCODING", "gzip"},
      {"REMOTE_ADDR", "::ffff:127.0.0.1"},
      {"SERVER_NAME", server.server().server_name()},
      {"SERVER_PORT", std::to_string(server.port())},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(seen.get(key, "<absent>"), value);
  }
  EXPECT_EQ(seen.get("HTTP_CONTENT_TYPE", "<absent>"), "<absent>");
  EXPECT_FALSE(server.server().server_name().empty());
}

TEST(KroHttpServer, UnreadSmallBodyIsSkippedAndTheConnectionStays) {
  TestServer server([](const KroRequest&) { return KroResponse{"200 OK", {}, "seen"}; },
                    krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  EXPECT_EQ(client.request("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789").body, "seen");
  EXPECT_EQ(client.request(get()).body, "seen");
}

TEST(KroHttpServer, UnreadLargeOrChunkedBodyClosesTheConnectionAfterTheAnswer) {
  const std::string requests[] = {
      "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  TestServer server([](const KroRequest&) { return KroResponse{"200 OK", {}, "seen"}; },
                    krolib::handler_class<QuickHandler>());
  for (const std::string& request : requests) {
    HttpClient client(server.port());
    EXPECT_EQ(client.request(request).body, "seen");
    EXPECT_TRUE(client.closed_within(3s));
  }
}

// The head limit shortened for the tests.
struct QuickHeadHandler : QuickHandler {
  static constexpr double quick_head = 0.4;
  QuickHeadHandler(std::unique_ptr<krolib::KroConnection> c, std::shared_ptr<krolib::KroServerInfo> s)
      : QuickHandler(std::move(c), std::move(s)) {
    head_timeout = quick_head;
  }
};

TEST(KroHttpServer, DefaultHeadTimeoutIsTheKeepaliveTimeout) {
  MemoryTranscript transcript;
  krolib::KroRequestHandler handler(std::make_unique<MemoryConnection>("", transcript),
                                    std::make_shared<krolib::KroServerInfo>());
  EXPECT_EQ(handler.head_timeout, 5.0);
  EXPECT_EQ(handler.head_timeout, handler.keepalive_timeout);
}

TEST(KroHttpServer, HeadNotCompleteWithinItsLimitClosesTheConnection) {
  struct Row {
    const char* name;
    bool first_answered;  // a first request is answered before the unfinished head
    std::vector<std::string> pieces;  // sent one every 150 ms: each piece is well within any per-receive limit
  };
  const Row rows[] = {
      {"nothing sent", false, {}},
      {"request line trickled", false, {"GE", "T / H", "TTP/1", ".1", "\r"}},
      {"headers trickled", false, {"GET / HTTP/1.1\r\n", "Ho", "st: x", "\r\nA: b", "\r\n"}},
      {"later request's headers trickled", true, {"GET / HTTP/1.1\r\n", "Ho", "st: x", "\r\nA: b", "\r\n"}},
  };
  // One capture for all rows, made before the server: its threads log as their connections end.
  LogCapture log;
  TestServer server(echo_app, krolib::handler_class<QuickHeadHandler>());
  const std::string timed_out = "DEBUG: ::ffff:127.0.0.1 request head not complete within its time limit";
  std::size_t rows_done = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++rows_done;
    HttpClient client(server.port());
    if (row.first_answered) {
      ASSERT_EQ(client.request(get()).status, 200);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& piece : row.pieces) {
      // The pauses are the attack: each receive comes well within any per-receive limit.
      std::this_thread::sleep_for(150ms);
      if (client.closed_within(0ms)) break;
      client.send(piece);
    }
    EXPECT_TRUE(client.closed_within(3s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 350ms);
    EXPECT_LE(waited, 2s);
    EXPECT_TRUE(wait_until([&] {
      const std::vector<std::string> records = log.records();
      return static_cast<std::size_t>(std::count(records.begin(), records.end(), timed_out)) == rows_done;
    })) << log.text();
  }
}

TEST(KroHttpServer, StopBeforeServeForeverMakesItReturnAtOnce) {
  krolib::KroHttpServer server("::", 0, echo_app);
  // A wait for a connection would take this long: far above what returning at once takes.
  server.timeout = 10s;
  server.stop();
  const auto start = std::chrono::steady_clock::now();
  server.serve_forever();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(KroHttpServer, StopEndsServingWithinASecondWhileKeptConnectionsGoOn) {
  // The kept connection must outlast the stop: the default 5-second keep-alive.
  krolib::KroHttpServer server("::", 0, echo_app);
  std::atomic<bool> returned{false};
  std::thread serving([&] {
    server.serve_forever();
    returned = true;
  });
  HttpClient kept(server.server_port());
  ASSERT_EQ(kept.request(get()).status, 200);
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_TRUE(wait_until([&] { return returned.load(); }, 4s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  serving.join();
  EXPECT_EQ(kept.request(get()).body, "ok");
  // The port stays bound until the server object goes.
  EXPECT_THROW(krolib::KroHttpServer("::", server.server_port(), echo_app), krolib::OsError);
  kept.shutdown_send();
  EXPECT_TRUE(wait_until([&] { return server.open_connections() == 0; }));
}

TEST(KroHttpServer, PortInUseFailsCreationWithOsError) {
  krolib::KroHttpServer first("::", 0, echo_app);
  try {
    krolib::KroHttpServer second("::", first.server_port(), echo_app);
    FAIL() << "second bind succeeded";
  } catch (const krolib::OsError& e) {
    EXPECT_NE(e.os_error(), 0);
  }
}

TEST(LoggingErrorStream, NonBlankTextsBecomeOneErrorRecordEach) {
  struct Row {
    std::string text;
    const char* logged;  // nullptr: nothing
  };
  const Row rows[] = {
      {"boom\n", "wsgi: boom"},
      {"", nullptr},
      {"\n", nullptr},
      {"  \t\r\n", nullptr},
      {"  lead stays", "wsgi:   lead stays"},
      {"two\nlines\n\n", "wsgi: two\nlines"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    LogCapture log;
    EXPECT_EQ(krolib::_error_stream.write(row.text), row.text.size());
    if (row.logged == nullptr) {
      EXPECT_EQ(log.text(), "");
    } else {
      const std::string text = log.text();
      ASSERT_GT(text.size(), 27u);
      EXPECT_EQ(text.substr(26), std::string(": ERROR: ") + row.logged + "\n");
    }
  }
}

// Real clients.

bool have_curl() { return run_command({"curl", "--version"}, fs::current_path(), 10s).status == 0; }

TEST(KroHttpServerWithCurl, CurlReusesTheKeptConnectionForTwoRequests) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  std::atomic<int> connections{0};
  struct Counting : QuickHandler {
    Counting(std::unique_ptr<krolib::KroConnection> c, std::shared_ptr<krolib::KroServerInfo> s)
        : QuickHandler(std::move(c), std::move(s)) {}
  };
  TestServer server(echo_app, [&](std::unique_ptr<krolib::KroConnection> c, std::shared_ptr<krolib::KroServerInfo> s) {
    ++connections;
    return std::make_unique<Counting>(std::move(c), std::move(s));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const RunResult r = run_command({"curl", "-sv", base + "/a", base + "/b"}, fs::current_path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "okok");
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  EXPECT_EQ(connections.load(), 1);
}

TEST(KroHttpServerWithCurl, CurlCompressedGetsTheGzipBodyAndDecodesIt) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  std::string page;
  for (int i = 0; page.size() < 5000; ++i) page += "<p>line " + std::to_string(i % 10) + "</p>\n";
  page.resize(5000);
  TestServer server(
      [&](const KroRequest&) {
        KroResponse r;
        r.headers.add("Content-Type", "text/html; charset=utf-8");
        r.headers.add("Content-Length", "5000");
        r.body = page;
        return r;
      },
      krolib::handler_class<QuickHandler>());
  const RunResult r = run_command(
      {"curl", "-s", "--compressed", "-D", "-", "-o", "/dev/null", "-w", "%{size_download}",
       "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
      fs::current_path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Content-Encoding: gzip\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Vary: Accept-Encoding\r\n"), std::string::npos) << r.out;
  const RunResult body = run_command({"curl", "-s", "--compressed", "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
                                     fs::current_path());
  EXPECT_EQ(body.out, page);
}

TEST(KroHttpServerWithCurl, CurlHttp10IsAnsweredAndTheConnectionCloses) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  LogCapture log;
  TestServer server(echo_app, krolib::handler_class<QuickHandler>());
  const RunResult r =
      run_command({"curl", "-sv", "-0", "http://127.0.0.1:" + std::to_string(server.port()) + "/x"}, fs::current_path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok");
  EXPECT_NE(r.err.find("GET /x HTTP/1.0"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return log.contains("DEBUG: ::ffff:127.0.0.1 \"GET /x HTTP/1.0\" 200 2"); }));
  EXPECT_TRUE(wait_until([&] { return server.server().open_connections() == 0; }));
  EXPECT_FALSE(log.contains("DEBUG: idle keep-alive connection closed"));
}

}  // namespace
