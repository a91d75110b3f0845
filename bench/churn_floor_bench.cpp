// The floor of bench/churn: what one thread per connection costs with nothing of HTTP on top.
// Each accepted connection gets a thread of its own that receives (one receive is one request
// from the benchmark's clients, which never pipeline), sends a fixed empty 200 and, with --log
// FILE, appends a fixed access line with one write, as every server in the benchmark does per
// request. No parsing, no headers looked at, no clock, no allocation per request: whatever a
// server of this model spends beyond it is its own work. Prints "port N" once it listens, then
// serves until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view access_line =
    "2027-01-02 09:00:00.000 DEBUG 127.0.0.1 \"GET /favicon.ico HTTP/1.1\" 200 0\n";

void serve(int fd, int log_fd) {
  char buffer[16384];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    if (log_fd >= 0 && ::write(log_fd, access_line.data(), access_line.size()) < 0) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int log_fd = -1;
  if (argc == 3 && std::strcmp(argv[1], "--log") == 0) {
    log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::perror(argv[2]);
      return 1;
    }
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1024) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("churn_floor_bench: listen");
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd, log_fd).detach();
  }
}
