// Clients that are slow on purpose, for the tests of a connection's limits and of shedding at the
// cap: one that takes a long answer a piece at a time, one that asks for answers and never reads
// them, and the application they ask of.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "krolib/http_response.h"
#include "support/http_client.h"

namespace kro_testing {

// "/big/N" answers N mebibytes (not compressed), a POST echoes its body, anything else "ok".
inline krolib::KroResponse big_answer_app(const krolib::KroRequest& r) {
  krolib::KroResponse resp;
  resp.headers.add("Content-Type", "application/octet-stream");
  const std::string path = r.get("PATH_INFO");
  if (r.get("REQUEST_METHOD") == "POST") {
    resp.body = r.input->read(1 << 20);
  } else if (path.rfind("/big/", 0) == 0) {
    resp.body = std::string(std::stoul(path.substr(5)) << 20, 'x');
  } else {
    resp.body = "ok";
  }
  return resp;
}

// Reads an answer of `size` body bytes, 64 KiB at a time and `pause` apart, on a thread of its
// own; `received` counts the bytes as they come.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, std::size_t size, std::chrono::milliseconds pause)
      : _client(port), _size(size) {
    _client.send(get_request("/big/" + std::to_string(size >> 20), "Connection: close\r\n"));
    _thread = std::thread([this, pause] {
      for (;;) {
        const std::string chunk = _client.recv_some(std::chrono::seconds(20), 65536);
        if (chunk.empty()) break;
        _all += chunk;
        received = _all.size();
        std::this_thread::sleep_for(pause);
      }
    });
  }
  ~SlowReader() {
    if (_thread.joinable()) _thread.join();
  }
  // The whole body arrived, after its head, and the connection then closed.
  bool complete() {
    _thread.join();
    const std::size_t head_end = _all.find("\r\n\r\n");
    return head_end != std::string::npos && _all.size() - head_end - 4 == _size;
  }
  std::atomic<std::size_t> received{0};

 private:
  HttpClient _client;
  std::size_t _size;
  std::string _all;
  std::thread _thread;
};

// A client that pipelines 1,000 requests for big answers and never reads: the server's sends to
// it stall once the socket buffers are full, while its further requests (40 KB, more than the
// server's reader takes at once) wait unread.
inline std::unique_ptr<HttpClient> non_reader(std::uint16_t port) {
  auto client = std::make_unique<HttpClient>(port);
  const int small = 4096;
  ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += get_request("/big/1");
  client->send(requests);
  return client;
}

}  // namespace kro_testing
