// The supervisor's control endpoint: a small HTTP application on the embedded server of krolib,
// port 7782 on every IPv4 and IPv6 address. "POST /quit" calls the quit function (the worker's
// quit) and answers 200; "/favicon.ico" answers 200 with an empty body; "GET /status.json" answers
// the status function's JSON and "GET /status" the status page, which reads it every second;
// "GET /metrics" answers the metrics function's Prometheus exposition;
// cross-origin requests from any origin are allowed. A port that cannot be bound ends the endpoint's thread with
// krolib::OsError (the thread hook's CRITICAL line); the supervisor runs on without it. A test build
// takes the port from KRO_CONTROL_PORT instead (`control_port`).
// Fixed by the installation's interface, kept as they are: the port 7782 (`web_port`), "POST /quit"
// and "/favicon.ico".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "krolib/http_response.h"
#include "krolib/http_server.h"
#include "krolib/thread.h"

namespace davirezar::web {

inline constexpr std::uint16_t web_port = 7782;
inline constexpr std::string_view control_port_variable = "KRO_CONTROL_PORT";

// The port the run sequence serves on: `web_port`, or in a test build (krolib::kro_test_overrides)
// the number 1 to 65535 that KRO_CONTROL_PORT holds when it is set; any other value there throws
// krolib::ValueError naming it. "7783" => 7783;  "0", "65536", "+7783", " 7783", "" => ValueError
std::uint16_t control_port();

using QuitFunc = std::function<void()>;
// The JSON text of GET /status.json; called on connection threads, so it must not wait.
using StatusFunc = std::function<std::string()>;
// The exposition text of GET /metrics; the same rule.
using MetricsFunc = std::function<std::string()>;

// The directory that holds the supervisor's executable.
std::string basedir();

// The application: routes "/favicon.ico" (GET), "/quit" (POST), "/status.json" and "/status"
// (GET), templates and static files in `basedir`, wrapped in the CORS layer. `quit` is called
// once for each POST /quit, `status` once for each GET /status.json, on the connection's thread;
// without a status function /status.json answers 503, and likewise /metrics without a metrics
// function.
krolib::KroApplication make_app(QuitFunc quit, StatusFunc status = {}, MetricsFunc metrics = {});

// What the endpoint is given; the defaults are the supervisor's, tests shorten the waits.
struct WebSettings {
  // The request handler type of the server's connections (its keep-alive wait among others).
  krolib::KroRequestHandlerClass request_handler_class = krolib::handler_class<krolib::KroRequestHandler>();
  // How often the serve loop looks for a stop.
  std::chrono::milliseconds serve_timeout{1000};
};

// The endpoint: its server (absent until its thread has created it, then kept until the endpoint
// is destroyed) serving on a thread of its own. `stop` only asks, so that the run sequence can
// wait for the endpoint and the quit-file watcher at the same time; `join` is the wait.
class WebEndpoint {
 public:
  explicit WebEndpoint(WebSettings settings = {});
  WebEndpoint(const WebEndpoint&) = delete;
  WebEndpoint& operator=(const WebEndpoint&) = delete;
  // Stops and joins the endpoint's thread if it still runs.
  ~WebEndpoint();

  // DEBUG "starting web on port {port}", then creates the server on "::" and `port` and serves
  // on a joinable thread named "web" until `stop`. Returns at once. An error that ends the
  // thread (a port that cannot be bound) is logged by the thread hook.
  void start(std::uint16_t port, QuitFunc quit_func, StatusFunc status_func = {}, MetricsFunc metrics_func = {});
  // DEBUG "stopping web"; ends the serving within about a second or, before the server exists,
  // makes it end at once. Returns at once.
  void stop();
  // Waits for the endpoint's thread to end (the process does not end before it has).
  void join();

  std::shared_ptr<krolib::KroHttpServer> server() const;
  bool is_alive() const;

 private:
  void _serve(std::uint16_t port, QuitFunc quit_func, StatusFunc status_func, MetricsFunc metrics_func);

  struct State;
  const WebSettings _settings;
  // Shared with the application, which connection threads may still run after the endpoint.
  std::shared_ptr<State> _state;
  std::unique_ptr<krolib::Thread> _thread;
};

// The process-wide endpoint of the run sequence, and the module's functions on it.
WebEndpoint& endpoint();
void start(std::uint16_t port, QuitFunc quit_func, StatusFunc status_func = {}, MetricsFunc metrics_func = {});
void stop();
void join();

}  // namespace davirezar::web
