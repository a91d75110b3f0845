// The server's open connections and their shedding at the cap: each one's socket, its phase and
// since when, and since when a receive or send of its body or answer has waited. Which connection
// may go, and in which order, follows from its phase (`phase_rule`); `shed_one` applies that order.
// A connection removes itself before its socket closes, so that a shed (a shutdown from the
// accepting thread) always meets a live socket. Nothing here throws but the list's allocation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>

#include "krolib/http_server.h"

namespace krolib {

// The lock guards the list and the shed marks; the times and the phase are atomics of their own,
// since each connection changes them several times per request and only a shed reads them.
// `room` wakes an accepting thread that waits for a connection to end.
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

  void room_made() noexcept;

  // Ends one connection that `phase_rule` lets go, in its order, if any; `grace` and `stalled`
  // are the least waits it names. Besides, an idle or head connection whose bytes wait unread is
  // left alone: its thread has not yet run (as in a flood of requests), and a trickling client's
  // thread consumes what it sends as it comes, so such a client still counts.
  bool shed_one(clock::duration grace, clock::duration stalled);
};

}  // namespace krolib
