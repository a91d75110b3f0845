#include "krolib/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdio>
#include <cstring>
#include <limits>

#include "krolib/logging.h"
#include "krolib/thread.h"
#include "platform/socket.h"

namespace krolib {

namespace http = boost::beast::http;

LoggingErrorStream _error_stream;

namespace {

using namespace std::chrono_literals;

// After an error answer the client may still be sending (the rest of an over-long line); that
// is read away for at most this long, or this much, before the socket is closed.
constexpr auto linger_time = 1000ms;
constexpr auto linger_poll = 100ms;
constexpr std::size_t linger_max_bytes = 1 << 20;

constexpr std::string_view server_software = "KroHttpServer/1.0";

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Appends the byte `c` taken as ISO-8859-1, written as UTF-8.
void append_latin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Bytes taken as ISO-8859-1, written as UTF-8: "caf\xe9" => "café".
std::string latin1_to_utf8(std::string_view bytes) {
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char ch : bytes) append_latin1(out, static_cast<unsigned char>(ch));
  return out;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a request target (already UTF-8) with its escapes decoded, each escaped byte taken
// as ISO-8859-1 like the rest of the request line: "/a%20b%e9%2" => "/a bé%2". A "%" not followed
// by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        append_latin1(out, static_cast<unsigned char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// "HTTP/1.1" => {1, 1}; nullopt when it is not "HTTP/" digits "." digits.
std::optional<std::pair<int, int>> parse_version(std::string_view v) {
  if (v.substr(0, 5) != "HTTP/") return std::nullopt;
  v.remove_prefix(5);
  const auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() || dot > 9 || v.size() - dot - 1 > 9)
    return std::nullopt;
  int parts[2] = {0, 0};
  std::string_view pieces[2] = {v.substr(0, dot), v.substr(dot + 1)};
  for (int k = 0; k < 2; ++k) {
    for (char c : pieces[k]) {
      if (c < '0' || c > '9') return std::nullopt;
      parts[k] = parts[k] * 10 + (c - '0');
    }
  }
  return std::pair{parts[0], parts[1]};
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The process's own standard error stream, for applications that run with a console.
class StandardErrorStream final : public KroErrorStream {
 public:
  std::size_t write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return text.size();
  }
  void flush() override { std::fflush(stderr); }
};
StandardErrorStream standard_error_stream;

class SocketConnection final : public KroConnection {
 public:
  explicit SocketConnection(platform::Socket socket)
      : _socket(std::move(socket)), _peer(_socket.peer_address()) {}
  ~SocketConnection() override { close(false); }

  std::size_t recv_some(char* buf, std::size_t size) override {
    // The timeout is applied only when a receive actually waits, so that a request whose line is
    // already buffered costs no option calls.
    if (_wanted_timeout != _applied_timeout) {
      _socket.set_recv_timeout(_wanted_timeout);
      _applied_timeout = _wanted_timeout;
    }
    const platform::IoResult r = _socket.recv(buf, size);
    switch (r.failure) {
      case platform::SocketFailure::none: return r.bytes;
      case platform::SocketFailure::timed_out: throw SocketTimeout("timed out waiting for the client", r.os_error);
      case platform::SocketFailure::broken: throw ConnectionBroken("connection broken while reading", r.os_error);
      case platform::SocketFailure::other: break;
    }
    throw OsError("reading from the connection failed", r.os_error);
  }

  void send_all(std::string_view data) override {
    const platform::IoResult r = _socket.send_all(data.data(), data.size());
    if (r.failure == platform::SocketFailure::none) return;
    if (r.failure == platform::SocketFailure::broken)
      throw ConnectionBroken("connection broken while writing", r.os_error);
    throw OsError("writing to the connection failed", r.os_error);
  }

  void set_read_timeout(std::optional<std::chrono::microseconds> timeout) override { _wanted_timeout = timeout; }
  const std::string& peer_address() const override { return _peer; }

  void close(bool linger) noexcept override {
    if (!_socket.valid()) return;
    _socket.shutdown_send();
    char buf[16384];
    const platform::IoResult first = _socket.recv_nowait(buf, sizeof buf);
    if (linger || (first.failure == platform::SocketFailure::none && first.bytes > 0)) {
      try {
        _socket.set_recv_timeout(linger_poll);
        const auto deadline = std::chrono::steady_clock::now() + linger_time;
        std::size_t total = 0;
        while (total < linger_max_bytes && std::chrono::steady_clock::now() < deadline) {
          const platform::IoResult r = _socket.recv(buf, sizeof buf);
          if (r.failure == platform::SocketFailure::timed_out) continue;
          if (r.failure != platform::SocketFailure::none || r.bytes == 0) break;
          total += r.bytes;
        }
      } catch (const OsError&) {
        // Closing anyway.
      }
    }
    _socket.close();
  }

 private:
  platform::Socket _socket;
  std::string _peer;
  std::optional<std::chrono::microseconds> _wanted_timeout;
  std::optional<std::chrono::microseconds> _applied_timeout;
};

std::optional<std::chrono::microseconds> to_micros(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return std::chrono::microseconds(static_cast<long long>(*seconds * 1e6));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

bool KroReader::fill() {
  _begin = 0;
  _end = _connection.recv_some(_storage.data(), _storage.size());
  return _end > 0;
}

std::string KroReader::readline(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (_begin == _end && !fill()) break;
    const std::size_t avail = std::min(_end - _begin, limit - line.size());
    const char* start = _storage.data() + _begin;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    line.append(start, take);
    _begin += take;
    if (nl != nullptr) break;
  }
  return line;
}

std::string KroReader::read(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    if (_begin == _end && !fill()) break;
    const std::size_t take = std::min(_end - _begin, n - out.size());
    out.append(_storage.data() + _begin, take);
    _begin += take;
  }
  return out;
}

std::uint64_t KroReader::skip(std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n) {
    if (_begin == _end && !fill()) break;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(_end - _begin, n - done));
    _begin += take;
    done += take;
  }
  return done;
}

std::string KroInput::read(std::size_t n) {
  if (_bounded) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *_remaining));
  std::string s = _reader.read(n);
  if (_bounded) *_remaining -= s.size();
  return s;
}

std::string KroInput::readline(std::size_t limit) {
  if (_bounded) limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, *_remaining));
  std::string s = _reader.readline(limit);
  if (_bounded) *_remaining -= s.size();
  return s;
}

std::size_t LoggingErrorStream::write(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  if (end > 0) log::error(fmt::format("wsgi: {}", text.substr(0, end)));
  return text.size();
}

// ---------------------------------------------------------------------------------------------
// One connection

KroRequestHandler::KroRequestHandler(std::unique_ptr<KroConnection> connection,
                                     std::shared_ptr<KroServerInfo> server)
    : _connection(std::move(connection)), _server(std::move(server)), _reader(*_connection) {}

KroRequestHandler::~KroRequestHandler() = default;

const std::string& KroRequestHandler::client_address() const { return _connection->peer_address(); }

void KroRequestHandler::log_message(std::string_view message) const {
  log::debug(fmt::format("{} {}", client_address(), message));
}

void KroRequestHandler::log_error(std::string_view message) const {
  log::error(fmt::format("{} {}", client_address(), message));
}

KroErrorStream& KroRequestHandler::get_stderr() {
  // Whether the process has a standard error stream does not change while it runs.
  static const bool has_stderr = krolib::has_stderr();
  if (has_stderr) return standard_error_stream;
  return _error_stream;
}

std::unique_ptr<KroResponseHandler> KroRequestHandler::server_handler_class(KroRequest request) {
  return std::make_unique<KroResponseHandler>(*this, std::move(request));
}

void KroRequestHandler::handle() {
  close_connection = true;
  try {
    _handle_one(std::nullopt);
    while (!close_connection) _handle_one(keepalive_timeout);
  } catch (const ConnectionBroken&) {
    log::info("silencing broken pipe error");
  } catch (const SocketTimeout&) {
    log::debug("idle keep-alive connection closed");
  } catch (...) {
    log::with_trace(Level::error, "request handler failed", std::current_exception());
  }
}

void KroRequestHandler::_handle_one(std::optional<double> read_timeout) {
  _connection->set_read_timeout(to_micros(read_timeout));
  try {
    raw_requestline = _reader.readline(max_requestline + 1);
  } catch (...) {
    _connection->set_read_timeout(std::nullopt);
    throw;
  }
  _connection->set_read_timeout(std::nullopt);

  requestline.clear();
  command.clear();
  path.clear();
  request_version.clear();
  headers.clear();
  _content_length.reset();
  _chunked = false;

  if (raw_requestline.size() > max_requestline) {
    close_connection = true;
    send_error(414, "request line too long");
    return;
  }
  if (raw_requestline.empty()) {
    close_connection = true;
    return;
  }
  if (!parse_request()) return;

  KroInput input(_reader, _chunked ? std::nullopt : std::optional<std::uint64_t>(_content_length.value_or(0)));
  std::unique_ptr<KroResponseHandler> response_handler = server_handler_class(build_request(input, _content_length));
  if (!_server->application) throw StateError("the HTTP server has no application");
  response_handler->run(_server->application);
  response_handler.reset();
  skip_unread_body(input, _chunked);
}

bool KroRequestHandler::parse_request() {
  close_connection = true;
  std::string_view line = raw_requestline;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  requestline = latin1_to_utf8(line);

  const std::vector<std::string_view> words = split_words(requestline);
  if (words.empty()) return false;
  command = std::string(words[0]);
  if (words.size() >= 2) path = std::string(words[1]);
  if (words.size() == 3) request_version = std::string(words[2]);
  if (words.size() != 3) {
    send_error(400, fmt::format("bad request syntax ({})", requestline));
    return false;
  }
  const auto version = parse_version(request_version);
  if (!version) {
    send_error(400, fmt::format("bad request version ({})", request_version));
    return false;
  }
  if (version->first >= 2) {
    send_error(505, fmt::format("invalid HTTP version ({})", request_version));
    return false;
  }

  // The head is collected line by line under our own limits, then parsed as a whole. Our reading
  // of the request line and of line ends stands: the parser gets the line's three words joined by
  // single blanks, and every line ended by CR LF (a lone LF ends a line too).
  const std::vector<std::string_view> raw_words = split_words(line);
  std::string head = fmt::format("{} {} {}\r\n", raw_words[0], raw_words[1], raw_words[2]);
  std::size_t header_lines = 0;
  std::size_t header_bytes = 0;
  for (;;) {
    std::string header_line = _reader.readline(max_header_line + 1);
    if (header_line.empty()) return false;  // the client closed mid-head: nothing to answer
    if (header_line.size() > max_header_line) {
      send_error(431, "header line too long");
      return false;
    }
    header_bytes += header_line.size();
    if (header_line.back() != '\n') return false;  // cut short by the client's close
    header_line.pop_back();
    if (!header_line.empty() && header_line.back() == '\r') header_line.pop_back();
    head += header_line;
    head += "\r\n";
    if (header_line.empty()) break;
    if (++header_lines > max_headers) {
      send_error(431, "too many headers");
      return false;
    }
    if (header_bytes > max_header_bytes) {
      send_error(431, "header block too long");
      return false;
    }
  }

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(head.size() + 1));
  // The body is the application's to read; Beast compares against the limit even when it is unset.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec == http::error::header_limit) {
    send_error(431, ec.message());
    return false;
  }
  if (ec) {
    send_error(400, ec.message());
    return false;
  }
  if (!parser.is_header_done()) {
    send_error(400, "incomplete request head");
    return false;
  }
  const auto& message = parser.get();
  // A Transfer-Encoding that does not end in chunked leaves the body's end unknown.
  if (message.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    send_error(400, "unsupported transfer encoding");
    return false;
  }
  headers.reserve(header_lines);
  for (const auto& field : message)
    headers.emplace_back(std::string(field.name_string().data(), field.name_string().size()),
                         std::string(field.value().data(), field.value().size()));
  if (const auto length = parser.content_length()) _content_length = *length;
  _chunked = parser.chunked();

  const auto beast_view = [](boost::beast::string_view v) { return std::string_view(v.data(), v.size()); };
  const std::string_view connection_value = beast_view(message[http::field::connection]);
  if (message.version() >= 11)
    close_connection = iequals(connection_value, "close");
  else
    close_connection = !iequals(connection_value, "keep-alive");

  if (message.version() >= 11 && iequals(beast_view(message[http::field::expect]), "100-continue"))
    _connection->send_all(fmt::format("{} 100 Continue\r\n\r\n", protocol_version));
  return true;
}

KroRequest KroRequestHandler::build_request(KroInput& input, std::optional<std::uint64_t> content_length) {
  KroRequest request;
  auto& env = request.environ;
  env.emplace("REQUEST_METHOD", command);
  const auto question = path.find('?');
  env.emplace("PATH_INFO", percent_decode(std::string_view(path).substr(0, question)));
  env.emplace("QUERY_STRING", question == std::string::npos ? std::string() : path.substr(question + 1));
  env.emplace("SERVER_PROTOCOL", request_version);
  env.emplace("SCRIPT_NAME", "");
  env.emplace("REMOTE_ADDR", client_address());
  env.emplace("SERVER_NAME", _server->server_name);
  env.emplace("SERVER_PORT", std::to_string(_server->server_port));
  if (content_length) env.emplace("CONTENT_LENGTH", std::to_string(*content_length));
  for (const auto& [name, raw_value] : headers) {
    std::string value = latin1_to_utf8(raw_value);
    if (iequals(name, "Content-Type")) {
      env.emplace("CONTENT_TYPE", std::move(value));
      continue;
    }
    if (iequals(name, "Content-Length")) continue;
    // "X_Forwarded" and "X-Forwarded" would both become HTTP_X_FORWARDED; the underscore
    // spelling is dropped so that one cannot pose as the other.
    if (name.find('_') != std::string::npos) continue;
    std::string key = "HTTP_";
    for (char c : name) key += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto [it, inserted] = env.emplace(std::move(key), value);
    if (!inserted) it->second += "," + value;
  }
  request.input = &input;
  request.errors = &get_stderr();
  return request;
}

void KroRequestHandler::skip_unread_body(const KroInput& input, bool chunked) {
  const auto remaining = input.remaining();
  const bool unread = chunked || (remaining && *remaining > 0);
  if (!unread) return;
  if (close_connection || chunked || *remaining > max_skipped_body) {
    close_connection = true;
    _linger = true;
    return;
  }
  // The next request begins after the declared body; a client that does not send it within
  // the keep-alive limit ends the connection like an idle one.
  _connection->set_read_timeout(to_micros(keepalive_timeout));
  const std::uint64_t skipped = _reader.skip(*remaining);
  _connection->set_read_timeout(std::nullopt);
  if (skipped < *remaining) close_connection = true;
}

void KroRequestHandler::send_error(int code, std::string_view message) {
  log_error(fmt::format("code {}, message {}", code, message));
  log_message(fmt::format("\"{}\" {} -", requestline, code));
  close_connection = true;
  _linger = true;

  const std::string_view reason = reason_phrase(code);
  std::string head = fmt::format("{} {} {}\r\nServer: {}\r\nDate: {}\r\nConnection: close\r\n", protocol_version,
                                 code, reason, server_software, http_date_now());
  std::string body;
  if (code >= 200 && code != 204 && code != 205 && code != 304) {
    body = fmt::format(
        "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error response</title>\n"
        "</head>\n<body>\n<h1>Error response</h1>\n<p>Error code: {}</p>\n<p>Message: {}: {}.</p>\n</body>\n</html>\n",
        code, html_escape(reason), html_escape(message));
    head += fmt::format("Content-Type: text/html;charset=utf-8\r\nContent-Length: {}\r\n", body.size());
  }
  head += "\r\n";
  if (command != "HEAD") head += body;
  _connection->send_all(head);
}

// ---------------------------------------------------------------------------------------------
// The server

struct KroHttpServer::Listener {
  platform::Socket socket;
};

namespace {

// Runs on the connection's own thread; the counter tells tests and the server's owner how many
// connections are still being served.
void serve_connection(const std::shared_ptr<platform::Socket>& socket, const std::shared_ptr<KroServerInfo>& info,
                      const KroRequestHandlerClass& request_handler_class) {
  struct Count {
    KroServerInfo& info;
    ~Count() { --info.open_connections; }
  } count{*info};
  auto connection = std::make_unique<SocketConnection>(std::move(*socket));
  std::unique_ptr<KroRequestHandler> handler = request_handler_class(std::move(connection), info);
  handler->handle();
  handler->connection().close(handler->linger_on_close() || handler->rfile().buffered() > 0);
}

}  // namespace

KroHttpServer::KroHttpServer(const std::string& host, std::uint16_t port, KroApplication application,
                             KroRequestHandlerClass request_handler_class)
    : _listener(std::make_unique<Listener>()),
      _info(std::make_shared<KroServerInfo>()),
      _request_handler_class(std::move(request_handler_class)) {
  _info->application = std::move(application);
  server_bind(host, port);
  _listener->socket.listen(request_queue_size);
}

KroHttpServer::~KroHttpServer() = default;

void KroHttpServer::server_bind(const std::string& host, std::uint16_t port) {
  _listener->socket = platform::Socket::bind_dual_stack(host, port);
  _info->server_port = _listener->socket.local_port();
  _info->server_name = platform::fully_qualified_name(host);
}

void KroHttpServer::stop() noexcept { _do_serve.store(false); }

void KroHttpServer::serve_forever() {
  std::vector<platform::Socket> accepted;
  while (_do_serve.load()) {
    if (!_listener->socket.wait_readable(timeout) || !_do_serve.load()) continue;
    // Connections that arrive together are all taken off the listen queue before their threads
    // are started: the queue holds only 5, starting a thread takes far longer than an accept, and
    // a connection the kernel drops from a full queue waits for a retransmission (0.2 s to
    // seconds). A lone connection is started at once; once a second one is waiting, accepting
    // goes on until the queue has been quiet for `burst_quiet`.
    std::chrono::milliseconds wait_more(0);
    do {
      platform::Socket connection = _listener->socket.accept();
      if (!connection.valid()) break;
      accepted.push_back(std::move(connection));
      if (accepted.size() == 2) wait_more = burst_quiet;
    } while (accepted.size() < max_accept_burst && _listener->socket.wait_readable(wait_more));
    for (platform::Socket& connection : accepted) start_connection(std::move(connection));
    accepted.clear();
  }
}

void KroHttpServer::start_connection(platform::Socket accepted) {
  try {
    // Head and body may go out as separate sends; without this a body would wait for the
    // client's delayed acknowledgement of the head (about 40 ms).
    accepted.set_no_delay(true);
  } catch (const OsError&) {
    // Slower, but still correct.
  }
  auto socket = std::make_shared<platform::Socket>(std::move(accepted));
  ++_info->open_connections;
  try {
    Thread thread(
        next_thread_name(),
        [socket, info = _info, handler_class = _request_handler_class] {
          serve_connection(socket, info, handler_class);
        },
        Thread::Kind::background);
    thread.start();
  } catch (...) {
    --_info->open_connections;
    socket->close();
  }
}

}  // namespace krolib
