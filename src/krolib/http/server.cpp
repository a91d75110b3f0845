// The accept loop: takes connections off the listen queue in bursts, makes room at the cap, and
// hands each connection to a connection thread.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/connection_threads.h"
#include "http/connections.h"
#include "krolib/http_server.h"
#include "krolib/thread.h"
#include "platform/socket.h"

namespace krolib {

struct KroHttpServer::Listener {
  platform::Socket socket;
};

namespace {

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
      // Shedding one, with no grace for a head, frees a descriptor for the next try.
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
  // At the cap the newcomer is served and a connection that its phase lets go is ended
  // (`make_room`): refusing newcomers instead would let idle or trickling clients lock everyone out.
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
            http::serve_socket(std::move(connection), info, connections, handler_class);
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
