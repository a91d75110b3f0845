#include "davirezar/web.h"

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <mutex>

#include "davirezar/event_log.h"
#include "davirezar/launch.h"
#include "davirezar/status/metrics.h"
#include "davirezar/status/status_page.h"
#include "krolib/error.h"
#include "krolib/fs.h"
#include "krolib/http_routing.h"
#include "krolib/logging.h"
#include "krolib/root.h"

namespace davirezar::web {

namespace {

krolib::KroResponse empty_ok() {
  krolib::KroResponse r;
  r.headers.add("Content-Length", "0");
  return r;
}

// The status routes are read on a refresh loop: no browser cache may hold an old answer.
krolib::KroResponse fixed(std::string content_type, std::string body) {
  krolib::KroResponse r;
  r.headers.add("Content-Type", std::move(content_type));
  r.headers.add("Cache-Control", "no-store");
  r.headers.add("Content-Length", std::to_string(body.size()));
  r.body = krolib::KroBody(std::move(body));
  return r;
}

}  // namespace

std::uint16_t control_port() {
  // "65535" is the longest number of a port.
  const auto given = krolib::test_override(control_port_variable, 5);
  if (!given) return web_port;
  const std::optional<std::uint16_t> port = parse_port(*given);
  if (!port)
    throw krolib::ValueError(fmt::format("{} is no port number from 1 to 65535: \"{}\"", control_port_variable, *given));
  return *port;
}

std::string basedir() { return krolib::path_to_utf8(krolib::executable_path().parent_path(), /*generic=*/true); }

krolib::KroApplication make_app(QuitFunc quit, StatusFunc status, MetricsFunc metrics) {
  krolib::KroRouter router;
  const std::string base = basedir();
  router.template_folder = base + "/templates";
  router.static_folder = base + "/static";
  router.route("/favicon.ico", [](const krolib::KroRequest&) { return empty_ok(); });
  router.route(
      "/quit",
      [quit = std::move(quit)](const krolib::KroRequest& request) {
        event_log::report(event_log::EventId::quit_requested,
                          {fmt::format("POST /quit from {}", request.get("REMOTE_ADDR"))});
        quit();
        return empty_ok();
      },
      {"POST"});
  router.route("/status.json", [status = std::move(status)](const krolib::KroRequest&) {
    if (!status) {
      krolib::KroResponse r = fixed("application/json", "{}");
      r.status = "503 Service Unavailable";
      return r;
    }
    return fixed("application/json", status());
  });
  router.route("/status", [](const krolib::KroRequest&) {
    return fixed("text/html; charset=utf-8", std::string(status_page()));
  });
  router.route("/metrics", [metrics = std::move(metrics)](const krolib::KroRequest&) {
    if (!metrics) {
      krolib::KroResponse r = fixed(std::string(metrics_content_type), "");
      r.status = "503 Service Unavailable";
      return r;
    }
    return fixed(std::string(metrics_content_type), metrics());
  });
  return krolib::cors(std::move(router));
}

// `srv`, the early stop and the quit function are written by the endpoint's thread and read by
// the main thread (stop) and the connection threads (quit): the lock guards them and is held
// only while they are read or written, never across serving or the quit call.
struct WebEndpoint::State {
  std::mutex lock;
  std::shared_ptr<krolib::KroHttpServer> srv;
  bool stop_requested = false;
  QuitFunc quit_func;
  StatusFunc status_func;
  MetricsFunc metrics_func;

  void quit() {
    QuitFunc f;
    {
      std::lock_guard guard(lock);
      f = quit_func;
    }
    if (f) f();
  }

  std::string status() {
    StatusFunc f;
    {
      std::lock_guard guard(lock);
      f = status_func;
    }
    return f ? f() : std::string("{}");
  }

  std::string metrics() {
    MetricsFunc f;
    {
      std::lock_guard guard(lock);
      f = metrics_func;
    }
    return f ? f() : std::string();
  }
};

WebEndpoint::WebEndpoint(WebSettings settings)
    : _settings(std::move(settings)), _state(std::make_shared<State>()) {}

WebEndpoint::~WebEndpoint() {
  if (_thread) {
    stop();
    join();
  }
}

void WebEndpoint::_serve(std::uint16_t port, QuitFunc quit_func, StatusFunc status_func, MetricsFunc metrics_func) {
  const bool has_status = static_cast<bool>(status_func);
  const bool has_metrics = static_cast<bool>(metrics_func);
  {
    std::lock_guard guard(_state->lock);
    _state->quit_func = std::move(quit_func);
    _state->status_func = std::move(status_func);
    _state->metrics_func = std::move(metrics_func);
  }
  // The application holds the state weakly: a connection that outlives the endpoint then
  // answers its quit request without calling anything.
  std::weak_ptr<State> weak = _state;
  auto srv = std::make_shared<krolib::KroHttpServer>(
      "::", port,
      make_app(
          [weak] {
            if (auto state = weak.lock()) state->quit();
          },
          has_status ? StatusFunc([weak] {
            auto state = weak.lock();
            return state ? state->status() : std::string("{}");
          })
                     : StatusFunc(),
          has_metrics ? MetricsFunc([weak] {
            auto state = weak.lock();
            return state ? state->metrics() : std::string();
          })
                      : MetricsFunc()),
      _settings.request_handler_class);
  srv->timeout = _settings.serve_timeout;
  {
    std::lock_guard guard(_state->lock);
    _state->srv = srv;
    // The run sequence may ask for the stop before the server existed; it must not be lost.
    if (std::exchange(_state->stop_requested, false)) srv->stop();
  }
  srv->serve_forever();
}

void WebEndpoint::start(std::uint16_t port, QuitFunc quit_func, StatusFunc status_func, MetricsFunc metrics_func) {
  krolib::log::debug(fmt::format("starting web on port {}", port));
  _thread = std::make_unique<krolib::Thread>(
      "web",
      [this, port, quit_func = std::move(quit_func), status_func = std::move(status_func),
       metrics_func = std::move(metrics_func)] { _serve(port, quit_func, status_func, metrics_func); },
      krolib::Thread::Kind::joinable);
  _thread->start();
}

void WebEndpoint::stop() {
  krolib::log::debug("stopping web");
  std::lock_guard guard(_state->lock);
  if (_state->srv)
    _state->srv->stop();
  else
    _state->stop_requested = true;
}

void WebEndpoint::join() {
  if (_thread) {
    _thread->join();
    _thread.reset();
  }
}

std::shared_ptr<krolib::KroHttpServer> WebEndpoint::server() const {
  std::lock_guard guard(_state->lock);
  return _state->srv;
}

bool WebEndpoint::is_alive() const { return _thread && _thread->is_alive(); }

WebEndpoint& endpoint() {
  static WebEndpoint instance;
  return instance;
}

void start(std::uint16_t port, QuitFunc quit_func, StatusFunc status_func, MetricsFunc metrics_func) {
  endpoint().start(port, std::move(quit_func), std::move(status_func), std::move(metrics_func));
}

void stop() { endpoint().stop(); }

void join() { endpoint().join(); }

}  // namespace davirezar::web
