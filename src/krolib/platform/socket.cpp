#include "platform/socket.h"

#include <fmt/format.h>

#include <utility>

#include "krolib/error.h"
#include "platform/socket_os.h"

namespace krolib::platform {

Socket::Socket(Socket&& other) noexcept : _handle(std::exchange(other._handle, invalid_socket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    _handle = std::exchange(other._handle, invalid_socket);
  }
  return *this;
}

Socket::~Socket() { close(); }

void set_int_option(native_socket s, int level, int name, int value, const char* what) {
  if (::setsockopt(os_handle(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    const int e = last_socket_error();
    throw OsError(fmt::format("setting socket option {} failed", what), e);
  }
}

std::uint16_t Socket::local_port() const {
  sockaddr_storage addr{};
  os_socklen len = sizeof addr;
  if (::getsockname(os_handle(_handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw OsError("cannot read the bound address", last_socket_error());
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

std::string Socket::peer_address() const {
  sockaddr_storage addr{};
  os_socklen len = sizeof addr;
  if (::getpeername(os_handle(_handle), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return host;
}

void Socket::set_recv_timeout(std::optional<std::chrono::microseconds> timeout) {
  set_timeout_option(_handle, SO_RCVTIMEO, timeout, "setting the receive timeout failed");
}

// A blocking send waits at most this long for room in the send buffer; one that moved part of
// its data returns that part, so the limit bounds each wait without progress.
void Socket::set_send_timeout(std::optional<std::chrono::microseconds> timeout) {
  set_timeout_option(_handle, SO_SNDTIMEO, timeout, "setting the send timeout failed");
}

void Socket::set_no_delay(bool on) { set_int_option(_handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY"); }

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
  if (rc != 0 || found == nullptr) throw OsError(fmt::format("cannot resolve host '{}': {}", host, ::gai_strerror(rc)));
  addr.sin6_addr = reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
  ::freeaddrinfo(found);
  return addr;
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

}  // namespace krolib::platform
