// The embedded HTTP server on Winsock under Wine: one dual-stack socket bound to "::" serves
// IPv4 and IPv6 loopback clients, a port in use cannot be taken by a second server, a connection
// shed at the cap is woken from its blocked receive, the head's limit ends with the head, and at
// the cap an answer that keeps moving is never shed while clients that never read are. The cap is
// lowered to a few connections: the rules do not depend on its size, and Wine's threads are dear.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krolib/error.h"
#include "krolib/http_server.h"
#include "support.h"

namespace {

using namespace kro_wintest;

// More than the socket buffers on both sides hold, so that the answer is still on its way while
// newcomers come.
constexpr std::size_t big_size = 32 << 20;

class ServerThread {
 public:
  explicit ServerThread(krolib::KroApplication app, std::size_t max_connections = 0,
                        krolib::KroRequestHandlerClass handler_class = krolib::handler_class<krolib::KroRequestHandler>())
      : _server("::", 0, std::move(app), std::move(handler_class)) {
    _server.timeout = std::chrono::milliseconds(20);  // so that stop() ends the loop at once
    if (max_connections > 0) _server.max_connections = max_connections;
    _thread = std::thread([this] { _server.serve_forever(); });
  }
  ~ServerThread() {
    _server.stop();
    _thread.join();
  }
  std::uint16_t port() const { return _server.server_port(); }
  std::size_t open_connections() const { return _server.open_connections(); }

 private:
  krolib::KroHttpServer _server;
  std::thread _thread;
};

// "/big" answers `big_size` bytes, a POST echoes its body, anything else names the peer and the path.
krolib::KroResponse echo_peer(const krolib::KroRequest& request) {
  krolib::KroResponse r;
  r.headers.add("Content-Type", "text/plain");
  if (request.get("REQUEST_METHOD") == "POST")
    r.body = request.input->read(1 << 20);
  else if (request.get("PATH_INFO") == "/big")
    r.body = std::string(big_size, 'x');
  else
    r.body = request.get("REMOTE_ADDR") + " " + request.get("PATH_INFO");
  return r;
}

TEST(HttpServerWin, DualStackSocketServesIpv4AndIpv6LoopbackClients) {
  ServerThread server(echo_peer);
  ASSERT_NE(server.port(), 0);
  struct Case {
    const char* address;
    const char* peer;
  };
  for (const Case& c : {Case{"127.0.0.1", "::ffff:127.0.0.1"}, Case{"::1", "::1"}}) {
    SCOPED_TRACE(c.address);
    WinsockClient client(c.address, server.port());
    client.send("GET /p%C3%A1th HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = client.read_to_end();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, std::string(c.peer) + " /p\xc3\x83\xc2\xa1th") << reply;
  }
}

TEST(HttpServerWin, TwoRequestsOnOneKeptConnection) {
  ServerThread server(echo_peer);
  WinsockClient client("::1", server.port());
  client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string reply = client.read_to_end();
  EXPECT_NE(reply.find("::1 /a"), std::string::npos) << reply;
  EXPECT_NE(reply.find("::1 /b"), std::string::npos) << reply;
}

TEST(HttpServerWin, PortInUseCannotBeTakenByASecondServer) {
  ServerThread server(echo_peer);
  // SO_REUSEADDR alone would let a second socket share the port on Windows; the server asks for
  // exclusive use, so the second bind must fail as it does on POSIX.
  EXPECT_THROW(krolib::KroHttpServer("::", server.port(), echo_peer), krolib::OsError);
  WinsockClient client("127.0.0.1", server.port());
  client.send("GET /still HTTP/1.0\r\n\r\n");
  EXPECT_NE(client.read_to_end().find("/still"), std::string::npos);
}

// The shed connection's thread sits in a receive with the 5-second head limit: only the shutdown
// from the accepting thread can end it sooner.
TEST(HttpServerWin, AtTheCapTheIdleConnectionIsShedAtOnceAndTheNewcomerServed) {
  ServerThread server(echo_peer, 2);
  WinsockClient first("127.0.0.1", server.port());
  ASSERT_TRUE(wait_until([&] { return server.open_connections() == 1; }));
  WinsockClient second("127.0.0.1", server.port());
  ASSERT_TRUE(wait_until([&] { return server.open_connections() == 2; }));

  const auto start = std::chrono::steady_clock::now();
  WinsockClient newcomer("::1", server.port());
  newcomer.send("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(newcomer.read_to_end().find("::1 /new"), std::string::npos);
  EXPECT_LE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(first.read_to_end(), "");
  EXPECT_LE(std::chrono::steady_clock::now() - start, 4s);
  second.send("GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(second.read_to_end().find("/second"), std::string::npos);
}

// The head's limit shortened below the client's pause.
struct QuickHeadHandler : krolib::KroRequestHandler {
  QuickHeadHandler(std::unique_ptr<krolib::KroConnection> c, std::shared_ptr<krolib::KroServerInfo> s)
      : KroRequestHandler(std::move(c), std::move(s)) {
    head_timeout = 0.3;
  }
};

TEST(HttpServerWin, BodyThatComesAfterTheHeadsLimitIsStillRead) {
  ServerThread server(echo_peer, 0, krolib::handler_class<QuickHeadHandler>());
  WinsockClient client("127.0.0.1", server.port());
  client.send("POST /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(1s);  // the client's pause, past the head's limit
  client.send("hello");
  const std::string reply = client.read_to_end();
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK") << reply;
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "hello");
}

// Without a head limit a waiting connection ends only when it is shed. (Wine's shutdown does not
// end a send in progress, so a moving answer shed by mistake would still arrive whole: the test
// sees the mistake in the waiting connection that stays.)
struct NoHeadLimitHandler : krolib::KroRequestHandler {
  NoHeadLimitHandler(std::unique_ptr<krolib::KroConnection> c, std::shared_ptr<krolib::KroServerInfo> s)
      : KroRequestHandler(std::move(c), std::move(s)) {
    head_timeout = std::nullopt;
  }
};

TEST(HttpServerWin, AtTheCapAnAnswerThatKeepsMovingIsNotShed) {
  constexpr std::size_t cap = 3;
  ServerThread server(echo_peer, cap, krolib::handler_class<NoHeadLimitHandler>());
  WinsockClient download("127.0.0.1", server.port());
  download.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::atomic<std::size_t> received{0};
  std::string all;
  std::thread reader([&] {
    // A slow client that keeps receiving.
    for (std::string chunk; !(chunk = download.recv_some()).empty(); received = all.size()) {
      all += chunk;
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(wait_until([&] { return received.load() >= (1u << 20); }));
  WinsockClient idle1("127.0.0.1", server.port());
  WinsockClient idle2("127.0.0.1", server.port());
  EXPECT_TRUE(wait_until([&] { return server.open_connections() == cap; }));
  WinsockClient newcomer("::1", server.port());
  newcomer.send("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(newcomer.read_to_end().find("::1 /new"), std::string::npos);
  EXPECT_TRUE(idle1.closed_by_server());  // the one waiting longest for its head made room
  EXPECT_LT(received.load(), big_size);
  reader.join();
  EXPECT_EQ(all.size() - all.find("\r\n\r\n") - 4, big_size);
}

TEST(HttpServerWin, AtTheCapClientsThatNeverReadAreShedForANewcomer) {
  constexpr std::size_t cap = 3;
  ServerThread server(echo_peer, cap);
  std::string requests;
  // More than the server's reader takes at once: the rest waits unread in the socket.
  for (int i = 0; i < 1000; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<WinsockClient>> never_read;
  for (std::size_t i = 0; i < cap; ++i) {
    never_read.push_back(std::make_unique<WinsockClient>("127.0.0.1", server.port()));
    never_read.back()->set_receive_buffer(4096);
    never_read.back()->send(requests);
  }
  EXPECT_TRUE(wait_until([&] { return server.open_connections() == cap; }));
  WinsockClient newcomer("::1", server.port());
  newcomer.send("GET /new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(newcomer.read_to_end().find("::1 /new"), std::string::npos);
}

}  // namespace
