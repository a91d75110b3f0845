#include "http/connection_threads.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <list>
#include <optional>
#include <string_view>

#include "http/connections.h"
#include "krolib/thread.h"

namespace krolib {

namespace {

using namespace std::chrono_literals;

// After an error answer the client may still be sending (the rest of an over-long line); that
// is read away for at most this long, or this much, before the socket is closed.
constexpr auto linger_time = 1000ms;
constexpr auto linger_poll = 100ms;
constexpr std::size_t linger_max_bytes = 1 << 20;

// Set on a connection thread once it has had its last connection.
thread_local bool this_thread_leaves = false;

class SocketConnection final : public KroConnection {
 public:
  SocketConnection(platform::Socket socket, std::shared_ptr<KroHttpServer::Connections> connections)
      : _socket(std::move(socket)), _peer(_socket.peer_address()), _connections(std::move(connections)) {
    std::lock_guard lock(_connections->mutex);
    _entry = _connections->entries.emplace(_connections->entries.end(), &_socket);
  }
  ~SocketConnection() override { close(false); }

  // Only this connection's thread erases its entry, so the entry lives while it runs here.
  void note_phase(ConnectionPhase phase) noexcept override {
    _watch_transfers = phase_rule(phase).shedding == Shedding::when_stalled;
    if (!_registered) return;
    // A stalled body or answer is timed by its transfers, not by its phase's start. A phase noted
    // again goes on from where it began (idle is noted after a skipped body and again before the
    // next head), so that the connection waiting longest is the one shed first.
    if (!_watch_transfers && _entry->phase.load(std::memory_order_relaxed) != phase)
      _entry->phase_since.store(KroHttpServer::Connections::now(), std::memory_order_relaxed);
    _entry->phase.store(phase, std::memory_order_relaxed);
  }

  std::size_t recv_some(char* buf, std::size_t size) override {
    // The timeout is applied only when a receive actually waits, so that a request whose line is
    // already buffered costs no option calls.
    if (_wanted_timeout != _applied_timeout) {
      _socket.set_recv_timeout(_wanted_timeout);
      _applied_timeout = _wanted_timeout;
    }
    const Transfer transfer(*this);
    const platform::IoResult r = _socket.recv(buf, size);
    switch (r.failure) {
      case platform::SocketFailure::none: return r.bytes;
      case platform::SocketFailure::timed_out: throw SocketTimeout("timed out waiting for the client", r.os_error);
      case platform::SocketFailure::broken: throw ConnectionBroken("connection broken while reading", r.os_error);
      case platform::SocketFailure::other: break;
    }
    throw OsError("reading from the connection failed", r.os_error);
  }

  void send_all(std::string_view data) override {
    if (_wanted_send_timeout != _applied_send_timeout) {
      _socket.set_send_timeout(_wanted_send_timeout);
      _applied_send_timeout = _wanted_send_timeout;
    }
    // A long answer goes out in pieces, so that a client that keeps taking it shows as moving:
    // one send of the whole could wait for minutes in the kernel, looking stalled all the while.
    while (true) {
      const std::string_view piece = data.substr(0, send_piece);
      const Transfer transfer(*this);
      const platform::IoResult r = _socket.send_all(piece.data(), piece.size());
      if (r.failure == platform::SocketFailure::broken)
        throw ConnectionBroken("connection broken while writing", r.os_error);
      if (r.failure == platform::SocketFailure::timed_out)
        throw SocketTimeout("timed out waiting for the client to take the answer", r.os_error);
      if (r.failure != platform::SocketFailure::none) throw OsError("writing to the connection failed", r.os_error);
      data.remove_prefix(piece.size());
      if (data.empty()) return;
    }
  }

  void set_send_timeout(std::optional<std::chrono::microseconds> timeout) override { _wanted_send_timeout = timeout; }
  void set_read_timeout(std::optional<std::chrono::microseconds> timeout) override { _wanted_timeout = timeout; }
  const std::string& peer_address() const override { return _peer; }

  void close(bool linger) noexcept override {
    if (!_socket.valid()) return;
    bool shed = false;
    {
      std::lock_guard lock(_connections->mutex);
      if (_registered) {
        shed = _entry->shed;
        _connections->entries.erase(_entry);
        _registered = false;
      }
    }
    if (shed) linger = false;
    _socket.shutdown_send();
    char buf[16384];
    const platform::IoResult first = _socket.recv_nowait(buf, sizeof buf);
    if (linger || (first.failure == platform::SocketFailure::none && first.bytes > 0)) {
      try {
        _socket.set_recv_timeout(linger_poll);
        const auto deadline = std::chrono::steady_clock::now() + linger_time;
        std::size_t total = 0;
        while (total < linger_max_bytes && std::chrono::steady_clock::now() < deadline) {
          const platform::IoResult r = _socket.recv(buf, sizeof buf);
          if (r.failure == platform::SocketFailure::timed_out) continue;
          if (r.failure != platform::SocketFailure::none || r.bytes == 0) break;
          total += r.bytes;
        }
      } catch (const OsError&) {
        // Closing anyway.
      }
    }
    _socket.close();
  }

 private:
  platform::Socket _socket;
  std::string _peer;
  // While the body or the answer moves, each receive and send tells the shedder since when it
  // has waited.
  struct Transfer {
    explicit Transfer(SocketConnection& c) noexcept : entry(c._watch_transfers && c._registered ? &*c._entry : nullptr) {
      if (entry != nullptr) entry->transfer_since.store(KroHttpServer::Connections::now(), std::memory_order_relaxed);
    }
    ~Transfer() {
      if (entry != nullptr)
        entry->transfer_since.store(KroHttpServer::Connections::not_waiting, std::memory_order_relaxed);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    KroHttpServer::Connections::Entry* entry;
  };
  static constexpr std::size_t send_piece = 64 * 1024;

  std::optional<std::chrono::microseconds> _wanted_timeout;
  std::optional<std::chrono::microseconds> _applied_timeout;
  std::optional<std::chrono::microseconds> _wanted_send_timeout;
  std::optional<std::chrono::microseconds> _applied_send_timeout;
  bool _watch_transfers = false;
  std::shared_ptr<KroHttpServer::Connections> _connections;
  std::list<KroHttpServer::Connections::Entry>::iterator _entry;
  bool _registered = true;
};

}  // namespace

bool KroHttpServer::Workers::hand_over(platform::Socket& socket) {
  // Notified under the lock: the waiter, once it sees its socket, may return and take its
  // condition variable with it, which it cannot do before the lock is free.
  std::lock_guard lock(mutex);
  if (waiting.empty()) return false;
  Waiter* waiter = waiting.back();
  waiting.pop_back();
  waiter->socket = std::move(socket);
  waiter->wake.notify_one();
  return true;
}

platform::Socket KroHttpServer::Workers::next(std::chrono::milliseconds idle_time, std::size_t max_waiting) {
  Waiter self;
  std::unique_lock lock(mutex);
  bool counted_by_close = false;
  if (!closed && waiting.size() < max_waiting) {
    waiting.push_back(&self);
    self.wake.wait_for(lock, idle_time, [&] { return self.socket.valid() || closed; });
    // Taken off the list by a hand-over (with a socket) or by a close (which has counted it).
    const auto it = std::find(waiting.begin(), waiting.end(), &self);
    if (it != waiting.end())
      waiting.erase(it);
    else
      counted_by_close = !self.socket.valid();
  }
  if (!self.socket.valid()) {
    if (!counted_by_close) ++leaving;
    this_thread_leaves = true;
  }
  return std::move(self.socket);
}

void KroHttpServer::Workers::start(std::string name, std::function<void()> body,
                                   const std::shared_ptr<Workers>& self) {
  for (std::thread& thread : take_ended()) thread.join();
  std::lock_guard lock(mutex);
  const Threads::iterator it = threads.emplace(threads.end());
  try {
    // The thread reports its end under the lock, so not before its handle is stored here.
    *it = std::thread([name = std::move(name), body = std::move(body), self, it] {
      run_thread_body(name, body);
      std::lock_guard end_lock(self->mutex);
      if (this_thread_leaves && --self->leaving == 0) self->left.notify_all();
      if (self->closed && !it->joinable())
        self->threads.erase(it);  // let go at the close
      else
        self->ended.push_back(it);
    });
  } catch (...) {
    threads.erase(it);
    throw;
  }
}

void KroHttpServer::Workers::close(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mutex);
    closed = true;
    for (Waiter* waiter : waiting) waiter->wake.notify_one();
    leaving += waiting.size();
    waiting.clear();
    left.wait_for(lock, wait, [&] { return leaving == 0; });
  }
  for (std::thread& thread : take_ended()) thread.join();
  std::lock_guard lock(mutex);
  for (std::thread& thread : threads) thread.detach();
}

std::vector<std::thread> KroHttpServer::Workers::take_ended() {
  std::lock_guard lock(mutex);
  std::vector<std::thread> taken;
  for (const Threads::iterator it : ended) {
    taken.push_back(std::move(*it));
    threads.erase(it);
  }
  ended.clear();
  return taken;
}

namespace http {

// The counter tells tests and the server's owner how many connections are still being served.
void serve_socket(platform::Socket socket, const std::shared_ptr<KroServerInfo>& info,
                  const std::shared_ptr<KroHttpServer::Connections>& connections,
                  const KroRequestHandlerClass& request_handler_class) {
  struct Count {
    KroServerInfo& info;
    KroHttpServer::Connections& connections;
    ~Count() {
      --info.open_connections;
      connections.room_made();
    }
  } count{*info, *connections};
  serve_connection(std::make_unique<SocketConnection>(std::move(socket), connections), info, request_handler_class);
}

}  // namespace http

}  // namespace krolib
