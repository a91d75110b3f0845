// The HTTP server at the process's descriptor limit, reached for real: a child process with a
// low RLIMIT_NOFILE runs a server, fills its remaining descriptors, and has a client connect, so
// that every accept fails with EMFILE while the connection waits in the listen queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "krolib/http_server.h"

namespace {

using namespace std::chrono_literals;

constexpr rlim_t descriptor_limit = 64;
constexpr auto measured_time = 1s;
// A loop that went round at once would use the whole second.
constexpr auto most_cpu_while_full = 250ms;
constexpr auto answer_deadline = 5s;

std::chrono::microseconds process_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

[[noreturn]] void fail(int code, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(code);
}

// The whole answer to one request on `fd` within the deadline, or "".
std::string read_answer(int fd) {
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + answer_deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

[[noreturn]] void serve_with_every_descriptor_taken() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = descriptor_limit;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail(3, "setrlimit failed");

  krolib::KroHttpServer server("127.0.0.1", 0, [](const krolib::KroRequest&) {
    return krolib::KroResponse{"200 OK", {}, "ok"};
  });
  server.timeout = 50ms;
  // The descriptors, not the cap of connections, are what runs out here.
  server.max_connections = 1000;
  std::thread serving([&server] { server.serve_forever(); });
  serving.detach();

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.server_port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(4, "connect failed");

  const auto cpu_before = process_cpu();
  std::this_thread::sleep_for(measured_time);
  const auto cpu_used = process_cpu() - cpu_before;
  if (cpu_used > most_cpu_while_full)
    fail(5, "the accept loop used " + std::to_string(cpu_used.count()) + " us of CPU in a second");

  for (int fd : fillers) ::close(fd);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(client, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) fail(6, "send failed");
  const std::string answer = read_answer(client);
  if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("ok"))
    fail(7, "no answer once descriptors were free: '" + answer + "'");
  std::_Exit(0);
}

TEST(KroHttpServerPosix, WithoutDescriptorsTheAcceptLoopWaitsWithoutSpinningAndServesOnceSomeAreFree) {
  EXPECT_EXIT(serve_with_every_descriptor_taken(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
