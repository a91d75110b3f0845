// The server's connection threads: each serves one accepted socket at a time to its end, through a
// connection that tells the shedder (`Connections`) its phase and its transfers, and then waits a
// while to be handed the next. Only starting a thread throws (std::system_error); what goes wrong
// on a connection stays on its thread (`serve_connection`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krolib/http_server.h"
#include "platform/socket.h"

namespace krolib {

// One thread whose connection has ended waits a while for the next: handing a connection to a
// waiting thread costs a wake-up, where starting a thread for each one cost a clone, a stack and
// the thread's set-up, and made a client that opens a connection per request wait for it every
// time. A thread still serves one connection at a time.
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
  bool hand_over(platform::Socket& socket);
  // The next connection for the calling thread, or an invalid socket when none came within
  // `idle_time`, enough threads wait already, or the server has gone: the thread then ends.
  platform::Socket next(std::chrono::milliseconds idle_time, std::size_t max_waiting);
  // Starts a thread running `body`; joins the threads that have ended meanwhile first.
  void start(std::string name, std::function<void()> body, const std::shared_ptr<Workers>& self);
  // Wakes the waiting threads and joins every thread that has had its last connection, waiting
  // at most `wait` for them; threads still serving a connection are let go.
  void close(std::chrono::milliseconds wait);

 private:
  std::vector<std::thread> take_ended();
};

namespace http {

// Serves `socket` to its end on the calling thread (a connection thread). Its connection is one
// of `connections` while it lives; at its end `info`'s count of open connections goes down and a
// newcomer waiting for room is woken.
void serve_socket(platform::Socket socket, const std::shared_ptr<KroServerInfo>& info,
                  const std::shared_ptr<KroHttpServer::Connections>& connections,
                  const KroRequestHandlerClass& request_handler_class);

}  // namespace http

}  // namespace krolib
