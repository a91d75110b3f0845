// Threads of the installation. Every thread body runs inside `run_thread_body`, the thread error
// hook: an error escaping the body is logged once at CRITICAL "unhandled exception in thread
// {name}" with its trace and ends that thread only; the process goes on.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace krolib {

void run_thread_body(const std::string& name, const std::function<void()>& body) noexcept;
// The hook's record on its own, for a body that catches an error itself and carries on with
// clean-up work before it ends: the same CRITICAL line with the trace of `error`.
void log_thread_error(const std::string& name, std::exception_ptr error) noexcept;

// "Thread-1", "Thread-2", ... for threads nobody named.
std::string next_thread_name(std::string_view prefix = "Thread");

// A thread with a name and an "is alive" test. A joinable thread is waited for by whoever owns it
// (the destructor joins); a background thread never holds the process: the destructor detaches it.
class Thread {
 public:
  enum class Kind { joinable, background };

  Thread(std::string name, std::function<void()> body, Kind kind = Kind::joinable);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  void start();
  // Waits for the body to end; a no-op when the thread never started or was joined already.
  void join();
  // True from start() until the body has returned or ended by an error.
  bool is_alive() const noexcept { return _alive->load(); }
  const std::string& name() const noexcept { return _name; }

 private:
  std::string _name;
  std::function<void()> _body;
  Kind _kind;
  // Shared with the running thread so that a detached body can still report its end.
  std::shared_ptr<std::atomic<bool>> _alive;
  std::thread _thread;
};

}  // namespace krolib
