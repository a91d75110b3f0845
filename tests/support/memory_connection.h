// A connection over bytes in memory, after cpp-httplib's BufferStream: the server's request reading
// and response writing run over it exactly as over a socket, with no socket, no thread and no wait.
// The client's bytes are all there from the start, followed by its end of the stream; what the
// server writes and how it closes are kept in a `MemoryTranscript` for the test to read afterwards.
// It needs nothing but krolib, so the fuzz targets use it too.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krolib/http_server.h"

namespace kro_testing {

// The client's address in the log lines of a connection in memory.
inline constexpr std::string_view memory_peer = "memory";

// What the server did on a connection in memory.
struct MemoryTranscript {
  std::string sent;
  bool closed = false;
  bool lingered = false;
};

class MemoryConnection final : public krolib::KroConnection {
 public:
  // Each receive hands over at most `max_read` bytes, so that a test can cut the stream where a
  // socket might: 1 reads it byte by byte.
  MemoryConnection(std::string received, MemoryTranscript& transcript,
                   std::size_t max_read = std::numeric_limits<std::size_t>::max())
      : _received(std::move(received)), _transcript(transcript), _max_read(max_read) {}

  std::size_t recv_some(char* buf, std::size_t size) override {
    const std::size_t n = std::min({size, _max_read, _received.size() - _pos});
    std::memcpy(buf, _received.data() + _pos, n);
    _pos += n;
    return n;
  }
  void send_all(std::string_view data) override {
    if (_transcript.closed) throw krolib::ConnectionBroken("sending on a closed connection in memory");
    _transcript.sent += data;
  }
  // Nothing waits here: every byte the client will send is already there.
  void set_read_timeout(std::optional<std::chrono::microseconds>) override {}
  const std::string& peer_address() const override { return _peer; }
  void close(bool linger) noexcept override {
    _transcript.closed = true;
    _transcript.lingered = linger;
  }

 private:
  std::string _received;
  std::size_t _pos = 0;
  MemoryTranscript& _transcript;
  std::size_t _max_read;
  std::string _peer{memory_peer};
};

// Serves `received` as one connection to its end, as a connection thread of the server does.
inline MemoryTranscript serve_in_memory(
    krolib::KroApplication application, std::string received,
    const krolib::KroRequestHandlerClass& handler_class = krolib::handler_class<krolib::KroRequestHandler>(),
    std::size_t max_read = std::numeric_limits<std::size_t>::max()) {
  auto info = std::make_shared<krolib::KroServerInfo>();
  info->application = std::move(application);
  info->server_name = "memory";
  MemoryTranscript transcript;
  krolib::serve_connection(std::make_unique<MemoryConnection>(std::move(received), transcript, max_read), info,
                           handler_class);
  return transcript;
}

}  // namespace kro_testing
