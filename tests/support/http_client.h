// A raw HTTP client for the server tests: a real loopback TCP connection (IPv4 or IPv6), bytes
// written exactly as given, responses read and split into status, headers and body, and the
// connection's end observed with a deadline. Also a test server that serves on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "krolib/http_server.h"
#include "support/testing.h"

namespace kro_testing {

struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequal(k, name)) return v;
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); }));
  }
  static bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
};

// A response head without its empty line: the status line, then "Name: value" lines.
inline HttpReply parse_reply_head(const std::string& head) {
  HttpReply reply;
  std::size_t pos = head.find("\r\n");
  reply.status_line = head.substr(0, pos);
  reply.status = std::stoi(reply.status_line.substr(9, 3));
  while (pos != std::string::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const std::size_t colon = line.find(':');
    reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  return reply;
}

// "GET {path} HTTP/1.1" with a Host header and the header lines `extra` ("Connection: close\r\n").
inline std::string get_request(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// "POST {path} HTTP/1.1" announcing a body of `length` bytes.
inline std::string post_request(const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, bool ipv6 = false) {
    _fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) throw std::runtime_error("socket failed");
    int rc;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(_fd);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() {
    if (_fd >= 0) ::close(_fd);
  }

  void send(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      sent += static_cast<std::size_t>(n);
    }
  }

  // Up to `max` bytes that arrive within `timeout`; "" when the server closed (or nothing came).
  std::string recv_some(std::chrono::milliseconds timeout = 10s, std::size_t max = 65536) {
    if (!_buf.empty()) {
      std::string out = std::move(_buf);
      _buf.clear();
      return out;
    }
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    std::string out(max, '\0');
    const ssize_t n = ::recv(_fd, out.data(), out.size(), 0);
    if (n <= 0) {
      _eof = true;
      return {};
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  // Everything until the server closes (or `timeout` passes).
  std::string read_all(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out = std::move(_buf);
    _buf.clear();
    while (!_eof && std::chrono::steady_clock::now() < deadline) out += recv_some(100ms);
    return out;
  }

  // Reads one response; the body by Content-Length, or to the end of the connection.
  // `head_only` for answers to HEAD and interim answers.
  HttpReply read_reply(bool head_only = false, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data = std::move(_buf);
    _buf.clear();
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (_eof || std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("no response head: " + data);
      data += recv_some(100ms);
    }
    HttpReply reply = parse_reply_head(data.substr(0, end));
    std::string rest = data.substr(end + 4);
    if (head_only || reply.status == 100) {
      _buf = std::move(rest);
      return reply;
    }
    const auto length = reply.header("Content-Length");
    const bool numeric = length && !length->empty() &&
                         std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
      const std::size_t n = std::stoul(*length);
      while (rest.size() < n) {
        if (_eof || std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("short body");
        rest += recv_some(100ms, std::max<std::size_t>(65536, n - rest.size()));
      }
      reply.body = rest.substr(0, n);
      _buf = rest.substr(n);
    } else {
      _buf = std::move(rest);
      reply.body = read_all(timeout);
    }
    return reply;
  }

  HttpReply request(const std::string& raw, bool head_only = false) {
    send(raw);
    return read_reply(head_only);
  }

  // True when the server closes the connection within `timeout` without sending anything more.
  bool closed_within(std::chrono::milliseconds timeout, std::string* extra = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!_eof && std::chrono::steady_clock::now() < deadline) {
      std::string more = recv_some(20ms);
      if (extra != nullptr) *extra += more;
      if (!more.empty() && extra == nullptr) return false;
    }
    return _eof;
  }
  bool eof() const { return _eof; }

  void shutdown_send() { ::shutdown(_fd, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(_fd);
    _fd = -1;
  }
  int fd() const { return _fd; }

 private:
  int _fd = -1;
  bool _eof = false;
  std::string _buf;
};

// Keep-alive waits shortened for the tests; the application's error output goes to the log.
struct QuickHandler : krolib::KroRequestHandler {
  static constexpr double quick_keepalive = 0.3;
  QuickHandler(std::unique_ptr<krolib::KroConnection> c, std::shared_ptr<krolib::KroServerInfo> s)
      : KroRequestHandler(std::move(c), std::move(s)) {
    keepalive_timeout = quick_keepalive;
  }
  krolib::KroErrorStream& get_stderr() override { return krolib::_error_stream; }
};

// A server on port 0 serving on its own thread; at the end it stops, and waits for its
// connections so that the application never outlives the test's locals.
class TestServer {
 public:
  explicit TestServer(krolib::KroApplication app,
                      krolib::KroRequestHandlerClass handler_class = krolib::handler_class<krolib::KroRequestHandler>(),
                      const std::string& host = "::", std::size_t max_connections = 0)
      : _server(host, 0, std::move(app), std::move(handler_class)) {
    _server.timeout = std::chrono::milliseconds(50);
    if (max_connections > 0) _server.max_connections = max_connections;
    _thread = std::thread([this] { _server.serve_forever(); });
  }
  ~TestServer() {
    _server.stop();
    _thread.join();
    wait_until([this] { return _server.open_connections() == 0; }, 20s);
  }
  std::uint16_t port() const { return _server.server_port(); }
  krolib::KroHttpServer& server() { return _server; }

 private:
  krolib::KroHttpServer _server;
  std::thread _thread;
};

inline std::string gunzip(std::string_view data, bool* single_member = nullptr) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("not gzip");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  if (single_member != nullptr) *single_member = zs.avail_in == 0;
  inflateEnd(&zs);
  return out;
}

// The answers in what a server sent: each body by its Content-Length, or to the end; an interim
// answer (100) has none, nor has an answer to HEAD: `head_answers` names those by their place
// among the final answers (0 for the first). Throws std::runtime_error on a head cut short.
inline std::vector<HttpReply> split_replies(std::string_view sent, const std::vector<std::size_t>& head_answers = {}) {
  std::vector<HttpReply> replies;
  std::size_t final_answers = 0;
  while (!sent.empty()) {
    const std::size_t end = sent.find("\r\n\r\n");
    if (end == std::string_view::npos) throw std::runtime_error("response head cut short: " + std::string(sent));
    HttpReply reply = parse_reply_head(std::string(sent.substr(0, end)));
    sent.remove_prefix(end + 4);
    if (reply.status != 100 &&
        std::find(head_answers.begin(), head_answers.end(), final_answers++) == head_answers.end()) {
      const auto length = reply.header("Content-Length");
      const std::size_t n = length ? std::min<std::size_t>(std::stoul(*length), sent.size()) : sent.size();
      reply.body = std::string(sent.substr(0, n));
      sent.remove_prefix(n);
    }
    replies.push_back(std::move(reply));
  }
  return replies;
}

}  // namespace kro_testing
