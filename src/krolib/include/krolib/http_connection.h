// What the two sides of the embedded HTTP server share: `KroConnection`, the byte stream of one
// accepted connection (a socket in the server, bytes in memory in tests), with the two ways it
// fails, and `KroExchange`, the narrow view of one request that the response side writes through.
// A connection's calls throw ConnectionBroken when the peer has gone, SocketTimeout when a
// receive waited too long, and OsError for anything else.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "krolib/error.h"

namespace krolib {

// The peer broke the connection: a broken pipe, a connection reset or a connection aborted.
class ConnectionBroken : public OsError {
 public:
  using OsError::OsError;
};

// A receive waited longer than the connection's read timeout.
class SocketTimeout : public OsError {
 public:
  using OsError::OsError;
};

// One accepted connection as the handlers see it.
class KroConnection {
 public:
  virtual ~KroConnection() = default;
  // Up to `size` bytes; 0 when the peer has closed its side. Throws SocketTimeout,
  // ConnectionBroken or OsError.
  virtual std::size_t recv_some(char* buf, std::size_t size) = 0;
  // Sends all of `data` at once. Throws ConnectionBroken or OsError.
  virtual void send_all(std::string_view data) = 0;
  // The limit for each later receive; nullopt for none.
  virtual void set_read_timeout(std::optional<std::chrono::microseconds> timeout) = 0;
  // Told when the connection starts to wait for a request (true) and when its head is complete
  // (false): a server at its connection cap sheds the one that has waited longest.
  virtual void awaiting_head(bool /*waiting*/) noexcept {}
  virtual const std::string& peer_address() const = 0;
  // Shuts the sending side down and closes. With `linger`, first reads away (for a bounded time)
  // what the client still sends, so that the kernel does not answer it with a reset that could
  // destroy the last answer before the client has read it.
  virtual void close(bool linger) noexcept = 0;
};

// One request and its answer, as the response side sees them: where the answer goes, the request
// line its log lines name, and the one say it has in keeping the connection (it can only end it).
// The request handler is the exchange; a response handler never sees more of it than this.
class KroExchange {
 public:
  virtual KroConnection& connection() noexcept = 0;
  // The request line as the log shows it: "GET /x HTTP/1.1" (ISO-8859-1 bytes as UTF-8).
  virtual const std::string& request_line() const noexcept = 0;
  // The connection ends after this answer (its body's end shows only by the close, or it was cut).
  virtual void close_after_response() noexcept = 0;
  // The access line: DEBUG "{client address} \"{request line}\" {status} {bytes}".
  virtual void log_access(std::string_view line) const = 0;

 protected:
  ~KroExchange() = default;
};

}  // namespace krolib
