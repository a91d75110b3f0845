// The client of bench/churn: one client that opens a connection, sends one request, reads the
// answer's head and closes, again and again, for a number of seconds, on loopback. Prints
// "connections_per_second worst_ms" for the server at the port given. The answer must be a 200
// with an empty body (GET /favicon.ico of every server in the benchmark).
//   churn_bench 8080 2   =>   "8123.4 1.05"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::string_view request = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n";

// One connection: connect, send, read up to the end of the answer's head, close. False on any
// failure or an answer that is not a 200.
bool one_connection(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buf[4096];
  while (ok && answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: churn_bench PORT SECONDS\n");
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto length = std::chrono::duration<double>(std::atof(argv[2]));

  const auto start = clock_type::now();
  clock_type::duration worst{};
  long done = 0;
  while (clock_type::now() - start < length) {
    const auto begin = clock_type::now();
    if (!one_connection(address)) {
      std::fprintf(stderr, "churn_bench: connection %ld to port %s failed\n", done + 1, argv[1]);
      return 1;
    }
    worst = std::max(worst, clock_type::now() - begin);
    ++done;
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::printf("%.1f %.2f\n", static_cast<double>(done) / seconds,
              std::chrono::duration<double, std::milli>(worst).count());
  return 0;
}
