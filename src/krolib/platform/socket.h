// The thin socket layer of krolib: a move-only owner of one TCP socket and the few OS calls the
// HTTP server needs (dual-stack IPv6 listening, accept with a wait, receive and send timeouts, TCP_NODELAY).
// Set-up calls (create, bind, listen, options) throw OsError with the OS error code; the data
// calls (recv, send) return an IoResult instead, so that the caller decides what a timeout or a
// reset means. Every OS socket call of the library is here: socket_posix.cpp and socket_win.cpp,
// with what both share in socket.cpp (the system headers it needs in socket_os.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace krolib::platform {

// Wide enough for a file descriptor and for a Winsock SOCKET; both platforms' invalid handle
// (-1, INVALID_SOCKET) is -1 here.
using native_socket = std::intptr_t;
inline constexpr native_socket invalid_socket = -1;

// What a failed data call means to its caller.
enum class SocketFailure {
  none,
  timed_out,  // the receive timeout ran out
  broken,     // broken pipe, connection reset or connection aborted by the peer
  other,
};

struct IoResult {
  std::size_t bytes = 0;  // 0 with `failure == none` on recv means the peer closed its side
  SocketFailure failure = SocketFailure::none;
  int os_error = 0;
};

class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(native_socket handle) noexcept : _handle(handle) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const noexcept { return _handle != invalid_socket; }
  native_socket handle() const noexcept { return _handle; }
  void close() noexcept;

  // An IPv6 stream socket with IPV6_V6ONLY off and SO_REUSEADDR on, bound to `host` ("::" for
  // every address; an IPv4 literal is taken in its IPv4-mapped form) and `port` (0 for a free one).
  // Not inherited by child processes.
  static Socket bind_dual_stack(const std::string& host, std::uint16_t port);
  void listen(int backlog);
  // A connection to 127.0.0.1 and `port`, waiting at most `timeout` for it; an invalid socket
  // when it is refused or does not come in time. Throws OsError when no socket can be made.
  static Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);
  std::uint16_t local_port() const;

  // Waits at most `timeout` for a connection; false when none came. Throws OsError.
  bool wait_readable(std::chrono::milliseconds timeout) const;
  // An accepted connection, or an invalid socket when the accept failed.
  Socket accept() const noexcept;
  // The same; a failure tells whether it was for lack of descriptors or memory (worth a pause
  // before the next try: the connection stays queued, so trying again at once only spins).
  Socket accept(bool& out_of_resources) const noexcept;

  // The numeric address of the peer ("::ffff:127.0.0.1" for an IPv4 client); "" when unknown.
  std::string peer_address() const;

  // Receive timeout for every later recv; nullopt for none.
  void set_recv_timeout(std::optional<std::chrono::microseconds> timeout);
  // Send timeout for every later send: the longest wait for room to move a byte (send_all then
  // fails with `timed_out`); nullopt for none.
  void set_send_timeout(std::optional<std::chrono::microseconds> timeout);
  // Sends every segment at once instead of holding small ones back (Nagle's algorithm).
  void set_no_delay(bool on);

  IoResult recv(char* buf, std::size_t size) noexcept;
  // Receives only what has already arrived; never waits.
  IoResult recv_nowait(char* buf, std::size_t size) noexcept;
  // True when bytes have arrived that nobody has received yet; never waits, receives nothing.
  bool has_input() const noexcept;
  // Sends all of `data` (retrying short sends); never raises SIGPIPE.
  IoResult send_all(const char* data, std::size_t size) noexcept;
  void shutdown_send() noexcept;
  // Ends both directions; from another thread, it wakes a receive blocked on the socket.
  void shutdown_both() noexcept;

 private:
  native_socket _handle = invalid_socket;
};

// The fully qualified name of `host`; for "", "::" and "0.0.0.0" that of this machine. Falls back
// to the name itself when the lookup fails.
std::string fully_qualified_name(const std::string& host);

// How many descriptors (sockets and files) the process may hold open at once.
std::size_t descriptor_limit() noexcept;

// Makes the socket calls usable (WSAStartup on Windows; nothing elsewhere). Safe to call often.
void ensure_sockets_ready();

}  // namespace krolib::platform
