// The request reader over a connection in memory: any bytes a client may send are answered with
// answers that stay well framed (a status line, header lines, a body as long as its framing says
// and none for HEAD, nothing after an answer that closes), and the connection is closed at the
// end. The receive size, taken from the input's length, cuts the bytes where a socket might.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krolib/http_routing.h"
#include "krolib/http_server.h"
#include "support/memory_connection.h"

namespace {

using kro_testing::MemoryConnection;
using Transcript = kro_testing::MemoryTranscript;

[[noreturn]] void broken(const char* what, std::string_view sent, std::string_view received) {
  std::fprintf(stderr, "broken framing: %s\n--- received:\n%.*s\n--- sent:\n%.*s\n", what,
               static_cast<int>(received.size()), received.data(), static_cast<int>(sent.size()), sent.data());
  std::abort();
}

std::optional<std::string> header(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

// Checks the answers in `sent`, the i-th final one answering the i-th request the application saw
// (methods), and at most one more: an error answer that ends the connection.
void check_framing(std::string_view sent, std::string_view received, const std::vector<std::string>& methods) {
  const std::string_view all = sent;
  std::size_t answered = 0;
  while (!sent.empty()) {
    const std::size_t end = sent.find("\r\n\r\n");
    if (end == std::string_view::npos) broken("an answer's head is cut short", all, received);
    const std::string_view head = sent.substr(0, end + 2);
    sent.remove_prefix(end + 4);
    if (head.size() < 13 || head.substr(0, 9) != "HTTP/1.1 " || !std::isdigit(static_cast<unsigned char>(head[9])) ||
        !std::isdigit(static_cast<unsigned char>(head[10])) || !std::isdigit(static_cast<unsigned char>(head[11])) ||
        head[12] != ' ')
      broken("an answer does not start with a status line", all, received);
    for (std::size_t i = 0; i + 1 < head.size(); ++i)
      if ((head[i] == '\r') != (head[i + 1] == '\n') && (head[i] == '\r' || head[i + 1] == '\n'))
        broken("a bare CR or LF in an answer's head", all, received);
    const int status = std::stoi(std::string(head.substr(9, 3)));
    if (status == 100) continue;
    const bool known = answered < methods.size();
    const bool head_request = known && methods[answered] == "HEAD";
    ++answered;
    if (answered > methods.size() + 1) broken("more answers than requests", all, received);
    const auto length = header(head, "Content-Length");
    const auto coding = header(head, "Transfer-Encoding");
    const auto connection = header(head, "Connection");
    if (length && coding) broken("both Content-Length and Transfer-Encoding", all, received);
    const bool no_body = head_request || status == 204 || status == 304 || status < 200;
    if (!known) {
      // An error answer of the connection: its page, or none when the request was a HEAD.
      const std::size_t n = length ? std::stoull(*length) : 0;
      if (sent.size() != n && !sent.empty()) broken("an error answer is not the last or its page is cut", all, received);
      return;
    }
    if (no_body) {
    } else if (coding) {
      if (*coding != "chunked") broken("a transfer coding other than chunked", all, received);
      for (;;) {
        const std::size_t line_end = sent.find("\r\n");
        if (line_end == std::string_view::npos) broken("a chunk size line is cut short", all, received);
        const std::size_t n = std::stoull(std::string(sent.substr(0, line_end)), nullptr, 16);
        sent.remove_prefix(line_end + 2);
        if (sent.size() < n + 2 || sent.substr(n, 2) != "\r\n") broken("a chunk is cut short", all, received);
        sent.remove_prefix(n + 2);
        if (n == 0) break;
      }
    } else if (length) {
      const std::size_t n = std::stoull(*length);
      if (sent.size() < n) broken("a body is shorter than its Content-Length", all, received);
      sent.remove_prefix(n);
    } else {
      if (!connection || *connection != "close") broken("a body to the end without Connection: close", all, received);
      sent = {};
    }
    if (connection && *connection == "close" && !sent.empty()) broken("bytes after an answer that closes", all, received);
  }
  if (answered < methods.size()) broken("a request the application answered got no answer", all, received);
}

std::vector<std::string>* seen_methods = nullptr;

krolib::KroApplication make_application() {
  auto router = std::make_shared<krolib::KroRouter>();
  router->route("/", [](const krolib::KroRequest&) {
    krolib::KroResponse r;
    r.headers.set("Content-Type", "text/plain");
    r.body = "hello";
    return r;
  });
  router->route("/page", [](const krolib::KroRequest&) {
    krolib::KroResponse r;
    r.headers.set("Content-Type", "text/html");
    r.body = std::string(3000, 'x');  // long enough for gzip
    return r;
  });
  router->route("/stream", [](const krolib::KroRequest&) {
    krolib::KroResponse r;
    r.headers.set("Content-Type", "application/octet-stream");
    auto left = std::make_shared<int>(3);
    r.body = krolib::KroBody::from_generator([left]() -> std::optional<std::string> {
      if ((*left)-- <= 0) return std::nullopt;
      return std::string("block");
    });
    return r;
  });
  router->route("/fail", [](const krolib::KroRequest&) -> krolib::KroResponse { throw std::runtime_error("fails"); });
  router->route(
      "/echo",
      [](const krolib::KroRequest& request) {
        std::string body;
        for (std::string block; !(block = request.input->read(4096)).empty();) body += block;
        krolib::KroResponse r;
        r.headers.set("Content-Type", "text/plain");
        r.body = body;
        return r;
      },
      {"POST", "PUT"});
  krolib::KroApplication app = krolib::cors(
      [router](const krolib::KroRequest& request) { return (*router)(request); });
  return [app](const krolib::KroRequest& request) {
    seen_methods->push_back(request.get("REQUEST_METHOD"));
    return app(request);
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  static const std::size_t reads[] = {std::numeric_limits<std::size_t>::max(), 1, 2, 3, 7, 16, 100};
  std::vector<std::string> methods;
  seen_methods = &methods;
  auto info = std::make_shared<krolib::KroServerInfo>();
  info->application = make_application();
  info->server_name = "memory";
  Transcript transcript;
  krolib::serve_connection(std::make_unique<MemoryConnection>(std::string(received), transcript, reads[size % 7]), info,
                           krolib::handler_class<krolib::KroRequestHandler>());
  if (!transcript.closed) broken("the connection was not closed", transcript.sent, received);
  check_framing(transcript.sent, received, methods);
  return 0;
}
