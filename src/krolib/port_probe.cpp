#include "krolib/port_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "krolib/error.h"
#include "platform/socket.h"
#include "text.h"

namespace krolib {

namespace {

using Clock = std::chrono::steady_clock;

// "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n..." => 12; nothing without the header or past the
// reply's bound.
std::optional<std::size_t> content_length(std::string_view head) {
  constexpr std::string_view name = "content-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    if (line.size() < name.size() || !text::iequals(line.substr(0, name.size()), name)) continue;
    const auto n = text::parse_int(text::strip(line.substr(name.size())));
    if (!n || *n < 0 || static_cast<std::uint64_t>(*n) > max_probe_reply_size) return std::nullopt;
    return static_cast<std::size_t>(*n);
  }
  return std::nullopt;
}

// The answer is whole once its head and, when the head gives one, its Content-Length are in.
bool is_whole(const std::string& reply) {
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const auto length = content_length(std::string_view(reply).substr(0, head_end + 2));
  return length && reply.size() - (head_end + 4) >= *length;
}

std::optional<ProbeReply> parse_reply(const std::string& reply) {
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  constexpr std::string_view version_prefix = "HTTP/1.";
  const auto head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with(version_prefix) || head_end == std::string::npos || reply.size() < 12) return std::nullopt;
  ProbeReply out;
  const char* first = reply.data() + version_prefix.size() + 2;
  if (std::from_chars(first, first + 3, out.status).ec != std::errc()) return std::nullopt;
  out.body = reply.substr(head_end + 4);
  if (const auto length = content_length(std::string_view(reply).substr(0, head_end + 2)))
    out.body.resize(std::min(out.body.size(), *length));
  return out;
}

}  // namespace

bool port_is_free(std::uint16_t port) {
  platform::ensure_sockets_ready();
  try {
    platform::Socket s = platform::Socket::bind_dual_stack("::", port);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

ProbeAnswer probe_http_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds time_limit) {
  const Clock::time_point deadline = Clock::now() + time_limit;
  const auto left = [&] {
    return std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()), std::chrono::microseconds(0));
  };
  ProbeAnswer answer;
  std::string reply;
  try {
    platform::Socket s = platform::Socket::connect_loopback(port, time_limit);
    if (!s.valid()) return answer;
    s.set_send_timeout(std::max(left(), std::chrono::microseconds(1)));
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
    if (s.send_all(request.data(), request.size()).failure != platform::SocketFailure::none) return answer;
    char buf[16 * 1024];
    while (reply.size() < max_probe_reply_size && !is_whole(reply)) {
      const auto wait = left();
      if (wait.count() == 0) {
        answer.timed_out = true;
        break;
      }
      // Each receive waits only for what is left of the whole limit: a peer that sends a byte
      // now and then gets no fresh second for each.
      s.set_recv_timeout(wait);
      const platform::IoResult r = s.recv(buf, std::min(sizeof buf, max_probe_reply_size - reply.size()));
      if (r.failure == platform::SocketFailure::timed_out) {
        answer.timed_out = true;
        break;
      }
      if (r.failure != platform::SocketFailure::none || r.bytes == 0) break;
      reply.append(buf, r.bytes);
    }
  } catch (const Error&) {
  }
  answer.received = reply.size();
  answer.head = reply.substr(0, max_probe_head_shown);
  if (!answer.timed_out) answer.reply = parse_reply(reply);
  return answer;
}

}  // namespace krolib
