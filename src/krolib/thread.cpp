#include "krolib/thread.h"

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/logging.h"

namespace krolib {

void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    log_thread_error(name, std::current_exception());
  }
}

void log_thread_error(const std::string& name, std::exception_ptr error) noexcept {
  log::with_trace(Level::critical, fmt::format("unhandled exception in thread {}", name), error);
}

std::string next_thread_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}-{}", prefix, ++counter);
}

Thread::Thread(std::string name, std::function<void()> body, Kind kind)
    : _name(std::move(name)),
      _body(std::move(body)),
      _kind(kind),
      _alive(std::make_shared<std::atomic<bool>>(false)) {}

Thread::~Thread() {
  if (!_thread.joinable()) return;
  if (_kind == Kind::background)
    _thread.detach();
  else
    _thread.join();
}

void Thread::start() {
  if (_thread.joinable() || _alive->load()) throw StateError("thread " + _name + " already started");
  _alive->store(true);
  // The body and the flag are handed over by value: a detached background thread may outlive
  // this object.
  _thread = std::thread([name = _name, body = _body, alive = _alive] {
    run_thread_body(name, body);
    alive->store(false);
  });
}

void Thread::join() {
  if (_thread.joinable()) _thread.join();
}

}  // namespace krolib
