// The single-instance guard. On Windows a named mutex object that the first instance creates and
// keeps while it runs: a later instance creating the same name gets a handle to the existing
// object and learns from ERROR_ALREADY_EXISTS that another instance runs; `is_ok()` is then false.
// The guard never waits on or acquires the mutex: the named object's existence is the guard. It
// closes its handle when destroyed. On POSIX an advisory lock (flock) on the file
// "{root}/loader/{name}.lock", made with its folder when missing and never deleted; the system
// drops the lock when its holder ends, however it ends, and no child inherits it. A lock file that
// cannot be made or locked for another reason is logged (WARNING) and counts as no guard at all:
// `is_ok()` is then true.
// Fixed by the installation's interface, kept as they are: `Mutex`, `is_ok`, and the name
// "morvane_loader".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace davirezar {

inline constexpr const char* single_instance_mutex_name = "morvane_loader";

class Mutex {
 public:
  // Creates (or opens) the mutex `name` (UTF-8) in the session's namespace, not initially owned.
  // A creation that returns no handle at all (the name taken by an object of another kind, access
  // denied) is no error here: `is_ok()` answers from the last-error code alone, as for any other
  // creation, and `handle_valid()` tells the caller that nothing is held.
  explicit Mutex(const std::string& name);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // False only when the name already existed (ERROR_ALREADY_EXISTS); the same answer every time.
  bool is_ok() const noexcept;
  // Whether something is held: the mutex handle, or on POSIX the locked file.
  bool handle_valid() const noexcept;
  // Windows: the last-error code; POSIX: the errno of the failed open or lock, else 0.
  std::uint32_t last_error() const noexcept { return lasterror; }

  // The line the run sequence logs before it takes the guard; empty where there is none (POSIX).
  static std::string_view platform_note() noexcept;

 private:
  // The handle that the creation returned (a Windows HANDLE, kept as void* so that this header
  // does not pull in <windows.h>) and the thread's last-error code read right after it.
  void* mutex = nullptr;
  std::uint32_t lasterror = 0;
  // POSIX: the locked file's descriptor, -1 when nothing is held.
  int lock_fd = -1;
};

}  // namespace davirezar
