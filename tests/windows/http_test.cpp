// The embedded HTTP server on Winsock under Wine: one dual-stack socket bound to "::" serves
// IPv4 and IPv6 loopback clients, a port in use cannot be taken by a second server, and a
// connection shed at the cap is woken from its blocked receive.
#include <gtest/gtest.h>

#include <thread>

#include "krolib/error.h"
#include "krolib/http_server.h"
#include "support.h"

namespace {

using namespace kro_wintest;

class ServerThread {
 public:
  explicit ServerThread(krolib::KroApplication app, std::size_t max_connections = 0)
      : _server("::", 0, std::move(app)) {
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

krolib::KroResponse echo_peer(const krolib::KroRequest& request) {
  krolib::KroResponse r;
  r.headers.add("Content-Type", "text/plain");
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

}  // namespace
