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

SOCKET os_socket(native_socket handle) noexcept { return static_cast<SOCKET>(handle); }
Socket adopt(SOCKET s) noexcept { return Socket(static_cast<native_socket>(s)); }

int last_error() noexcept { return WSAGetLastError(); }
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

void set_int_option(native_socket s, int level, int name, int value, const char* what) {
  if (::setsockopt(os_socket(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    const int e = last_error();
    throw OsError(fmt::format("setting socket option {} failed", what), e);
  }
}

}  // namespace

void Socket::close() noexcept {
  if (!valid()) return;
  ::closesocket(os_socket(_handle));
  _handle = invalid_socket;
}

Socket Socket::bind_dual_stack(const std::string& host, std::uint16_t port) {
  ensure_sockets_ready();
  const sockaddr_in6 addr = resolve_ipv6(host, port);
  Socket s = adopt(::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) throw OsError("cannot create IPv6 socket", last_error());
  set_int_option(s._handle, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY");
  // SO_REUSEADDR lets a second process bind a port that is in use and take its connections;
  // exclusive use gives the POSIX meaning instead (a taken port fails to bind).
  set_int_option(s._handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, "SO_EXCLUSIVEADDRUSE");
  if (::bind(os_socket(s._handle), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = last_error();
    throw OsError(fmt::format("cannot bind to [{}]:{}", host, port), e);
  }
  return s;
}

Socket Socket::connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  ensure_sockets_ready();
  Socket s = adopt(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) throw OsError("cannot create socket", last_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking, so that a peer whose backlog is full cannot hold the caller past `timeout`.
  u_long nonblocking = 1;
  if (::ioctlsocket(os_socket(s._handle), FIONBIO, &nonblocking) != 0)
    throw OsError("cannot make the socket non-blocking", last_error());
  if (::connect(os_socket(s._handle), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (last_error() != WSAEWOULDBLOCK) return Socket();
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(os_socket(s._handle), &writable);
    fd_set failed_set;
    FD_ZERO(&failed_set);
    FD_SET(os_socket(s._handle), &failed_set);
    timeval tv{};
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    if (::select(0, nullptr, &writable, &failed_set, &tv) != 1 || !FD_ISSET(os_socket(s._handle), &writable))
      return Socket();
  }
  nonblocking = 0;
  if (::ioctlsocket(os_socket(s._handle), FIONBIO, &nonblocking) != 0)
    throw OsError("cannot make the socket blocking", last_error());
  return s;
}

void Socket::listen(int backlog) {
  if (::listen(os_socket(_handle), backlog) != 0) throw OsError("cannot listen", last_error());
}

std::uint16_t Socket::local_port() const {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(os_socket(_handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw OsError("cannot read the bound address", last_error());
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

bool Socket::wait_readable(std::chrono::milliseconds timeout) const {
  WSAPOLLFD p{};
  p.fd = os_socket(_handle);
  p.events = POLLRDNORM;
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  if (rc < 0) throw OsError("waiting for a connection failed", last_error());
  return rc > 0;
}

Socket Socket::accept() const noexcept { return adopt(::accept(os_socket(_handle), nullptr, nullptr)); }

Socket Socket::accept(bool& out_of_resources) const noexcept {
  Socket s = adopt(::accept(os_socket(_handle), nullptr, nullptr));
  const int e = ::WSAGetLastError();
  out_of_resources = !s.valid() && (e == WSAEMFILE || e == WSAENOBUFS);
  return s;
}

std::string Socket::peer_address() const {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getpeername(os_socket(_handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return host;
}

namespace {

// Milliseconds; 0 means no timeout, so a requested zero becomes the smallest real one.
void set_timeout_option(native_socket s, int name, std::optional<std::chrono::microseconds> timeout,
                        const char* what) {
  DWORD ms = 0;
  if (timeout) ms = static_cast<DWORD>(std::max<long long>(1, timeout->count() / 1000));
  if (::setsockopt(os_socket(s), SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    throw OsError(what, last_error());
}

}  // namespace

void Socket::set_recv_timeout(std::optional<std::chrono::microseconds> timeout) {
  set_timeout_option(_handle, SO_RCVTIMEO, timeout, "setting the receive timeout failed");
}

// A send that times out leaves the connection in an undefined state on Winsock: the caller
// ends it, which is all the server does after one.
void Socket::set_send_timeout(std::optional<std::chrono::microseconds> timeout) {
  set_timeout_option(_handle, SO_SNDTIMEO, timeout, "setting the send timeout failed");
}

void Socket::set_no_delay(bool on) { set_int_option(_handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY"); }

IoResult Socket::recv(char* buf, std::size_t size) noexcept {
  const int n = ::recv(os_socket(_handle), buf, chunk(size), 0);
  if (n >= 0) return IoResult{static_cast<std::size_t>(n)};
  return failed(last_error());
}

IoResult Socket::recv_nowait(char* buf, std::size_t size) noexcept {
  u_long available = 0;
  if (::ioctlsocket(os_socket(_handle), FIONREAD, &available) != 0) return failed(last_error());
  if (available == 0) return failed(WSAEWOULDBLOCK);
  return recv(buf, std::min<std::size_t>(size, available));
}

bool Socket::has_input() const noexcept {
  u_long available = 0;
  return ::ioctlsocket(os_socket(_handle), FIONREAD, &available) == 0 && available > 0;
}

IoResult Socket::send_all(const char* data, std::size_t size) noexcept {
  std::size_t sent = 0;
  while (sent < size) {
    const int n = ::send(os_socket(_handle), data + sent, chunk(size - sent), 0);
    if (n < 0) {
      IoResult r = failed(last_error());
      r.bytes = sent;
      return r;
    }
    sent += static_cast<std::size_t>(n);
  }
  return IoResult{sent};
}

void Socket::shutdown_send() noexcept { ::shutdown(os_socket(_handle), SD_SEND); }

void Socket::shutdown_both() noexcept { ::shutdown(os_socket(_handle), SD_BOTH); }

// Winsock sets no per-process limit of its own; this bounds what the server lets itself hold.
std::size_t descriptor_limit() noexcept { return 16384; }

void ensure_sockets_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw OsError("WSAStartup failed", last_error());
  });
}

}  // namespace krolib::platform
