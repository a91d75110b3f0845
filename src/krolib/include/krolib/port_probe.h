// What a TCP port of this machine is doing, asked the way a tool that checks an installation asks
// before a server would bind it: whether it is free, and one GET to the local server that holds
// it. Bounded in time (the connect and each receive) and in the reply's size (max_probe_reply_size);
// a peer that refuses, stalls or answers nonsense gives no reply, never an error or a wait.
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

// "GET {path}" to 127.0.0.1 and `port` with "Connection: close"; `timeout` bounds the connect and
// each receive. Nothing when nobody accepts, the peer stalls, or the reply is no HTTP reply.
std::optional<ProbeReply> probe_http_get(std::uint16_t port, const std::string& path,
                                         std::chrono::milliseconds timeout);

}  // namespace krolib
