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
