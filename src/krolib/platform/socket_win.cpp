// Sockets on Windows (Winsock 2): WSAStartup once before the first call, handles not inherited
// by child processes, and exclusive address use where POSIX has SO_REUSEADDR.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "krolib/error.h"
#include "platform/socket.h"
#include "platform/socket_os.h"

namespace krolib::platform {

namespace {

Socket adopt(SOCKET s) noexcept { return Socket(static_cast<native_socket>(s)); }

bool is_timeout(int e) noexcept { return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK; }
bool is_broken(int e) noexcept {
  return e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN || e == WSAENETRESET;
}

IoResult failed(int e) noexcept {
  IoResult r;
  r.os_error = e;
  r.failure = is_broken(e) ? SocketFailure::broken : is_timeout(e) ? SocketFailure::timed_out : SocketFailure::other;
  return r;
}

// Winsock takes at most an int's worth per call.
int chunk(std::size_t size) noexcept { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

}  // namespace

void Socket::close() noexcept {
  if (!valid()) return;
  ::closesocket(os_handle(_handle));
  _handle = invalid_socket;
}

Socket Socket::bind_dual_stack(const std::string& host, std::uint16_t port) {
  ensure_sockets_ready();
  const sockaddr_in6 addr = resolve_ipv6(host, port);
  Socket s = adopt(::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) throw OsError("cannot create IPv6 socket", last_socket_error());
  set_int_option(s._handle, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
  // SO_REUSEADDR lets a second process bind a port that is in use and take its connections;
  // exclusive use gives the POSIX meaning instead (a taken port fails to bind).
  set_int_option(s._handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, "SO_EXCLUSIVEADDRUSE");
  if (::bind(os_handle(s._handle), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = last_socket_error();
    throw OsError(fmt::format("cannot bind to [{}]:{}", host, port), e);
  }
  return s;
}

Socket Socket::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  ensure_sockets_ready();
  Socket s = adopt(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) throw OsError("cannot create socket", last_socket_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so that a peer whose backlog is full cannot hold the caller past `timeout`.
  u_long nonblocking = 1;
  if (::ioctlsocket(os_handle(s._handle), FIONBIO, &nonblocking) != 0)
    throw OsError("cannot make the socket non-blocking", last_socket_error());
  if (::connect(os_handle(s._handle), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (last_socket_error() != WSAEWOULDBLOCK) return Socket();
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(os_handle(s._handle), &writable);
    fd_set failed_set;
    FD_ZERO(&failed_set);
    FD_SET(os_handle(s._handle), &failed_set);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    if (::select(0, nullptr, &writable, &failed_set, &tv) != 1 || !FD_ISSET(os_handle(s._handle), &writable))
      return Socket();
  }
  nonblocking = 0;
  if (::ioctlsocket(os_handle(s._handle), FIONBIO, &nonblocking) != 0)
    throw OsError("cannot make the socket blocking", last_socket_error());
  return s;
}

void Socket::listen(int backlog) {
  if (::listen(os_handle(_handle), backlog) != 0) throw OsError("cannot listen", last_socket_error());
}

bool Socket::wait_readable(std::chrono::milliseconds timeout) const {
  WSAPOLLFD p{};
  p.fd = os_handle(_handle);
  p.events = POLLRDNORM;
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (rc < 0) throw OsError("waiting for a connection failed", last_socket_error());
  return rc > 0;
}

Socket Socket::accept() const noexcept { return adopt(::accept(os_handle(_handle), nullptr, nullptr)); }

Socket Socket::accept(bool& out_of_resources) const noexcept {
  Socket s = adopt(::accept(os_handle(_handle), nullptr, nullptr));
  const int e = ::WSAGetLastError();
  out_of_resources = !s.valid() && (e == WSAEMFILE || e == WSAENOBUFS);
  return s;
}

int last_socket_error() noexcept { return ::WSAGetLastError(); }

// Milliseconds; 0 means no timeout, so a requested zero becomes the smallest real one. A send
// that times out leaves the connection in an undefined state on Winsock: the caller ends it,
// which is all the server does after one.
void set_timeout_option(native_socket s, int name, std::optional<std::chrono::microseconds> timeout,
                        const char* what) {
  DWORD ms = 0;
  if (timeout) ms = static_cast<DWORD>(std::max<long long>(1, timeout->count() / 1000));
  if (::setsockopt(os_handle(s), SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    throw OsError(what, last_socket_error());
}

IoResult Socket::recv(char* buf, std::size_t size) noexcept {
  const int n = ::recv(os_handle(_handle), buf, chunk(size), 0);
  if (n >= 0) return IoResult{static_cast<std::size_t>(n)};
  return failed(last_socket_error());
}

IoResult Socket::recv_nowait(char* buf, std::size_t size) noexcept {
  u_long available = 0;
  if (::ioctlsocket(os_handle(_handle), FIONREAD, &available) != 0) return failed(last_socket_error());
  if (available == 0) return failed(WSAEWOULDBLOCK);
  return recv(buf, std::min<std::size_t>(size, available));
}

bool Socket::has_input() const noexcept {
  u_long available = 0;
  return ::ioctlsocket(os_handle(_handle), FIONREAD, &available) == 0 && available > 0;
}

IoResult Socket::send_all(const char* data, std::size_t size) noexcept {
  std::size_t sent = 0;
  while (sent < size) {
    const int n = ::send(os_handle(_handle), data + sent, chunk(size - sent), 0);
    if (n < 0) {
      IoResult r = failed(last_socket_error());
      r.bytes = sent;
      return r;
    }
    sent += static_cast<std::size_t>(n);
  }
  return IoResult{sent};
}

void Socket::shutdown_send() noexcept { ::shutdown(os_handle(_handle), SD_SEND); }

void Socket::shutdown_both() noexcept { ::shutdown(os_handle(_handle), SD_BOTH); }

// Winsock sets no per-process limit of its own; this bounds what the server lets itself hold.
std::size_t descriptor_limit() noexcept { return 16384; }

void ensure_sockets_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw OsError("WSAStartup failed", last_socket_error());
  });
}

}  // namespace krolib::platform
