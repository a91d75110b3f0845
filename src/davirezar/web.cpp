#include "davirezar/web.h"

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <mutex>

#include "krolib/fs.h"
#include "krolib/http_routing.h"
#include "krolib/logging.h"

namespace davirezar::web {

namespace {

krolib::KroResponse empty_ok() {
  krolib::KroResponse r;
  r.headers.add("Content-Length", "0");
  return r;
}

}  // namespace

std::string basedir() { return krolib::executable_path().parent_path().generic_string(); }

krolib::KroApplication make_app(QuitFunc quit) {
  krolib::KroRouter router;
  const std::string base = basedir();
  router.template_folder = base + "/templates";
  router.static_folder = base + "/static";
  router.route("/favicon.ico", [](const krolib::KroRequest&) { return empty_ok(); });
  router.route(
      "/quit",
      [quit = std::move(quit)](const krolib::KroRequest&) {
        quit();
        return empty_ok();
      },
      {"POST"});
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

  void quit() {
    QuitFunc f;
    {
      std::lock_guard guard(lock);
      f = quit_func;
    }
    if (f) f();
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

void WebEndpoint::_serve(std::uint16_t port, QuitFunc quit_func) {
  {
    std::lock_guard guard(_state->lock);
    _state->quit_func = std::move(quit_func);
  }
  // The application holds the state weakly: a connection that outlives the endpoint then
  // answers its quit request without calling anything.
  std::weak_ptr<State> weak = _state;
  auto srv = std::make_shared<krolib::KroHttpServer>(
      "::", port,
      make_app([weak] {
        if (auto state = weak.lock()) state->quit();
      }),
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

void WebEndpoint::start(std::uint16_t port, QuitFunc quit_func) {
  krolib::log::debug(fmt::format("starting web on port {}", port));
  _thread = std::make_unique<krolib::Thread>(
      "web", [this, port, quit_func = std::move(quit_func)] { _serve(port, quit_func); },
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

void start(std::uint16_t port, QuitFunc quit_func) { endpoint().start(port, std::move(quit_func)); }

void stop() { endpoint().stop(); }

void join() { endpoint().join(); }

}  // namespace davirezar::web
