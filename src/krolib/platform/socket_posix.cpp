// Sockets on POSIX: every descriptor is close-on-exec, since the supervisor starts child
// processes that must not keep the port bound; sends never raise SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "krolib/error.h"
#include "platform/socket.h"
#include "platform/socket_os.h"

namespace krolib::platform {

namespace {

bool is_timeout(int e) noexcept { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT; }
bool is_broken(int e) noexcept { return e == EPIPE || e == ECONNRESET || e == ECONNABORTED; }

IoResult failed(int e) noexcept {
  IoResult r;
  r.os_error = e;
  r.failure = is_broken(e) ? SocketFailure::broken : is_timeout(e) ? SocketFailure::timed_out : SocketFailure::other;
  return r;
}

}  // namespace

void Socket::close() noexcept {
  if (!valid()) return;
  ::close(os_handle(_handle));
  _handle = invalid_socket;
}

Socket Socket::bind_dual_stack(const std::string& host, std::uint16_t port) {
  const sockaddr_in6 addr = resolve_ipv6(host, port);
  Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) throw OsError("cannot create IPv6 socket", errno);
  set_int_option(s._handle, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
  set_int_option(s._handle, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
  if (::bind(os_handle(s._handle), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    throw OsError(fmt::format("cannot bind to [{}]:{}", host, port), e);
  }
  return s;
}

Socket Socket::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) throw OsError("cannot create socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so that a peer whose backlog is full cannot hold the caller past `timeout`.
  if (::connect(os_handle(s._handle), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Socket();
    pollfd p{};
    p.fd = os_handle(s._handle);
    p.events = POLLOUT;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return Socket();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(os_handle(s._handle), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Socket();
  }
  const int flags = ::fcntl(os_handle(s._handle), F_GETFL);
  if (flags < 0 || ::fcntl(os_handle(s._handle), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw OsError("cannot make the socket blocking", errno);
  return s;
}

void Socket::listen(int backlog) {
  if (::listen(os_handle(_handle), backlog) != 0) throw OsError("cannot listen", errno);
}

bool Socket::wait_readable(std::chrono::milliseconds timeout) const {
  pollfd p{};
  p.fd = os_handle(_handle);
  p.events = POLLIN;
  const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (rc < 0) {
    if (errno == EINTR) return false;
    throw OsError("waiting for a connection failed", errno);
  }
  return rc > 0;
}

Socket Socket::accept() const noexcept { return Socket(::accept4(os_handle(_handle), nullptr, nullptr, SOCK_CLOEXEC)); }

Socket Socket::accept(bool& out_of_resources) const noexcept {
  Socket s(::accept4(os_handle(_handle), nullptr, nullptr, SOCK_CLOEXEC));
  const int e = errno;
  out_of_resources = !s.valid() && (e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS);
  return s;
}

int last_socket_error() noexcept { return errno; }

// A zero timeval means no timeout, so a requested zero becomes the smallest real one.
void set_timeout_option(native_socket s, int name, std::optional<std::chrono::microseconds> timeout,
                        const char* what) {
  timeval tv{};
  if (timeout) {
    const auto us = std::max<long long>(1, timeout->count());
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (::setsockopt(os_handle(s), SOL_SOCKET, name, &tv, sizeof tv) != 0) throw OsError(what, errno);
}

IoResult Socket::recv(char* buf, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::recv(os_handle(_handle), buf, size, 0);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n)};
    if (errno != EINTR) return failed(errno);
  }
}

IoResult Socket::recv_nowait(char* buf, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::recv(os_handle(_handle), buf, size, MSG_DONTWAIT);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n)};
    if (errno != EINTR) return failed(errno);
  }
}

bool Socket::has_input() const noexcept {
  char byte = 0;
  return ::recv(os_handle(_handle), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

IoResult Socket::send_all(const char* data, std::size_t size) noexcept {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(os_handle(_handle), data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoResult r = failed(errno);
      r.bytes = sent;
      return r;
    }
    sent += static_cast<std::size_t>(n);
  }
  return IoResult{sent};
}

void Socket::shutdown_send() noexcept { ::shutdown(os_handle(_handle), SHUT_WR); }

void Socket::shutdown_both() noexcept { ::shutdown(os_handle(_handle), SHUT_RDWR); }

std::size_t descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// Sockets need no start-up here.
void ensure_sockets_ready() {}

}  // namespace krolib::platform
