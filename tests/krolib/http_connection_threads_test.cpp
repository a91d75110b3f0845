// The connection threads over real loopback sockets: a reset from the client is the connection's
// end alone, and a thread whose connection has ended serves the next one and is gone with the
// server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krolib/http_server.h"
#include "support/http_client.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using krolib::KroRequest;
using krolib::KroResponse;

KroResponse ok_app(const KroRequest&) { return KroResponse{"200 OK", {}, "ok"}; }

std::string get(const std::string& extra = "") { return "GET / HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n"; }

TEST(KroHttpConnectionThreads, ClientResettingMidHeadIsSilencedAndOthersAreServed) {
  LogCapture log;
  TestServer server(ok_app, krolib::handler_class<QuickHandler>());
  HttpClient silent(server.port());
  silent.send("GET / HTTP/1.1\r\nHo");
  HttpClient resetting(server.port());
  resetting.send("GET / HTTP/1.1\r\nHost: x\r\n");
  // The server must be blocked in the header read when the reset comes.
  EXPECT_TRUE(wait_until([&] { return server.server().open_connections() == 2; }));
  std::this_thread::sleep_for(100ms);
  resetting.reset();
  EXPECT_TRUE(wait_until([&] { return log.contains("INFO: silencing broken pipe error"); })) << log.text();
  HttpClient other(server.port());
  EXPECT_EQ(other.request(get()).body, "ok");
  silent.send("st: x\r\n\r\n");
  EXPECT_EQ(silent.read_reply().body, "ok");
}

std::size_t process_threads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// A thread left ending while the process exits has hung the exit (under MinGW): the server's end
// joins the threads it wakes instead of letting them go.
TEST(KroHttpConnectionThreads, ConnectionThreadServesTheNextConnectionAndHasEndedWithTheServer) {
  // Thread-local clean-up that takes a while, so that a thread let go is seen still ending.
  struct SlowEnd {
    ~SlowEnd() { std::this_thread::sleep_for(100ms); }
  };
  std::mutex mutex;
  std::vector<std::thread::id> served_by;
  const auto app = [&](const KroRequest&) {
    thread_local SlowEnd slow_end;
    static_cast<void>(&slow_end);
    std::lock_guard lock(mutex);
    served_by.push_back(std::this_thread::get_id());
    return KroResponse{"200 OK", {}, "ok"};
  };
  // A run-time that starts a helper thread with the first thread (the thread sanitizer's) has done so.
  std::thread([] {}).join();
  const std::size_t before = process_threads();
  {
    TestServer server(app, krolib::handler_class<QuickHandler>());
    for (int i = 0; i < 2; ++i) {
      HttpClient client(server.port());
      EXPECT_EQ(client.request(get("Connection: close\r\n")).status, 200);
      ASSERT_TRUE(wait_until([&] { return server.server().open_connections() == 0; }));
    }
    ASSERT_EQ(served_by.size(), 2u);
    EXPECT_EQ(served_by[0], served_by[1]);
    EXPECT_EQ(process_threads(), before + 2);  // the serving loop and the waiting connection thread
  }
  EXPECT_EQ(process_threads(), before);
}

}  // namespace
