// The embedded HTTP server under load, for bench/http: serves GET /favicon.ico (empty 200) and
// GET /page (a 5000-byte text/html page that goes out gzip-compressed) through the routing and
// CORS layers of the control endpoint, on loopback. Prints "port N" once it listens, then serves
// until it is killed. With --log FILE the access lines go to that file, as in the field.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "krolib/http_routing.h"
#include "krolib/http_server.h"
#include "krolib/logging.h"

namespace {

using kro_bench::make_page;

}  // namespace

int main(int argc, char** argv) {
  std::string log_file;
  std::uint16_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--log") == 0) log_file = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
  }
  if (!log_file.empty()) krolib::logging_setup("DEBUG", log_file, false);

  const std::string page = make_page();
  krolib::KroRouter router;
  router.route("/favicon.ico", [](const krolib::KroRequest&) {
    krolib::KroResponse r;
    r.headers.add("Content-Length", "0");
    return r;
  });
  router.route("/page", [&page](const krolib::KroRequest&) {
    krolib::KroResponse r;
    r.headers.add("Content-Type", "text/html; charset=utf-8");
    r.headers.add("Content-Length", std::to_string(page.size()));
    r.body = page;
    return r;
  });
  krolib::KroHttpServer server("127.0.0.1", port, krolib::cors(std::move(router)));
  std::printf("port %u\n", static_cast<unsigned>(server.server_port()));
  std::fflush(stdout);
  server.serve_forever();
  return 0;
}
