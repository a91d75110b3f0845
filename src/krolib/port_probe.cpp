#include "krolib/port_probe.h"

#include <fmt/format.h>

#include <charconv>

#include "krolib/error.h"
#include "platform/socket.h"

namespace krolib {

bool port_is_free(std::uint16_t port) {
  platform::ensure_sockets_ready();
  try {
    platform::Socket s = platform::Socket::bind_dual_stack("::", port);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

std::optional<ProbeReply> probe_http_get(std::uint16_t port, const std::string& path,
                                         std::chrono::milliseconds timeout) {
  try {
    platform::Socket s = platform::Socket::connect_loopback(port, timeout);
    if (!s.valid()) return std::nullopt;
    s.set_recv_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
    if (s.send_all(request.data(), request.size()).failure != platform::SocketFailure::none) return std::nullopt;
    std::string reply;
    char buf[16 * 1024];
    while (reply.size() < max_probe_reply_size) {
      const platform::IoResult r = s.recv(buf, std::min(sizeof buf, max_probe_reply_size - reply.size()));
      if (r.failure != platform::SocketFailure::none) {
        if (r.failure == platform::SocketFailure::timed_out) return std::nullopt;
        break;
      }
      if (r.bytes == 0) break;
      reply.append(buf, r.bytes);
    }
    // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
    constexpr std::string_view version_prefix = "HTTP/1.";
    const auto head_end = reply.find("\r\n\r\n");
    if (!reply.starts_with(version_prefix) || head_end == std::string::npos || reply.size() < 12) return std::nullopt;
    ProbeReply out;
    const char* first = reply.data() + version_prefix.size() + 2;
    if (std::from_chars(first, first + 3, out.status).ec != std::errc()) return std::nullopt;
    out.body = reply.substr(head_end + 4);
    return out;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace krolib
