// The peer of bench/http: cpp-httplib doing the same work as http_bench (GET /favicon.ico empty,
// GET /page 5000 bytes of text/html gzip-compressed at zlib's default level 6), set up as our server
// works: TCP_NODELAY, a thread for every kept connection, no limit on requests per connection.
// With --log FILE it writes the same access line per request through the same logger into that
// file, as our server does. Prints "port N" once it listens, then serves until it is killed.
// Built with the flags of Debian's compiled library (gzip support among them), from pkg-config.
#include <httplib.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "krolib/logging.h"

namespace {

// More workers than the benchmark's largest connection count: every kept connection holds one.
constexpr std::size_t worker_threads = 128;

using kro_bench::make_page;

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string log_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--log") == 0) log_file = argv[i + 1];
  }
  const std::string page = make_page();
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000000000);
  server.set_keep_alive_timeout(5);
  if (!log_file.empty()) {
    krolib::logging_setup("DEBUG", log_file, false);
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      krolib::log::debug(fmt::format("{} \"{} {} {}\" {} {}", req.remote_addr, req.method, req.target, req.version,
                                     res.status, res.body.size()));
    });
  }
  server.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.Get("/page", [&page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot bind port %d\n", port);
    return 1;
  }
  if (port < 0) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
