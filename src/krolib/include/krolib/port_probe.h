// What a TCP port of this machine is doing, asked the way a tool that checks an installation asks
// before a server would bind it: whether it is free, and one GET to the local server that holds
// it. Bounded as a whole: one time limit covers the connect, the request and the whole answer,
// however slowly a peer trickles it, and the answer is read only up to its Content-Length (or the
// peer's close), at most max_probe_reply_size. A peer that refuses, stalls or answers nonsense
// gives no reply, never an error or a longer wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace krolib {

inline constexpr std::size_t max_probe_reply_size = 256 * 1024;

// True when the port can be bound on every address ("::", dual stack, as the HTTP server binds
// it); the socket is closed again at once.
bool port_is_free(std::uint16_t port);

struct ProbeReply {
  int status = 0;    // the status code of the reply's first line
  std::string body;  // after the head, at most what fits in max_probe_reply_size with it
};

struct ProbeAnswer {
  std::optional<ProbeReply> reply;  // a whole HTTP reply
  bool timed_out = false;           // the time limit ran out before the answer was whole
  std::size_t received = 0;         // bytes of the answer that came
  std::string head;                 // the first bytes that came, at most max_probe_head_shown
};

inline constexpr std::size_t max_probe_head_shown = 64;

// "GET {path}" to 127.0.0.1 and `port` with "Connection: close"; `time_limit` bounds it all,
// from the connect to the answer's last byte.
ProbeAnswer probe_http_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds time_limit);

}  // namespace krolib
