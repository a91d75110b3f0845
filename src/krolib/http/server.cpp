#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "krolib/http_server.h"
#include "krolib/thread.h"
#include "platform/socket.h"

namespace krolib {

namespace {

using namespace std::chrono_literals;

// After an error answer the client may still be sending (the rest of an over-long line); that
// is read away for at most this long, or this much, before the socket is closed.
constexpr auto linger_time = 1000ms;
constexpr auto linger_poll = 100ms;
constexpr std::size_t linger_max_bytes = 1 << 20;

}  // namespace

// The server's open connections, for shedding at the cap: each one's socket, its phase and
// since when, and since when a receive or send of its body or answer has waited. A connection
// removes itself before its socket closes, so that a shed (a shutdown from the accepting thread)
// always meets a live socket. The lock guards the list and the shed marks; the times and the
// phase are atomics of their own, since each connection changes them several times per request
// and only a shed reads them. `room` wakes an accepting thread that waits for a connection to end.
struct KroHttpServer::Connections {
  using clock = std::chrono::steady_clock;
  static constexpr clock::rep not_waiting = std::numeric_limits<clock::rep>::max();
  static clock::rep now() noexcept { return clock::now().time_since_epoch().count(); }
  struct Entry {
    explicit Entry(platform::Socket* s) : socket(s) {}
    platform::Socket* socket;
    std::atomic<ConnectionPhase> phase{ConnectionPhase::head};
    std::atomic<clock::rep> phase_since{now()};
    std::atomic<clock::rep> transfer_since{not_waiting};
    bool shed = false;
  };
  std::mutex mutex;
  std::list<Entry> entries;
  std::mutex room_mutex;
  std::condition_variable room;

  void room_made() noexcept {
    { std::lock_guard lock(room_mutex); }
    room.notify_all();
  }

  // Ends one connection the phases allow, if any, in this order: the one idle the longest; the
  // one that has waited the longest for its head, past `grace`; the one whose body or answer has
  // been stalled the longest, at least `stalled`. An idle or head connection whose bytes wait
  // unread is left alone: its thread has not yet run (as in a flood of requests), and a
  // trickling client's thread consumes what it sends as it comes, so such a client still counts.
  bool shed_one(clock::duration grace, clock::duration stalled) {
    const clock::rep at = now();
    std::lock_guard lock(mutex);
    Entry* chosen = nullptr;
    Shedding chosen_kind = Shedding::never;
    clock::rep chosen_since = 0;
    for (Entry& e : entries) {
      if (e.shed) continue;
      const Shedding kind = phase_rule(e.phase.load(std::memory_order_relaxed)).shedding;
      if (kind == Shedding::never || kind > chosen_kind) continue;
      clock::rep since = e.phase_since.load(std::memory_order_relaxed);
      if (kind == Shedding::past_grace && at - since < grace.count()) continue;
      if (kind == Shedding::when_stalled) {
        since = e.transfer_since.load(std::memory_order_relaxed);
        if (since == not_waiting || at - since < stalled.count()) continue;
      }
      if (kind == chosen_kind && since >= chosen_since) continue;
      if (kind != Shedding::when_stalled && e.socket->has_input()) continue;
      chosen = &e;
      chosen_kind = kind;
      chosen_since = since;
    }
    if (chosen == nullptr) return false;
    chosen->shed = true;
    chosen->socket->shutdown_both();
    return true;
  }
};

namespace {

class SocketConnection final : public KroConnection {
 public:
  SocketConnection(platform::Socket socket, std::shared_ptr<KroHttpServer::Connections> connections)
      : _socket(std::move(socket)), _peer(_socket.peer_address()), _connections(std::move(connections)) {
    std::lock_guard lock(_connections->mutex);
    _entry = _connections->entries.emplace(_connections->entries.end(), &_socket);
  }
  ~SocketConnection() override { close(false); }

  // Only this connection's thread erases its entry, so the entry lives while it runs here.
  void enter(ConnectionPhase phase) noexcept override {
    _watch_transfers = phase_rule(phase).shedding == Shedding::when_stalled;
    if (!_registered) return;
    // A stalled body or answer is timed by its transfers, not by its phase's start.
    if (!_watch_transfers) _entry->phase_since.store(KroHttpServer::Connections::now(), std::memory_order_relaxed);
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

struct KroHttpServer::Listener {
  platform::Socket socket;
};

// The server's connection threads. One whose connection has ended waits a while for the next:
// handing a connection to a waiting thread costs a wake-up, where starting a thread for each one
// cost a clone, a stack and the thread's set-up, and made a client that opens a connection per
// request wait for it every time. A thread still serves one connection at a time.
//
// Threads are kept joinable and joined once their body has returned, so that the server's end
// can wait until the threads without a connection have gone: under MinGW a thread still ending while the
// process exits can deadlock the exit (the run-time's key deletion at exit against the thread's
// own clean-up). Only threads still serving a connection when the server goes are let go.
struct KroHttpServer::Workers {
  struct Waiter {
    std::condition_variable wake;
    platform::Socket socket;
  };
  using Threads = std::list<std::thread>;

  std::mutex mutex;
  std::vector<Waiter*> waiting;  // the last to come is the first taken: its stack is still warm
  Threads threads;               // started and not yet joined or let go
  std::vector<Threads::iterator> ended;  // bodies that have returned, to be joined
  std::size_t leaving = 0;               // threads that have had their last connection
  std::condition_variable left;          // a leaving thread has ended
  bool closed = false;

  // Gives `socket` to a waiting thread; false (the socket left as it is) when none waits.
  bool hand_over(platform::Socket& socket) {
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

  // The next connection for the calling thread, or an invalid socket when none came within
  // `idle_time`, enough threads wait already, or the server has gone: the thread then ends.
  platform::Socket next(std::chrono::milliseconds idle_time, std::size_t max_waiting) {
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

  // Starts a thread running `body`; joins the threads that have ended meanwhile first.
  void start(std::string name, std::function<void()> body, const std::shared_ptr<Workers>& self) {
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

  // Wakes the waiting threads and joins every thread that has had its last connection, waiting
  // at most `wait` for them; threads still serving a connection are let go.
  void close(std::chrono::milliseconds wait) {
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

 private:
  // Set on a connection thread once it has had its last connection.
  static inline thread_local bool this_thread_leaves = false;

  std::vector<std::thread> take_ended() {
    std::lock_guard lock(mutex);
    std::vector<std::thread> taken;
    for (const Threads::iterator it : ended) {
      taken.push_back(std::move(*it));
      threads.erase(it);
    }
    ended.clear();
    return taken;
  }
};

namespace {

// Runs on the connection's own thread; the counter tells tests and the server's owner how many
// connections are still being served.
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

std::size_t default_max_connections() {
  const std::size_t limit = platform::descriptor_limit();
  const std::size_t room = limit > KroHttpServer::descriptor_reserve ? limit - KroHttpServer::descriptor_reserve : 1;
  return std::max<std::size_t>(1, std::min<std::size_t>(1024, room));
}

}  // namespace

KroHttpServer::KroHttpServer(const std::string& host, std::uint16_t port, KroApplication application,
                             KroRequestHandlerClass request_handler_class)
    : max_connections(default_max_connections()),
      _listener(std::make_unique<Listener>()),
      _info(std::make_shared<KroServerInfo>()),
      _connections(std::make_shared<Connections>()),
      _workers(std::make_shared<Workers>()),
      _request_handler_class(std::move(request_handler_class)) {
  _info->application = std::move(application);
  server_bind(host, port);
  _listener->socket.listen(request_queue_size);
}

KroHttpServer::~KroHttpServer() { _workers->close(close_wait); }

void KroHttpServer::server_bind(const std::string& host, std::uint16_t port) {
  _listener->socket = platform::Socket::bind_dual_stack(host, port);
  _info->server_port = _listener->socket.local_port();
  _info->server_name = platform::fully_qualified_name(host);
}

void KroHttpServer::stop() noexcept {
  _do_serve.store(false);
  _connections->room_made();
}

void KroHttpServer::serve_forever() {
  std::vector<platform::Socket> accepted;
  while (_do_serve.load()) {
    if (!_listener->socket.wait_readable(timeout) || !_do_serve.load()) continue;
    // Connections that arrive together are all taken off the listen queue before their threads
    // are started: the queue holds 1,024 at most, starting a thread takes far longer than an accept, and
    // a connection the kernel drops from a full queue waits for a retransmission (0.2 s to
    // seconds). A lone connection is started at once; once a second one is waiting, accepting
    // goes on until the queue has been quiet for `burst_quiet`.
    std::chrono::milliseconds wait_more(0);
    bool out_of_resources = false;
    do {
      platform::Socket connection = _listener->socket.accept(out_of_resources);
      if (!connection.valid()) break;
      accepted.push_back(std::move(connection));
      if (accepted.size() == 2) wait_more = burst_quiet;
    } while (accepted.size() < max_accept_burst && _do_serve.load() && _listener->socket.wait_readable(wait_more));
    for (platform::Socket& connection : accepted) start_connection(std::move(connection));
    accepted.clear();
    if (out_of_resources) {
      // The connection stays queued and the listener readable: retrying at once would spin.
      // Shedding one that waits for its head frees a descriptor for the next try.
      _connections->shed_one(std::chrono::milliseconds(0), shed_stall);
      std::this_thread::sleep_for(accept_backoff);
    }
  }
}

// At the cap a connection that the phases let go makes room (`Connections::shed_one`). One that
// came only just now is most likely a client about to send its request (a burst of honest
// clients, a flood) and is given `shed_grace`; meanwhile connections end, and newcomers wait in
// the listen queue. When no connection may be shed the newcomer waits for one to end, or to
// become sheddable, before it is closed: dropping it at once closed one in twenty of a flood of
// 10,000 requests unanswered. It waits `shed_stall` and `room_wait` more, so that a newcomer that
// comes just as the cap fills with clients that stop reading is served once they count as
// stalled. The wait sleeps on the connections' ends (looking again every `room_poll` for one that
// has passed its grace) and on `stop()`.
bool KroHttpServer::make_room() {
  const auto deadline = std::chrono::steady_clock::now() + shed_stall + room_wait;
  std::unique_lock lock(_connections->room_mutex);
  for (;;) {
    if (!_do_serve.load()) return false;
    if (_info->open_connections.load() < max_connections) return true;
    if (_connections->shed_one(shed_grace, shed_stall)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    _connections->room.wait_for(lock, room_poll);
  }
}

void KroHttpServer::start_connection(platform::Socket accepted) {
  try {
    // Head and body may go out as separate sends; without this a body would wait for the
    // client's delayed acknowledgement of the head (about 40 ms).
    accepted.set_no_delay(true);
  } catch (const OsError&) {
    // Slower, but still correct.
  }
  // At the cap the newcomer is served and the connection that has waited longest for a head is
  // ended: refusing newcomers instead would let idle or trickling clients lock everyone out.
  if (!make_room()) return;
  ++_info->open_connections;
  if (_workers->hand_over(accepted)) return;
  auto socket = std::make_shared<platform::Socket>(std::move(accepted));
  try {
    _workers->start(
        next_thread_name(),
        [socket, info = _info, connections = _connections, handler_class = _request_handler_class,
         workers = _workers.get(), idle_time = thread_idle_time, max_idle = max_idle_threads] {
          platform::Socket connection = std::move(*socket);
          while (connection.valid()) {
            serve_socket(std::move(connection), info, connections, handler_class);
            connection = workers->next(idle_time, max_idle);  // alive while its threads run
          }
        },
        _workers);
  } catch (...) {
    --_info->open_connections;
    socket->close();
  }
}

}  // namespace krolib
