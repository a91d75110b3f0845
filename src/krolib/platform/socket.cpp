#include "platform/socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "krolib/error.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace krolib::platform {

namespace {

#ifdef _WIN32
using sock_len = int;
int last_error() noexcept { return WSAGetLastError(); }
constexpr int would_block = WSAEWOULDBLOCK;
bool is_interrupted(int) noexcept { return false; }
bool is_timeout(int e) noexcept { return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK; }
bool is_broken(int e) noexcept {
  return e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN || e == WSAENETRESET;
}
#else
using sock_len = socklen_t;
int last_error() noexcept { return errno; }
bool is_interrupted(int e) noexcept { return e == EINTR; }
bool is_timeout(int e) noexcept { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT; }
bool is_broken(int e) noexcept { return e == EPIPE || e == ECONNRESET || e == ECONNABORTED; }
#endif

IoResult failed(int e) noexcept {
  IoResult r;
  r.os_error = e;
  r.failure = is_broken(e) ? SocketFailure::broken
              : is_timeout(e) ? SocketFailure::timed_out
                              : SocketFailure::other;
  return r;
}

void set_int_option(native_socket s, int level, int name, int value, const char* what) {
  if (::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    throw OsError(fmt::format("setting socket option {} failed", what), last_error());
}

// "::" => in6addr_any; "127.0.0.1" => ::ffff:127.0.0.1; a name is resolved, IPv6 first.
sockaddr_in6 resolve_ipv6(const std::string& host, std::uint16_t port) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  if (host.empty() || host == "::") {
    addr.sin6_addr = in6addr_any;
    return addr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_V4MAPPED | AI_ALL;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr)
    throw OsError(fmt::format("cannot resolve host '{}': {}", host, ::gai_strerror(rc)));
  addr.sin6_addr = reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
  ::freeaddrinfo(found);
  return addr;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : _handle(std::exchange(other._handle, invalid_handle())) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    _handle = std::exchange(other._handle, invalid_handle());
  }
  return *this;
}

Socket::~Socket() { close(); }

native_socket Socket::invalid_handle() noexcept {
#ifdef _WIN32
  return INVALID_SOCKET;
#else
  return -1;
#endif
}

bool Socket::valid() const noexcept { return _handle != invalid_handle(); }

void Socket::close() noexcept {
  if (!valid()) return;
#ifdef _WIN32
  ::closesocket(_handle);
#else
  ::close(_handle);
#endif
  _handle = invalid_handle();
}

Socket Socket::bind_dual_stack(const std::string& host, std::uint16_t port) {
  ensure_sockets_ready();
  const sockaddr_in6 addr = resolve_ipv6(host, port);
#ifdef _WIN32
  Socket s(::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
#else
  // Close-on-exec: the supervisor starts child processes, which must not keep the port bound.
  Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
  if (!s.valid()) throw OsError("cannot create IPv6 socket", last_error());
  set_int_option(s._handle, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
#ifdef _WIN32
  // On Windows SO_REUSEADDR lets a second process bind a port that is in use and take its
  // connections; exclusive use gives the POSIX meaning instead (a taken port fails to bind).
  set_int_option(s._handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, "SO_EXCLUSIVEADDRUSE");
#else
  set_int_option(s._handle, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
#endif
  if (::bind(s._handle, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw OsError(fmt::format("cannot bind to [{}]:{}", host, port), last_error());
  return s;
}

void Socket::listen(int backlog) {
  if (::listen(_handle, backlog) != 0) throw OsError("cannot listen", last_error());
}

std::uint16_t Socket::local_port() const {
  sockaddr_storage addr{};
  sock_len len = sizeof addr;
  if (::getsockname(_handle, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw OsError("cannot read the bound address", last_error());
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

bool Socket::wait_readable(std::chrono::milliseconds timeout) const {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = _handle;
  p.events = POLLRDNORM;
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
#else
  pollfd p{};
  p.fd = _handle;
  p.events = POLLIN;
  const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
#endif
  if (rc < 0) {
    if (is_interrupted(last_error())) return false;
    throw OsError("waiting for a connection failed", last_error());
  }
  return rc > 0;
}

Socket Socket::accept() const noexcept {
#ifdef _WIN32
  Socket s(::accept(_handle, nullptr, nullptr));
#else
  Socket s(::accept4(_handle, nullptr, nullptr, SOCK_CLOEXEC));
#endif
  return s;
}

std::string Socket::peer_address() const {
  sockaddr_storage addr{};
  sock_len len = sizeof addr;
  if (::getpeername(_handle, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return {};
  return host;
}

void Socket::set_recv_timeout(std::optional<std::chrono::microseconds> timeout) {
#ifdef _WIN32
  // Milliseconds; 0 means no timeout.
  DWORD ms = 0;
  if (timeout) ms = static_cast<DWORD>(std::max<long long>(1, timeout->count() / 1000));
  if (::setsockopt(_handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    throw OsError("setting the receive timeout failed", last_error());
#else
  // A zero timeval means no timeout, so a requested zero becomes the smallest real one.
  timeval tv{};
  if (timeout) {
    const auto us = std::max<long long>(1, timeout->count());
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (::setsockopt(_handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    throw OsError("setting the receive timeout failed", last_error());
#endif
}

void Socket::set_no_delay(bool on) { set_int_option(_handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY"); }

IoResult Socket::recv(char* buf, std::size_t size) noexcept {
  for (;;) {
#ifdef _WIN32
    const int n = ::recv(_handle, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
#else
    const ssize_t n = ::recv(_handle, buf, size, 0);
#endif
    if (n >= 0) return IoResult{static_cast<std::size_t>(n)};
    const int e = last_error();
    if (!is_interrupted(e)) return failed(e);
  }
}

IoResult Socket::recv_nowait(char* buf, std::size_t size) noexcept {
#ifdef _WIN32
  u_long available = 0;
  if (::ioctlsocket(_handle, FIONREAD, &available) != 0) return failed(last_error());
  if (available == 0) return failed(would_block);
  return recv(buf, std::min<std::size_t>(size, available));
#else
  for (;;) {
    const ssize_t n = ::recv(_handle, buf, size, MSG_DONTWAIT);
    if (n >= 0) return IoResult{static_cast<std::size_t>(n)};
    const int e = last_error();
    if (!is_interrupted(e)) return failed(e);
  }
#endif
}

IoResult Socket::send_all(const char* data, std::size_t size) noexcept {
  std::size_t sent = 0;
  while (sent < size) {
#ifdef _WIN32
    const int n = ::send(_handle, data + sent, static_cast<int>(std::min<std::size_t>(size - sent, 1 << 30)), 0);
#elif defined(MSG_NOSIGNAL)
    const ssize_t n = ::send(_handle, data + sent, size - sent, MSG_NOSIGNAL);
#else
    const ssize_t n = ::send(_handle, data + sent, size - sent, 0);
#endif
    if (n < 0) {
      const int e = last_error();
      if (is_interrupted(e)) continue;
      IoResult r = failed(e);
      r.bytes = sent;
      return r;
    }
    sent += static_cast<std::size_t>(n);
  }
  return IoResult{sent};
}

void Socket::shutdown_send() noexcept {
#ifdef _WIN32
  ::shutdown(_handle, SD_SEND);
#else
  ::shutdown(_handle, SHUT_WR);
#endif
}

std::string fully_qualified_name(const std::string& host) {
  ensure_sockets_ready();
  std::string name = host;
  if (name.empty() || name == "::" || name == "0.0.0.0") {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return name;
    name = buf;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return name;
  std::string canonical = found->ai_canonname != nullptr ? found->ai_canonname : name;
  ::freeaddrinfo(found);
  return canonical;
}

void ensure_sockets_ready() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw OsError("WSAStartup failed", last_error());
  });
#endif
}

}  // namespace krolib::platform
