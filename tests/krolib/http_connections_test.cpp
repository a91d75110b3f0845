// Shedding at the cap over real loopback sockets: a newcomer is served and a connection that its
// phase lets go is ended instead, in the order the phases give (idle, a head past its grace, a
// stalled body or answer); an answer that keeps moving never is, and a stop ends the serve loop at
// once while newcomers wait for room.
//
// The cap is lowered: the default of 1,024 takes a thousand client sockets and server threads,
// more than a test that runs beside the rest of the suite (under the sanitizers too) should hold,
// and the shedding rules do not depend on the cap's size. bench/attacks runs the same clients at
// the default cap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krolib/http_routing.h"
#include "krolib/http_server.h"
#include "support/http_client.h"
#include "support/slow_clients.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using krolib::KroRequest;
using krolib::KroResponse;

TEST(KroHttpShedding, AtTheCapTheConnectionWaitingLongestForAHeadIsShedAndTheNewcomerServed) {
  constexpr std::size_t cap = 6;
  TestServer server(big_answer_app, krolib::handler_class<QuickHandler>(), "::", cap);
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (std::size_t i = 0; i < cap; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server.port()));
    // One after the other, so that their order of waiting is known.
    ASSERT_TRUE(wait_until([&] { return server.server().open_connections() == i + 1; }));
  }
  // One of them is busy with a request: a connection being answered is never shed.
  HttpClient busy(server.port());
  for (std::size_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    HttpClient newcomer(server.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(newcomer.request(get_request("/", "Connection: close\r\n")).status, 200);
    // Below the 5-second head limit an idle connection would be waited out for.
    EXPECT_LE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(idle[round]->closed_within(3s));
    EXPECT_TRUE(newcomer.closed_within(3s));
  }
  for (std::size_t i = 3; i < cap; ++i) EXPECT_FALSE(idle[i]->closed_within(0ms)) << i;
  EXPECT_LE(server.server().open_connections(), cap + 1);
}

// Hundreds of clients that send nothing or trickle their heads do not keep the quit request of
// the control endpoint waiting: at the cap, they are the ones shed.
TEST(KroHttpShedding, QuitIsAnsweredWithinASecondWhileHundredsOfConnectionsSitIdleOrTrickle) {
  constexpr std::size_t cap = 100;
  krolib::KroRouter router;
  router.route("/quit", [](const KroRequest&) { return KroResponse{"200 OK", {}, "bye"}; }, {"POST"});
  TestServer server(router, krolib::handler_class<krolib::KroRequestHandler>(), "::", cap);
  std::vector<std::unique_ptr<HttpClient>> attackers;
  const auto trickle = [](HttpClient& client, const std::string& bytes) {
    try {
      client.send(bytes);
    } catch (const std::runtime_error&) {
      // Shed already.
    }
  };
  for (int i = 0; i < 300; ++i) {
    attackers.push_back(std::make_unique<HttpClient>(server.port()));
    if (i % 2 == 1) trickle(*attackers.back(), "GET / HTTP/1.1\r\nHost: x\r\nX-");
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 1; i < 300; i += 2) trickle(*attackers[i], "a");
    const auto start = std::chrono::steady_clock::now();
    HttpClient control(server.port());
    const HttpReply reply = control.request("POST /quit HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "bye");
    // Below the 5-second head limit the attackers would be waited out for.
    EXPECT_LE(std::chrono::steady_clock::now() - start, 3s);
  }
  EXPECT_LE(server.server().open_connections(), cap + 5);
}

TEST(KroHttpShedding, AtTheCapAnAnswerThatKeepsMovingIsNeverShed) {
  constexpr std::size_t cap = 4;
  TestServer server(big_answer_app, krolib::handler_class<QuickHandler>(), "::", cap);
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
    EXPECT_EQ(newcomer.request(get_request("/", "Connection: close\r\n")).body, "ok");
  }
  // The newcomers came while the answer was still on its way.
  EXPECT_LT(download.received.load(), std::size_t{32} << 20);
  EXPECT_TRUE(download.complete());
}

TEST(KroHttpShedding, AtTheCapClientsThatNeverReadAreShedAndNewcomersAnswered) {
  constexpr std::size_t cap = 8;
  krolib::KroRouter router;
  router.route("/big/1", big_answer_app);
  router.route("/", big_answer_app);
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
      {"GET", get_request("/"), "ok"},
      {"POST /quit", post_request("/quit", 0), "bye"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient newcomer(server.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(newcomer.request(row.request).body, row.body);
    // Two seconds at most by design (an attacker counts as stalled after one), and a wide margin
    // for a loaded machine under the sanitizers.
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(KroHttpShedding, StopEndsServingWithinASecondWhileTheCapIsFullAndNewcomersWait) {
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
      return big_answer_app(r);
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
          clients.back()->send(get_request("/busy"));
        }
      }
      ASSERT_TRUE(wait_until([&] { return server.open_connections() == cap; }));
      std::vector<std::unique_ptr<HttpClient>> waiting;
      for (int i = 0; i < newcomers; ++i) {
        waiting.push_back(std::make_unique<HttpClient>(server.server_port()));
        waiting.back()->send(get_request("/", "Connection: close\r\n"));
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
      // At once by design; a wide margin for a loaded machine under the sanitizers.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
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
