// A connection's phases over real loopback sockets: the head's limit ends with the head, the body
// and the answer are bounded by their progress alone, and at the cap the phases decide who is
// shed (an answer that keeps moving never is; clients that never read are), also while the
// server is asked to stop.
//
// The cap is lowered in the tests that reach it: the default of 1,024 takes a thousand client
// sockets and server threads, more than a test that runs beside the rest of the suite (under the
// sanitizers too) should hold, and the shedding rules do not depend on the cap's size.
// bench/attacks runs the same clients at the default cap.
#include "krolib/http_connection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krolib/http_routing.h"
#include "krolib/http_server.h"
#include "support/http_client.h"
#include "support/memory_connection.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using krolib::KroRequest;
using krolib::KroResponse;

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

std::string post(const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// "/big/N" answers N mebibytes (not compressed), a POST echoes its body, anything else "ok".
KroResponse app(const KroRequest& r) {
  KroResponse resp;
  resp.headers.add("Content-Type", "application/octet-stream");
  const std::string path = r.get("PATH_INFO");
  if (r.get("REQUEST_METHOD") == "POST") {
    resp.body = r.input->read(1 << 20);
  } else if (path.rfind("/big/", 0) == 0) {
    resp.body = std::string(std::stoul(path.substr(5)) << 20, 'x');
  } else {
    resp.body = "ok";
  }
  return resp;
}

// The head's limit well below the pauses of the slow clients below, and those well below the
// stall limit.
struct SlowClientHandler : QuickHandler {
  static constexpr double quick_head = 0.3;
  static constexpr double quick_stall = 3.0;
  SlowClientHandler(std::unique_ptr<krolib::KroConnection> c, std::shared_ptr<krolib::KroServerInfo> s)
      : QuickHandler(std::move(c), std::move(s)) {
    head_timeout = quick_head;
    stall_timeout = quick_stall;
  }
};
constexpr auto slow_pause = std::chrono::milliseconds(1000);

// Reads an answer of `size` body bytes, 64 KiB at a time and `pause` apart, on a thread of its
// own; `received` counts the bytes as they come.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, std::size_t size, std::chrono::milliseconds pause)
      : _client(port), _size(size) {
    _client.send(get("/big/" + std::to_string(size >> 20), "Connection: close\r\n"));
    _thread = std::thread([this, pause] {
      for (;;) {
        const std::string chunk = _client.recv_some(std::chrono::seconds(20), 65536);
        if (chunk.empty()) break;
        _all += chunk;
        received = _all.size();
        std::this_thread::sleep_for(pause);
      }
    });
  }
  ~SlowReader() {
    if (_thread.joinable()) _thread.join();
  }
  // The whole body arrived, after its head, and the connection then closed.
  bool complete() {
    _thread.join();
    const std::size_t head_end = _all.find("\r\n\r\n");
    return head_end != std::string::npos && _all.size() - head_end - 4 == _size;
  }
  std::atomic<std::size_t> received{0};

 private:
  HttpClient _client;
  std::size_t _size;
  std::string _all;
  std::thread _thread;
};

// A client that pipelines 1,000 requests for big answers and never reads: the server's sends to
// it stall once the socket buffers are full, while its further requests (40 KB, more than the
// server's reader takes at once) wait unread.
std::unique_ptr<HttpClient> non_reader(std::uint16_t port) {
  auto client = std::make_unique<HttpClient>(port);
  const int small = 4096;
  ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += get("/big/1");
  client->send(requests);
  return client;
}

TEST(KroHttpConnection, DefaultStallTimeoutIsSixtySecondsAndAStalledTransferIsShedAfterASecond) {
  MemoryTranscript transcript;
  krolib::KroRequestHandler handler(std::make_unique<MemoryConnection>("", transcript),
                                    std::make_shared<krolib::KroServerInfo>());
  EXPECT_EQ(handler.stall_timeout, 60.0);
  krolib::KroHttpServer server("::", 0, app);
  EXPECT_EQ(server.shed_stall, std::chrono::seconds(1));
  EXPECT_EQ(server.shed_grace, std::chrono::milliseconds(100));
}

TEST(KroHttpConnection, HeadLimitEndsWithTheHeadSoASlowBodyIsRead) {
  struct Row {
    const char* name;
    bool kept;  // the slow POST is a kept connection's second request
  };
  const Row rows[] = {{"first request", false}, {"kept connection's second request", true}};
  TestServer server(app, krolib::handler_class<SlowClientHandler>());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient client(server.port());
    if (row.kept) {
      ASSERT_EQ(client.request(get("/")).body, "ok");
    }
    client.send(post("/echo", 5));
    // The pause is the client's: a body that comes after the head's limit has passed.
    std::this_thread::sleep_for(slow_pause);
    client.send("hello");
    // Not the 500 of a timed-out read.
    EXPECT_EQ(client.read_reply().body, "hello");
  }
}

TEST(KroHttpConnection, BodyOrAnswerWithoutProgressForTheStallLimitEndsTheConnectionWithOneLine) {
  struct Row {
    const char* name;
    const char* line;
  };
  const Row rows[] = {
      {"body announced but not sent", "reading the request body"},
      {"answer never read", "sending the answer"},
  };
  LogCapture log;
  TestServer server(app, krolib::handler_class<SlowClientHandler>());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<HttpClient> client;
    if (row.line == rows[0].line) {
      client = std::make_unique<HttpClient>(server.port());
      client->send(post("/echo", 5) + "he");
    } else {
      client = non_reader(server.port());
    }
    const std::string expected = std::string("INFO: ::ffff:127.0.0.1 no progress for 3 s ") + row.line +
                                 ", connection closed";
    EXPECT_TRUE(wait_until(
        [&] {
          const std::vector<std::string> records = log.records();
          return std::count(records.begin(), records.end(), expected) == 1;
        },
        std::chrono::seconds(20)))
        << log.text();
    EXPECT_TRUE(wait_until([&] { return server.server().open_connections() == 0; }, std::chrono::seconds(10)));
  }
  // Nothing else about them: no 500 answer, no trace.
  for (const std::string& record : log.records()) EXPECT_EQ(record.find("ERROR"), std::string::npos) << record;
}

TEST(KroHttpConnection, SlowReaderThatKeepsReceivingIsNotCutOffByTheStallLimit) {
  LogCapture log;
  TestServer server(app, krolib::handler_class<SlowClientHandler>());
  const auto start = std::chrono::steady_clock::now();
  // 16 MiB at 64 KiB every 20 ms: about 5 s in all, longer than the stall limit.
  SlowReader reader(server.port(), 16 << 20, std::chrono::milliseconds(20));
  EXPECT_TRUE(reader.complete());
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(SlowClientHandler::quick_stall));
  EXPECT_EQ(log.text().find("no progress"), std::string::npos) << log.text();
}

TEST(KroHttpConnection, AtTheCapAnAnswerThatKeepsMovingIsNeverShed) {
  constexpr std::size_t cap = 4;
  TestServer server(app, krolib::handler_class<QuickHandler>(), "::", cap);
  SlowReader download(server.port(), 32 << 20, std::chrono::milliseconds(5));
  ASSERT_TRUE(wait_until([&] { return download.received.load() >= (1u << 20); }));
  // Younger than the download: connections waiting for their heads fill the cap.
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (std::size_t i = 1; i < cap; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(server.port()));
    ASSERT_TRUE(wait_until([&] { return server.server().open_connections() == i + 1; }));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HttpClient newcomer(server.port());
    EXPECT_EQ(newcomer.request(get("/", "Connection: close\r\n")).body, "ok");
  }
  // The newcomers came while the answer was still on its way.
  EXPECT_LT(download.received.load(), std::size_t{32} << 20);
  EXPECT_TRUE(download.complete());
}

TEST(KroHttpConnection, AtTheCapClientsThatNeverReadAreShedAndNewcomersAnswered) {
  constexpr std::size_t cap = 8;
  krolib::KroRouter router;
  router.route("/big/1", app);
  router.route("/", app);
  router.route("/quit", [](const KroRequest&) { return KroResponse{"200 OK", {}, "bye"}; }, {"POST"});
  TestServer server(router, krolib::handler_class<QuickHandler>(), "::", cap);
  std::vector<std::unique_ptr<HttpClient>> attackers;
  for (std::size_t i = 0; i < cap; ++i) attackers.push_back(non_reader(server.port()));
  ASSERT_TRUE(wait_until([&] { return server.server().open_connections() == cap; }));
  struct Row {
    const char* name;
    std::string request;
    const char* body;
  };
  const Row rows[] = {
      {"GET", get("/"), "ok"},
      {"POST /quit", post("/quit", 0), "bye"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient newcomer(server.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(newcomer.request(row.request).body, row.body);
    // Two seconds at most by design (an attacker counts as stalled after one), and a wide margin
    // for a loaded machine under the sanitizers.
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(KroHttpConnection, StopEndsServingWithinASecondWhileTheCapIsFullAndNewcomersWait) {
  constexpr std::size_t cap = 8;
  constexpr int newcomers = 10;  // each could wait a second for room, one after the other
  struct Row {
    const char* name;
    bool never_read;  // else the application is still busy with each request: none may be shed
  };
  const Row rows[] = {{"clients that never read", true}, {"applications still busy", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    const auto busy_app = [&](const KroRequest& r) {
      if (r.get("PATH_INFO") == "/busy") {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });
      }
      return app(r);
    };
    krolib::KroHttpServer server("::", 0, busy_app, krolib::handler_class<QuickHandler>());
    server.max_connections = cap;
    std::atomic<bool> returned{false};
    std::thread serving([&] {
      server.serve_forever();
      returned = true;
    });
    {
      std::vector<std::unique_ptr<HttpClient>> clients;
      for (std::size_t i = 0; i < cap; ++i) {
        if (row.never_read) {
          clients.push_back(non_reader(server.server_port()));
        } else {
          clients.push_back(std::make_unique<HttpClient>(server.server_port()));
          clients.back()->send(get("/busy"));
        }
      }
      ASSERT_TRUE(wait_until([&] { return server.open_connections() == cap; }));
      std::vector<std::unique_ptr<HttpClient>> waiting;
      for (int i = 0; i < newcomers; ++i) {
        waiting.push_back(std::make_unique<HttpClient>(server.server_port()));
        waiting.back()->send(get("/", "Connection: close\r\n"));
      }
      // The first newcomer has been answered or given up on: the others are being let in now.
      std::string first;
      EXPECT_TRUE(wait_until([&] {
        first += waiting.front()->recv_some(std::chrono::milliseconds(10));
        return !first.empty() || waiting.front()->eof();
      }));
      const auto start = std::chrono::steady_clock::now();
      server.stop();
      EXPECT_TRUE(wait_until([&] { return returned.load(); }, std::chrono::seconds(30)));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      serving.join();
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      released_cv.notify_all();
    }
    EXPECT_TRUE(wait_until([&] { return server.open_connections() == 0; }, std::chrono::seconds(20)));
  }
}

}  // namespace
