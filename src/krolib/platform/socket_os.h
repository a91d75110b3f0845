// Beneath socket.h, for its sources alone: the system's socket headers, and the address lookup
// that the POSIX and the Windows side write the same way (getaddrinfo is one call on both).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>

namespace krolib::platform {

// "::" => in6addr_any; "127.0.0.1" => ::ffff:127.0.0.1; a name is resolved, IPv6 first. Throws
// OsError when the name does not resolve.
sockaddr_in6 resolve_ipv6(const std::string& host, std::uint16_t port);

}  // namespace krolib::platform
