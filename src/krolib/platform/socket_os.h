// Beneath socket.h, for its sources alone: the system's socket headers, the OS's own handle
// behind a `native_socket`, and what the POSIX and the Windows side write the same way (the
// address lookup, the options, the peer's address) or each its own way behind one name.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace krolib::platform {

#ifdef _WIN32
using os_socket_handle = SOCKET;
using os_socklen = int;
#else
using os_socket_handle = int;
using os_socklen = socklen_t;
#endif

inline os_socket_handle os_handle(native_socket handle) noexcept { return static_cast<os_socket_handle>(handle); }

// The error of the socket call that failed last on this thread: errno, or WSAGetLastError().
int last_socket_error() noexcept;

// Throws OsError naming `what` ("TCP_NODELAY") when the option cannot be set.
void set_int_option(native_socket s, int level, int name, int value, const char* what);

// SO_RCVTIMEO or SO_SNDTIMEO, each platform in its own unit; nullopt for none. Throws OsError
// with `what` as its message.
void set_timeout_option(native_socket s, int name, std::optional<std::chrono::microseconds> timeout,
                        const char* what);

// "::" => in6addr_any; "127.0.0.1" => ::ffff:127.0.0.1; a name is resolved, IPv6 first. Throws
// OsError when the name does not resolve.
sockaddr_in6 resolve_ipv6(const std::string& host, std::uint16_t port);

}  // namespace krolib::platform
