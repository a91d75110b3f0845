// The supervisor's control endpoint: a small HTTP application on the embedded server of krolib,
// port 7782 on every IPv4 and IPv6 address. "POST /quit" calls the quit function (the worker's
// quit) and answers 200; "/favicon.ico" answers 200 with an empty body; cross-origin requests
// from any origin are allowed. A port that cannot be bound ends `start` with krolib::OsError (on
// the endpoint's thread: the thread hook's CRITICAL line); the supervisor runs on without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "krolib/http_response.h"
#include "krolib/http_server.h"
#include "krolib/thread.h"

namespace davirezar::web {

inline constexpr std::uint16_t web_port = 7782;

using QuitFunc = std::function<void()>;

// The directory that holds the supervisor's executable.
std::string basedir();

// The application: routes "/favicon.ico" (GET) and "/quit" (POST), templates and static files
// in `basedir`, wrapped in the CORS layer. `quit` is called once for each POST /quit, on the
// connection's thread.
krolib::KroApplication make_app(QuitFunc quit);

// The endpoint's state: its application, its server (`srv`, absent until `start` has created it,
// then kept until the endpoint is destroyed) and its quit function.
class WebEndpoint {
 public:
  WebEndpoint();
  WebEndpoint(const WebEndpoint&) = delete;
  WebEndpoint& operator=(const WebEndpoint&) = delete;
  // Stops and joins the endpoint's thread if it still runs.
  ~WebEndpoint();

  // Creates the server on "::" and `port` and serves on the calling thread until `stop()`.
  // Throws krolib::OsError when the server cannot be created. A `stop()` that came earlier
  // makes it return at once.
  void start(std::uint16_t port, QuitFunc quit_func);
  // Ends the serving (within about a second) or, before `start`, the next one. Returns at once.
  void stop();

  // Main's start step: DEBUG "starting web on port {port}", then `start` on a joinable thread
  // named "web" (an error that ends it is logged by the thread hook).
  void start_thread(std::uint16_t port, QuitFunc quit_func);
  // Main's stop step: DEBUG "stopping web" and `stop()`; returns at once, and the thread ends
  // within about a second.
  void stop_thread();
  // Waits for the endpoint's thread to end (the process does not end before it has).
  void join();
  void stop_and_join() {
    stop_thread();
    join();
  }

  std::shared_ptr<krolib::KroHttpServer> server() const;
  bool is_alive() const;

  // Settings (tests shorten them): the request handler type of the server's connections, and
  // how often the serve loop looks for a stop.
  krolib::KroRequestHandlerClass request_handler_class = krolib::handler_class<krolib::KroRequestHandler>();
  std::chrono::milliseconds serve_timeout{1000};

 private:
  struct State;
  // Shared with the application, which connection threads may still run after the endpoint.
  std::shared_ptr<State> _state;
  std::unique_ptr<krolib::Thread> _thread;
};

// The process-wide endpoint and the module's two functions on it.
WebEndpoint& endpoint();
void start(std::uint16_t port, QuitFunc quit_func);
void stop();

}  // namespace davirezar::web
