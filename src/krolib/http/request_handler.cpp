#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "http/request_head.h"
#include "http/server_software.h"
#include "krolib/codec.h"
#include "krolib/http_server.h"
#include "krolib/logging.h"
#include "text.h"

namespace krolib {

namespace {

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
        text::append_latin1_as_utf8(out, static_cast<unsigned char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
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

std::optional<std::chrono::microseconds> to_micros(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return std::chrono::microseconds(static_cast<long long>(*seconds * 1e6));
}

}  // namespace

std::string shorten_for_log(std::string_view line, std::size_t limit) {
  if (line.size() <= limit) return std::string(line);
  // Cut before a UTF-8 continuation byte never, so that the log line stays valid text.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  std::string out(line.substr(0, cut));
  out += "\xE2\x80\xA6";  // …
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

bool KroReader::fill() {
  if (_deadline) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw SocketTimeout("timed out waiting for the client");
    _connection.set_read_timeout(left);
  }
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

KroErrorStream& KroRequestHandler::get_stderr() { return default_error_stream(); }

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
    switch (_phase) {
      case ConnectionPhase::idle: log::debug("idle keep-alive connection closed"); break;
      case ConnectionPhase::head:
        log::debug(fmt::format("{} request head not complete within its time limit", client_address()));
        break;
      case ConnectionPhase::body:
      case ConnectionPhase::answering:
      case ConnectionPhase::closing:
        log::info(fmt::format("{} no progress for {:g} s {}, connection closed", client_address(),
                              stall_timeout.value_or(0),
                              _phase == ConnectionPhase::body ? "reading the request body" : "sending the answer"));
        break;
    }
  } catch (...) {
    log::with_trace(Level::error, "request handler failed", std::current_exception());
  }
}

std::optional<double> KroRequestHandler::limit_of(ConnectionPhase phase) const noexcept {
  switch (phase) {
    case ConnectionPhase::idle: return keepalive_timeout;
    case ConnectionPhase::head: return head_timeout;
    case ConnectionPhase::body:
    case ConnectionPhase::answering: return stall_timeout;
    case ConnectionPhase::closing: break;  // the connection's close bounds its own linger
  }
  return std::nullopt;
}

void KroRequestHandler::enter(ConnectionPhase phase) { enter(phase, limit_of(phase)); }

void KroRequestHandler::enter(ConnectionPhase phase, std::optional<double> limit) {
  _phase = phase;
  if (phase_rule(phase).limit == PhaseLimit::whole_phase) {
    // The reader turns the deadline into each receive's timeout.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit)
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*limit));
    else
      _connection->set_read_timeout(std::nullopt);
    _reader.set_deadline(deadline);
  } else {
    _reader.set_deadline(std::nullopt);
    _connection->set_read_timeout(to_micros(limit));
  }
  // Every send, an error answer's as much as an application's, must make progress.
  _connection->set_send_timeout(to_micros(stall_timeout));
  _connection->note_phase(phase);
}

void KroRequestHandler::answer_begins() noexcept {
  if (_phase == ConnectionPhase::answering) return;
  try {
    enter(ConnectionPhase::answering);
  } catch (...) {
    // Setting a limit cannot fail on a connection that is still open; a closed one fails the send.
  }
}

void KroRequestHandler::_handle_one(std::optional<double> read_timeout) {
  // A connection's first request is waited for within its head's limit: a client that connects
  // and sends nothing holds a thread no longer than one that trickles its head.
  if (_requests++ > 0) {
    enter(ConnectionPhase::idle, read_timeout);
    if (!_reader.await_input()) {
      close_connection = true;
      return;
    }
  }
  enter(ConnectionPhase::head);
  raw_requestline = _reader.readline(max_requestline + 1);

  requestline.clear();
  _logged_requestline.clear();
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
  // The head's limit ends with the head: the body and the answer are bounded by their progress.
  enter(ConnectionPhase::body);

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
  requestline = text::latin1_to_utf8(line);
  // A peer's controls (a TLS hello's bytes, ESC, a lone CR) are written escaped: the log and the
  // error page get text, never a line the peer made.
  _logged_requestline = shorten_for_log(printable(requestline), max_logged_requestline);

  const std::vector<std::string_view> words = http::split_words(requestline);
  if (words.empty()) return false;
  command = std::string(words[0]);
  if (words.size() >= 2) path = std::string(words[1]);
  if (words.size() == 3) request_version = std::string(words[2]);
  if (words.size() != 3) {
    send_error(400, fmt::format("bad request syntax ({})", _logged_requestline));
    return false;
  }
  const auto version = http::parse_version(request_version);
  if (!version) {
    send_error(400, fmt::format("bad request version ({})", shorten_for_log(printable(request_version), max_logged_requestline)));
    return false;
  }
  if (version->first >= 2) {
    send_error(505, fmt::format("invalid HTTP version ({})", shorten_for_log(printable(request_version), max_logged_requestline)));
    return false;
  }

  // The head is read to its empty line under the limits before anything wrong inside it is
  // answered: a head past a limit gets 431 wherever its first fault is. The request line's words
  // (split at any blanks) and each header line (ended by CR LF or a lone LF) are checked as they come.
  const std::vector<std::string_view> raw_words = http::split_words(line);
  std::optional<http::HeadRefusal> refusal = http::check_request_words(raw_words[0], raw_words[1], raw_words[2]);
  http::FieldParser fields;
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
    if (header_line.empty()) break;
    if (++header_lines > max_headers) {
      send_error(431, "too many headers");
      return false;
    }
    if (header_bytes > max_header_bytes) {
      send_error(431, "header block too long");
      return false;
    }
    if (!refusal) refusal = fields.add(std::move(header_line));
  }
  if (!refusal) refusal = fields.finish();
  if (refusal) {
    send_error(refusal->status, refusal->message);
    return false;
  }
  _content_length = fields.content_length();
  _chunked = fields.chunked();

  const bool http11 = request_version == "HTTP/1.1";
  const std::string_view connection_value = fields.first("Connection");
  if (http11)
    close_connection = text::iequals(connection_value, "close");
  else
    close_connection = !text::iequals(connection_value, "keep-alive");
  const bool expects_continue = http11 && text::iequals(fields.first("Expect"), "100-continue");
  headers = std::move(fields.fields());

  if (expects_continue) _connection->send_all(fmt::format("{} 100 Continue\r\n\r\n", protocol_version));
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
    std::string value = text::latin1_to_utf8(raw_value);
    if (text::iequals(name, "Content-Type")) {
      env.emplace("CONTENT_TYPE", std::move(value));
      continue;
    }
    if (text::iequals(name, "Content-Length")) continue;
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
  enter(ConnectionPhase::idle);
  const std::uint64_t skipped = _reader.skip(*remaining);
  if (skipped < *remaining) close_connection = true;
}

void KroRequestHandler::send_error(int code, std::string_view message) {
  log_error(fmt::format("code {}, message {}", code, message));
  log_message(fmt::format("\"{}\" {} -", _logged_requestline, code));
  close_connection = true;
  _linger = true;

  const std::string_view reason = reason_phrase(code);
  std::string head = fmt::format("{} {} {}\r\nServer: {}\r\nDate: {}\r\nConnection: close\r\n", protocol_version,
                                 code, reason, http::server_software, http_date_now());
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


void serve_connection(std::unique_ptr<KroConnection> connection, std::shared_ptr<KroServerInfo> server,
                      const KroRequestHandlerClass& request_handler_class) {
  std::unique_ptr<KroRequestHandler> handler = request_handler_class(std::move(connection), std::move(server));
  handler->handle();
  handler->enter(ConnectionPhase::closing);
  handler->connection().close(handler->linger_on_close() || handler->rfile().buffered() > 0);
}

}  // namespace krolib
