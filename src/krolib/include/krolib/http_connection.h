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

// A receive or a send waited longer than the connection's timeout.
class SocketTimeout : public OsError {
 public:
  using OsError::OsError;
};

// The phases of a connection's life:
//   idle       between two requests, until the next one's first byte;
//   head       the request line and headers (a connection's first request from its accept on);
//   body       the application reads the request body;
//   answering  the response is written;
//   closing    the linger before the close.
// What bounds each phase in time and whether the server may end it to make room for a newcomer
// follow from the phase alone: `phase_rule` below; the request handler's `limit_of` names the
// setting that gives each phase's limit.
enum class ConnectionPhase : unsigned char { idle, head, body, answering, closing };

// What the phase's time limit bounds.
enum class PhaseLimit : unsigned char { each_receive, whole_phase, each_transfer };
// Which connections the server may end at its cap, in the order it looks for them.
enum class Shedding : unsigned char { idle, past_grace, when_stalled, never };

struct PhaseRule {
  PhaseLimit limit;
  Shedding shedding;
};

// The one statement of the rules. A server at its cap ends the first kind of connection it finds
// in this order, and among those the one that has waited the longest:
//   idle       each receive within its limit; shed first, at once;
//   head       the whole head within its limit; shed once it has waited the server's `shed_grace`;
//   body,      each receive or send moves a byte within its limit, however long the whole takes;
//   answering  shed only while a receive or send has waited the server's `shed_stall` (a client
//              that does not read, or does not send what it announced);
//   closing    bounded by the close itself; never shed.
constexpr PhaseRule phase_rule(ConnectionPhase phase) noexcept {
  switch (phase) {
    case ConnectionPhase::idle: return {PhaseLimit::each_receive, Shedding::idle};
    case ConnectionPhase::head: return {PhaseLimit::whole_phase, Shedding::past_grace};
    case ConnectionPhase::body:
    case ConnectionPhase::answering: return {PhaseLimit::each_transfer, Shedding::when_stalled};
    case ConnectionPhase::closing: break;
  }
  return {PhaseLimit::whole_phase, Shedding::never};
}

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
  // The limit for each later send to move a byte; nullopt for none. A send that moves nothing
  // for that long throws SocketTimeout.
  virtual void set_send_timeout(std::optional<std::chrono::microseconds> /*timeout*/) {}
  // Told as the connection enters each phase: a server at its cap sheds by it.
  virtual void note_phase(ConnectionPhase /*phase*/) noexcept {}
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
  // The answer is about to be sent: the connection enters its answering phase.
  virtual void answer_begins() noexcept = 0;
  // The access line: DEBUG "{client address} \"{request line}\" {status} {bytes}".
  virtual void log_access(std::string_view line) const = 0;

 protected:
  ~KroExchange() = default;
};

}  // namespace krolib
