// The embedded HTTP/1.1 server: one dual-stack IPv6 listening socket, a serve loop that wakes
// once a second to look at its serving flag, and one background thread per connection running
// the keep-alive loop of `KroRequestHandler` (a thread whose connection has ended may take a
// later one). Creation throws OsError when the socket cannot be
// created, bound or listened on. Nothing that goes wrong on a connection leaves its thread: bad
// requests get 400, 414, 431 or 505 and a closed connection, and every failure is logged.
// Fixed by the installation's interface, kept as they are: `_handle_one`, `server_handler_class`, `protocol_version`,
// `keepalive_timeout`, `close_connection`, the request fields (`raw_requestline` to `headers`), `timeout`, `daemon_threads`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krolib/error.h"
#include "krolib/http_connection.h"
#include "krolib/http_response.h"

namespace krolib {

namespace platform {
class Socket;
}

// A buffered reader over a connection.
class KroReader {
 public:
  explicit KroReader(KroConnection& connection, std::size_t buffer_size = 16384)
      : _connection(connection), _storage(buffer_size) {}

  // Up to `limit` bytes through the first line feed; "" at the end of the stream.
  //   "GET / HTTP/1.1\r\nHost: x\r\n" with limit 100 => "GET / HTTP/1.1\r\n"
  std::string readline(std::size_t limit);
  // Up to `n` bytes; fewer only at the end of the stream.
  std::string read(std::size_t n);
  // Discards up to `n` bytes; returns how many went (fewer only at the end of the stream).
  std::uint64_t skip(std::uint64_t n);
  std::size_t buffered() const noexcept { return _end - _begin; }
  // Waits for at least one byte; false at the end of the stream.
  bool await_input() { return _begin != _end || fill(); }
  // Every receive from now on must end by `deadline` (SocketTimeout after it); nullopt for none.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept { _deadline = deadline; }

 private:
  bool fill();
  KroConnection& _connection;
  std::optional<std::chrono::steady_clock::time_point> _deadline;
  std::vector<char> _storage;
  std::size_t _begin = 0;
  std::size_t _end = 0;
};

// The request body as the application reads it: the connection's reader, positioned after the
// headers and bounded by the declared Content-Length (unbounded for a chunked body, which the
// application decodes itself; the connection then closes after the response).
class KroInput {
 public:
  KroInput(KroReader& reader, std::optional<std::uint64_t> length)
      : _reader(reader), _remaining(length), _bounded(length.has_value()) {}
  std::string read(std::size_t n);
  std::string readline(std::size_t limit);
  // Bytes of the declared body not read yet; nullopt for an unbounded body.
  std::optional<std::uint64_t> remaining() const noexcept {
    return _bounded ? _remaining : std::nullopt;
  }

 private:
  KroReader& _reader;
  std::optional<std::uint64_t> _remaining;
  bool _bounded;
};

// What every connection of a server shares; it outlives the server while connections run.
struct KroServerInfo {
  KroApplication application;
  std::string server_name;
  std::uint16_t server_port = 0;
  std::atomic<std::size_t> open_connections{0};
};

// One connection's keep-alive loop: reads each request, runs the application through a response
// handler, and is the exchange that the response handler writes through.
class KroRequestHandler : public KroExchange {
 public:
  KroRequestHandler(std::unique_ptr<KroConnection> connection,
                    std::shared_ptr<KroServerInfo> server);
  KroRequestHandler(const KroRequestHandler&) = delete;
  KroRequestHandler& operator=(const KroRequestHandler&) = delete;
  virtual ~KroRequestHandler();

  // The keep-alive loop over the connection. Nothing escapes it.
  void handle();
  // Reads and answers one request. `read_timeout` (seconds) limits each receive while the
  // request's first byte is awaited (the idle phase); absent for a connection's first request,
  // whose wait counts towards its head.
  void _handle_one(std::optional<double> read_timeout);
  // Enters `phase` under its limit (`limit_of`), applied as its rule says (`phase_rule`). The
  // one place where the connection's deadlines are set.
  void enter(ConnectionPhase phase);
  // The setting, in seconds, that limits `phase`: `keepalive_timeout` for idle, `head_timeout`
  // for head, `stall_timeout` for body and answering; none for closing (the close bounds its
  // own linger). nullopt for no limit.
  std::optional<double> limit_of(ConnectionPhase phase) const noexcept;
  ConnectionPhase phase() const noexcept { return _phase; }

  // DEBUG "{client address} {message}" and ERROR "{client address} {message}".
  void log_message(std::string_view message) const;
  void log_error(std::string_view message) const;
  // `default_error_stream()`.
  virtual KroErrorStream& get_stderr();
  // Creates the response handler for one request (a variant names another type here).
  virtual std::unique_ptr<KroResponseHandler> server_handler_class(KroRequest request);

  // Settings; a variant type changes them in its constructor.
  std::string protocol_version = "HTTP/1.1";
  std::optional<double> keepalive_timeout = 5.0;
  // The whole head (request line and headers) of a connection's first request, and the headers
  // of each later one, must arrive within this many seconds; nullopt for no limit. A client that
  // opens connections and sends nothing, or trickles a head, would otherwise hold them for ever.
  std::optional<double> head_timeout = 5.0;
  // A receive of the request body or a send of the answer that moves no byte for this many
  // seconds ends the connection; nullopt for no limit. It bounds progress, not the whole: a
  // slow client that keeps receiving (an event stream, a long download) is never cut off.
  // 60 s is the time nginx allows between two successive reads or writes.
  std::optional<double> stall_timeout = 60.0;
  // Longest request line, line ending included; one byte more is answered with 414.
  std::size_t max_requestline = 65536;
  std::size_t max_header_line = 65536;
  std::size_t max_header_bytes = 65536;
  std::size_t max_headers = 100;
  // A body the application left unread is skipped up to this size on a kept connection; a
  // longer one closes the connection instead.
  std::uint64_t max_skipped_body = 65536;
  // The request line in log lines is cut to this many bytes and "…" (one connection could
  // otherwise write 64 KB of log per request).
  std::size_t max_logged_requestline = 1024;

  bool close_connection = true;
  // Per request.
  std::string raw_requestline;
  std::string requestline;
  std::string command;
  std::string path;
  std::string request_version;
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string& client_address() const;
  KroConnection& connection() noexcept override { return *_connection; }
  // Shortened to `max_logged_requestline`, as every log line shows it.
  const std::string& request_line() const noexcept override { return _logged_requestline; }
  void close_after_response() noexcept override { close_connection = true; }
  void answer_begins() noexcept override;
  void log_access(std::string_view line) const override { log_message(line); }
  KroReader& rfile() noexcept { return _reader; }
  const KroServerInfo& server() const noexcept { return *_server; }
  // True when the close should read away what the client still sends (after an error answer).
  bool linger_on_close() const noexcept { return _linger; }

  // An error answer: ERROR "code {code}, message {message}", the DEBUG access line, then
  // the status line, Server, Date, "Connection: close" and a short HTML page. Closes after it.
  void send_error(int code, std::string_view message);

 private:
  bool parse_request();
  KroRequest build_request(KroInput& input, std::optional<std::uint64_t> content_length);
  void skip_unread_body(const KroInput& input, bool chunked);
  // `_handle_one`'s idle wait takes the limit it is given.
  void enter(ConnectionPhase phase, std::optional<double> limit);

  std::unique_ptr<KroConnection> _connection;
  std::shared_ptr<KroServerInfo> _server;
  KroReader _reader;
  bool _linger = false;
  ConnectionPhase _phase = ConnectionPhase::head;
  std::uint64_t _requests = 0;
  std::string _logged_requestline;
  std::optional<std::uint64_t> _content_length;
  bool _chunked = false;
};

// `line` itself when it has at most `limit` bytes; else its first `limit` bytes (fewer, to end on
// a whole UTF-8 character) and "…".
std::string shorten_for_log(std::string_view line, std::size_t limit);

// Creates the request handler for one accepted connection.
using KroRequestHandlerClass = std::function<std::unique_ptr<KroRequestHandler>(
    std::unique_ptr<KroConnection>, std::shared_ptr<KroServerInfo>)>;

template <class Handler>
KroRequestHandlerClass handler_class() {
  return [](std::unique_ptr<KroConnection> connection, std::shared_ptr<KroServerInfo> server) {
    return std::make_unique<Handler>(std::move(connection), std::move(server));
  };
}

// Serves one accepted connection to its end on the calling thread: the keep-alive loop, then the
// close, lingering after an error answer or when the client sent more than was read. What each
// connection thread of the server runs; tests run it over a connection in memory.
void serve_connection(std::unique_ptr<KroConnection> connection, std::shared_ptr<KroServerInfo> server,
                      const KroRequestHandlerClass& request_handler_class);

class KroHttpServer {
 public:
  // Creates the socket, binds it (`server_bind`) and listens at once; throws OsError.
  KroHttpServer(const std::string& host, std::uint16_t port, KroApplication application,
                KroRequestHandlerClass request_handler_class = handler_class<KroRequestHandler>());
  KroHttpServer(const KroHttpServer&) = delete;
  KroHttpServer& operator=(const KroHttpServer&) = delete;
  ~KroHttpServer();

  // Serves on the calling thread until `stop()`; returns at once when `stop()` came first.
  void serve_forever();
  // Clears the serving flag; from any thread, at any time. Leaves the socket and connections be.
  void stop() noexcept;

  std::uint16_t server_port() const noexcept { return _info->server_port; }
  const std::string& server_name() const noexcept { return _info->server_name; }
  // Connections still being served (also after the server has gone).
  std::size_t open_connections() const noexcept { return _info->open_connections.load(); }

  // Settings.
  // The kernel drops connections beyond a full listen queue and the client retries only after a
  // second: a queue of 5 made a stream of short connections wait that second again and again.
  static constexpr int request_queue_size = 1024;
  static constexpr bool daemon_threads = true;
  // The longest single wait for a new connection; the serve loop looks at its flag this often.
  std::chrono::milliseconds timeout{1000};
  // Descriptors left to the rest of the process (its log and status files, its children's pipes)
  // when the cap of connections is taken from the process's descriptor limit.
  static constexpr std::size_t descriptor_reserve = 128;
  // Open connections at most: by default the smaller of 1,024 and the descriptor limit less the
  // reserve. A newcomer at the cap ends a connection that its phase lets go, in the order of
  // `phase_rule` (http_connection.h); one whose request has arrived but not been read yet is never
  // ended.
  // When none may go, the newcomer waits for one to end or to become sheddable, up to
  // `shed_stall` and a second more, and is closed after that.
  std::size_t max_connections;
  std::chrono::milliseconds shed_grace{100};
  std::chrono::milliseconds shed_stall{1000};
  // The pause before accepting again after an accept failed for lack of descriptors or memory.
  std::chrono::milliseconds accept_backoff{100};
  // A connection thread whose connection has ended waits this long for the next one before it
  // ends; at most this many wait at once, the others end at once.
  std::chrono::milliseconds thread_idle_time{2000};
  std::size_t max_idle_threads = 64;
  // How long the server's end waits for the connection threads that have had their last
  // connection (those it wakes among them) to end; threads still serving one are let go.
  std::chrono::milliseconds close_wait{1000};

  struct Connections;
  struct Workers;

 private:
  void server_bind(const std::string& host, std::uint16_t port);
  void start_connection(platform::Socket accepted);
  bool make_room();
  static constexpr std::size_t max_accept_burst = 64;
  static constexpr std::chrono::milliseconds burst_quiet{1};
  static constexpr std::chrono::milliseconds room_poll{50};
  static constexpr std::chrono::milliseconds room_wait{1000};

  struct Listener;
  std::unique_ptr<Listener> _listener;
  std::shared_ptr<KroServerInfo> _info;
  std::shared_ptr<Connections> _connections;
  std::shared_ptr<Workers> _workers;
  KroRequestHandlerClass _request_handler_class;
  std::atomic<bool> _do_serve{true};
};

}  // namespace krolib
