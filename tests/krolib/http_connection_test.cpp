// A connection's phases over real loopback sockets: the head's limit ends with the head, and the
// body and the answer are bounded by their progress alone. Who is shed at the cap:
// http_connections_test.cpp.
#include "krolib/http_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krolib/http_server.h"
#include "support/http_client.h"
#include "support/memory_connection.h"
#include "support/slow_clients.h"
#include "support/testing.h"

namespace {

using namespace kro_testing;
using krolib::KroRequest;
using krolib::KroResponse;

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

TEST(KroHttpConnection, DefaultStallTimeoutIsSixtySecondsAndAStalledTransferIsShedAfterASecond) {
  MemoryTranscript transcript;
  krolib::KroRequestHandler handler(std::make_unique<MemoryConnection>("", transcript),
                                    std::make_shared<krolib::KroServerInfo>());
  EXPECT_EQ(handler.stall_timeout, 60.0);
  krolib::KroHttpServer server("::", 0, big_answer_app);
  EXPECT_EQ(server.shed_stall, std::chrono::seconds(1));
  EXPECT_EQ(server.shed_grace, std::chrono::milliseconds(100));
}

TEST(KroHttpConnection, HeadLimitEndsWithTheHeadSoASlowBodyIsRead) {
  struct Row {
    const char* name;
    bool kept;  // the slow POST is a kept connection's second request
  };
  const Row rows[] = {{"first request", false}, {"kept connection's second request", true}};
  TestServer server(big_answer_app, krolib::handler_class<SlowClientHandler>());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient client(server.port());
    if (row.kept) {
      ASSERT_EQ(client.request(get_request("/")).body, "ok");
    }
    client.send(post_request("/echo", 5));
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
  TestServer server(big_answer_app, krolib::handler_class<SlowClientHandler>());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<HttpClient> client;
    if (row.line == rows[0].line) {
      client = std::make_unique<HttpClient>(server.port());
      client->send(post_request("/echo", 5) + "he");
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
  TestServer server(big_answer_app, krolib::handler_class<SlowClientHandler>());
  const auto start = std::chrono::steady_clock::now();
  // 16 MiB at 64 KiB every 20 ms: about 5 s in all, longer than the stall limit.
  SlowReader reader(server.port(), 16 << 20, std::chrono::milliseconds(20));
  EXPECT_TRUE(reader.complete());
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(SlowClientHandler::quick_stall));
  EXPECT_EQ(log.text().find("no progress"), std::string::npos) << log.text();
}

}  // namespace
