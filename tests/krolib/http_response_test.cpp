// Response writing over real loopback connections: the compression rules as one table, the
// connection rule, bodies produced block by block, failing applications and vanishing clients.
#include "krolib/http_response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include "krolib/error.h"
#include "krolib/http_server.h"
#include "support/http_client.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using krolib::KroBody;
using krolib::KroRequest;
using krolib::KroResponse;

std::string repetitive(std::size_t n) {
  std::string s;
  s.reserve(n + 32);
  for (int i = 0; s.size() < n; ++i) s += "<li>item " + std::to_string(i % 7) + "</li>\n";
  s.resize(n);
  return s;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

TEST(KroResponseHandler, CompressionFollowsItsSevenTestsAndTheVaryRule) {
  enum class Kind { repetitive, random, generator, file };
  struct Row {
    const char* name;
    bool compressed;
    int vary;  // number of Vary headers in the answer
    std::size_t size = 5000;
    std::string status = "200 OK";
    std::string method = "GET";
    std::optional<std::string> accept = "gzip, deflate";
    std::optional<std::string> content_type = "text/html; charset=utf-8";
    std::optional<std::string> content_length = std::nullopt;  // nullopt: the body's size
    bool send_length = true;
    Kind kind = Kind::repetitive;
    std::vector<std::pair<std::string, std::string>> extra = {};
  };
  const std::vector<Row> rows = {
      {.name = "html with charset, 5000 bytes", .compressed = true, .vary = 1},
      {.name = "1023 bytes", .compressed = false, .vary = 0, .size = 1023},
      {.name = "1024 bytes", .compressed = true, .vary = 1, .size = 1024},
      {.name = "16777216 bytes", .compressed = true, .vary = 1, .size = 16777216},
      {.name = "16777217 bytes", .compressed = false, .vary = 0, .size = 16777217},
      {.name = "random bytes", .compressed = false, .vary = 1, .kind = Kind::random},
      {.name = "HEAD", .compressed = false, .vary = 0, .method = "HEAD"},
      {.name = "status 404", .compressed = false, .vary = 0, .status = "404 Not Found"},
      {.name = "status 201", .compressed = false, .vary = 0, .status = "201 Created"},
      {.name = "status 200 with another reason", .compressed = true, .vary = 1, .status = "200 Fine"},
      {.name = "Content-Encoding identity", .compressed = false, .vary = 0, .extra = {{"Content-Encoding", "identity"}}},
      {.name = "Accept-Encoding GZIP", .compressed = false, .vary = 0, .accept = "GZIP"},
      {.name = "Accept-Encoding x-gzip", .compressed = true, .vary = 1, .accept = "x-gzip"},
      {.name = "Accept-Encoding gzip;q=0", .compressed = true, .vary = 1, .accept = "gzip;q=0"},
      {.name = "no Accept-Encoding", .compressed = false, .vary = 0, .accept = std::nullopt},
      {.name = "Accept-Encoding deflate only", .compressed = false, .vary = 0, .accept = "deflate, br"},
      {.name = "TEXT/HTML", .compressed = false, .vary = 0, .content_type = "TEXT/HTML"},
      {.name = "application/json-seq", .compressed = true, .vary = 1, .content_type = "application/json-seq"},
      {.name = "application/javascript", .compressed = true, .vary = 1, .content_type = "application/javascript"},
      {.name = "image/svg+xml", .compressed = true, .vary = 1, .content_type = "image/svg+xml"},
      {.name = "spaces around the type", .compressed = true, .vary = 1, .content_type = " text/css ; x=1"},
      {.name = "application/octet-stream", .compressed = false, .vary = 0, .content_type = "application/octet-stream"},
      {.name = "no Content-Type", .compressed = false, .vary = 0, .content_type = std::nullopt},
      {.name = "Content-Length not a number", .compressed = false, .vary = 0, .content_length = "5k"},
      {.name = "no Content-Length", .compressed = false, .vary = 0, .send_length = false},
      {.name = "application's own Vary", .compressed = true, .vary = 2, .extra = {{"Vary", "Origin"}}},
      {.name = "generator body", .compressed = true, .vary = 1, .kind = Kind::generator},
      {.name = "file body", .compressed = true, .vary = 1, .kind = Kind::file},
  };
  TempDir dir;
  std::atomic<int> closed{0};
  TestServer server(
      [&](const KroRequest& r) {
        const Row& row = rows.at(std::stoul(r.get("PATH_INFO").substr(1)));
        KroResponse resp;
        resp.status = row.status;
        if (row.content_type) resp.headers.add("Content-Type", *row.content_type);
        if (row.send_length) resp.headers.add("Content-Length", row.content_length.value_or(std::to_string(row.size)));
        for (const auto& [k, v] : row.extra) resp.headers.add(k, v);
        const std::string data = row.kind == Kind::random ? random_bytes(row.size) : repetitive(row.size);
        if (row.kind == Kind::generator) {
          auto pos = std::make_shared<std::size_t>(0);
          resp.body = KroBody::from_generator([data, pos]() -> std::optional<std::string> {
            if (*pos >= data.size()) return std::nullopt;
            std::string block = data.substr(*pos, 700);
            *pos += block.size();
            return block;
          });
        } else if (row.kind == Kind::file) {
          write_file(dir / "body.html", data);
          resp.body = KroBody::from_file(dir / "body.html");
        } else {
          resp.body = data;
        }
        resp.body.on_close([&] { ++closed; });
        return resp;
      },
      krolib::handler_class<QuickHandler>());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    HttpClient client(server.port());
    std::string request = row.method + " /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
    if (row.accept) request += "Accept-Encoding: " + *row.accept + "\r\n";
    client.send(request + "\r\n");
    const HttpReply reply = client.read_reply(row.method == "HEAD");
    const std::string original = row.kind == Kind::random ? random_bytes(row.size) : repetitive(row.size);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 " + row.status);
    EXPECT_EQ(reply.count("Vary"), static_cast<std::size_t>(row.vary));
    if (row.vary > 0) {
      EXPECT_EQ(reply.headers.back(), (std::pair<std::string, std::string>("Vary", "Accept-Encoding")));
    }
    if (row.compressed) {
      EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
      EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
      EXPECT_LT(reply.body.size(), original.size());
      bool single = false;
      EXPECT_TRUE(gunzip(reply.body, &single) == original);
      EXPECT_TRUE(single);
      // The application's headers first, then the two that were set, then Vary.
      std::vector<std::string> names;
      for (const auto& h : reply.headers) names.push_back(h.first);
      const auto ce = std::find(names.begin(), names.end(), "Content-Encoding");
      ASSERT_NE(ce, names.end());
      ASSERT_LT(ce + 1, names.end());
      EXPECT_EQ(*(ce + 1), "Content-Length");
    } else {
      const auto given_encoding = row.extra.empty() || row.extra[0].first != "Content-Encoding"
                                      ? std::nullopt
                                      : std::optional<std::string>(row.extra[0].second);
      EXPECT_EQ(reply.header("Content-Encoding"), given_encoding);
      if (row.method != "HEAD") {
        EXPECT_TRUE(reply.body == original) << reply.body.size() << " bytes";
      }
      if (row.send_length) {
        EXPECT_EQ(reply.header("Content-Length"), row.content_length.value_or(std::to_string(row.size)));
      }
    }
    EXPECT_TRUE(wait_until([&] { return closed.load() == static_cast<int>(i + 1); }));
  }
}

TEST(KroResponseHandler, BodyWithoutLengthGoesOutBlockByBlockAndClosesTheConnection) {
  std::mutex m;
  std::condition_variable cv;
  bool second_allowed = false;
  TestServer server(
      [&](const KroRequest&) {
        auto step = std::make_shared<int>(0);
        KroResponse r;
        r.body = KroBody::from_generator([&, step]() -> std::optional<std::string> {
          switch ((*step)++) {
            case 0: return "first;";
            case 1: {
              std::unique_lock lock(m);
              cv.wait_for(lock, 10s, [&] { return second_allowed; });
              return "second";
            }
            default: return std::nullopt;
          }
        });
        return r;
      },
      krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  client.send(get("/"));
  const HttpReply head = client.read_reply(true);
  EXPECT_EQ(head.header("Connection"), "close");
  EXPECT_FALSE(head.header("Content-Length").has_value());
  // The first block arrives while the second is still being produced.
  std::string received = client.recv_some(5s);
  EXPECT_EQ(received, "first;");
  {
    std::lock_guard lock(m);
    second_allowed = true;
  }
  cv.notify_all();
  received += client.read_all();
  EXPECT_EQ(received, "first;second");
  EXPECT_TRUE(client.eof());
}

TEST(KroResponseHandler, ConnectionRuleByBodyShape) {
  struct Row {
    const char* name;
    std::function<KroBody()> body;
    std::optional<std::string> content_length;  // in the answer
    bool stays;
  };
  const Row rows[] = {
      {"one block", [] { return KroBody("hello"); }, "5", true},
      {"no block at all", [] { return KroBody(); }, "0", true},
      {"generator with no block", [] { return KroBody::from_generator([] { return std::optional<std::string>(); }); },
       "0", true},
      {"two blocks", [] { return KroBody::from_blocks({"a", "b"}); }, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestServer server([&](const KroRequest&) { return KroResponse{"200 OK", {}, row.body()}; },
                      krolib::handler_class<QuickHandler>());
    HttpClient client(server.port());
    const HttpReply reply = client.request(get("/"));
    EXPECT_EQ(reply.header("Content-Length"), row.content_length);
    EXPECT_EQ(reply.header("Connection"), row.stays ? std::nullopt : std::optional<std::string>("close"));
    if (row.stays)
      EXPECT_EQ(client.request(get("/")).status, 200);
    else
      EXPECT_TRUE(client.closed_within(3s));
  }
}

TEST(KroResponseHandler, FailingApplicationGivesATraceRunThenA500AndTheConnectionStays) {
  LogCapture log;
  TestServer server(
      [](const KroRequest& r) -> KroResponse {
        if (r.get("PATH_INFO") == "/fail") {
          try {
            throw krolib::LookupError("no such thing");
          } catch (...) {
            std::throw_with_nested(krolib::StateError("answer failed"));
          }
        }
        return KroResponse{"200 OK", {}, "fine"};
      },
      krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  const HttpReply reply = client.request(get("/fail"));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_FALSE(reply.body.empty());
  EXPECT_EQ(client.request(get("/ok")).body, "fine");
  ASSERT_TRUE(wait_until([&] { return log.contains("DEBUG: ::ffff:127.0.0.1 \"GET /ok HTTP/1.1\" 200 4"); }));
  const std::vector<std::string> records = log.records();
  ASSERT_EQ(records.size(), 5u) << log.text();
  EXPECT_EQ(records[0], "ERROR: wsgi: error in the application answering \"GET /fail HTTP/1.1\":");
  EXPECT_TRUE(records[1].starts_with("ERROR: wsgi: ") && records[1].ends_with(": answer failed")) << records[1];
  EXPECT_EQ(records[2], "ERROR: wsgi:   caused by: krolib::LookupError: no such thing");
  EXPECT_EQ(records[3], "DEBUG: ::ffff:127.0.0.1 \"GET /fail HTTP/1.1\" 500 " + std::to_string(reply.body.size()));
  EXPECT_EQ(records[4], "DEBUG: ::ffff:127.0.0.1 \"GET /ok HTTP/1.1\" 200 4");
}

TEST(KroResponseHandler, FailureAfterTheHeadWentOutSendsNothingMoreAndCloses) {
  LogCapture log;
  TestServer server(
      [](const KroRequest&) {
        auto step = std::make_shared<int>(0);
        KroResponse r;
        r.headers.add("Content-Length", "10");
        r.body = KroBody::from_generator([step]() -> std::optional<std::string> {
          if ((*step)++ == 0) return "12345";
          throw krolib::ValueError("producer broke");
        });
        return r;
      },
      krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  client.send(get("/"));
  const HttpReply head = client.read_reply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(client.read_all(), "12345");
  EXPECT_TRUE(client.eof());
  EXPECT_TRUE(wait_until([&] { return log.contains("ERROR: wsgi: krolib::ValueError: producer broke"); }));
  EXPECT_TRUE(wait_until([&] { return server.server().open_connections() == 0; }));
  for (const std::string& record : log.records()) EXPECT_TRUE(record.starts_with("ERROR: wsgi: ")) << record;
}

TEST(KroResponseHandler, ClientLeavingMidBodyIsGivenUpWithoutAccessLine) {
  LogCapture log;
  std::atomic<bool> closed{false};
  TestServer server(
      [&](const KroRequest&) {
        KroResponse r;
        r.headers.add("Content-Length", std::to_string(1024LL * 1024 * 1024));
        auto left = std::make_shared<int>(1024);
        r.body = KroBody::from_generator([left]() -> std::optional<std::string> {
          if ((*left)-- == 0) return std::nullopt;
          return std::string(1024 * 1024, 'x');
        });
        r.body.on_close([&] { closed = true; });
        return r;
      },
      krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  client.send(get("/big"));
  EXPECT_EQ(client.read_reply(true).status, 200);
  EXPECT_FALSE(client.recv_some(5s).empty());
  client.reset();
  EXPECT_TRUE(wait_until([&] { return closed.load() && server.server().open_connections() == 0; }));
  for (const std::string& record : log.records()) {
    EXPECT_EQ(record.find("/big"), std::string::npos) << record;
    EXPECT_TRUE(record == "INFO: silencing broken pipe error") << record;
  }
}

TEST(KroResponseHandler, DateAndServerAreAddedUnlessTheApplicationGaveThem) {
  struct Row {
    krolib::KroHeaders headers;
    std::optional<std::string> date;
    std::optional<std::string> server;
  };
  const Row rows[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"Server", "mine"}}, "Thu, 01 Jan 1970 00:00:00 GMT", "mine"},
  };
  for (const Row& row : rows) {
    TestServer server([&](const KroRequest&) { return KroResponse{"200 OK", row.headers, "x"}; },
                      krolib::handler_class<QuickHandler>());
    HttpClient client(server.port());
    const HttpReply reply = client.request(get("/"));
    EXPECT_EQ(reply.count("Date"), 1u);
    EXPECT_EQ(reply.count("Server"), 1u);
    if (row.date) {
      EXPECT_EQ(reply.header("Date"), row.date);
      EXPECT_EQ(reply.header("Server"), row.server);
    } else {
      // "Sun, 06 Nov 1994 08:49:37 GMT"
      const std::string date = reply.header("Date").value_or("");
      EXPECT_EQ(date.size(), 29u) << date;
      EXPECT_TRUE(date.ends_with(" GMT")) << date;
    }
  }
}

TEST(KroResponseHandler, HeaderWithALineBreakIsRefusedWithA500) {
  LogCapture log;
  TestServer server([](const KroRequest&) { return KroResponse{"200 OK", {{"X-A", "1\r\nInjected: yes"}}, "x"}; },
                    krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  const HttpReply reply = client.request(get("/"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_FALSE(reply.header("Injected").has_value());
}

TEST(KroResponseHandler, LatinOneHeaderTextIsWrittenAsItsBytes) {
  TestServer server([](const KroRequest&) { return KroResponse{"200 OK", {{"X-Name", "caf\xc3\xa9"}}, "x"}; },
                    krolib::handler_class<QuickHandler>());
  HttpClient client(server.port());
  EXPECT_EQ(client.request(get("/")).header("X-Name"), "caf\xe9");
}

TEST(GzipCompress, ProducesOneGzipMemberThatDecodesToTheInput) {
  for (const std::string& input : {std::string(), repetitive(5000), random_bytes(3000)}) {
    SCOPED_TRACE(input.size());
    const std::string z = krolib::gzip_compress(input, 6);
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(z.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    bool single = false;
    EXPECT_EQ(gunzip(z, &single), input);
    EXPECT_TRUE(single);
  }
  EXPECT_THROW(krolib::gzip_compress("x", 42), krolib::ValueError);
}

TEST(KroBody, FileThatCannotBeOpenedFailsAtOnce) {
  TempDir dir;
  EXPECT_THROW(KroBody::from_file(dir / "missing"), krolib::OsError);
}

TEST(KroHeaders, NamesCompareWithoutCaseAndSetMovesToTheEnd) {
  krolib::KroHeaders h{{"Content-Type", "a"}, {"X", "1"}, {"content-type", "b"}};
  EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.count("content-TYPE"), 2u);
  h.set("Content-type", "c");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.entries()[1], (krolib::KroHeaders::Entry{"Content-type", "c"}));
  h.add("x", "2");
  EXPECT_EQ(h.count("X"), 2u);
  h.remove("X");
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
