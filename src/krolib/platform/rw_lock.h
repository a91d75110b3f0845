// A reader-writer lock for std::shared_lock and std::unique_lock. On Windows it is the system's
// slim reader-writer lock: the MinGW run-time's std::shared_mutex (winpthreads' rwlock) let a
// writer in beside readers, and sometimes never let anyone in again, once another such lock had
// been destroyed in the process (a log reset and a new set-up is enough).
#pragma once

#ifdef _WIN32

namespace krolib::platform {

class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;
  void lock_shared() noexcept;
  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;

 private:
  void* _srw = nullptr;  // an SRWLOCK; all zero is SRWLOCK_INIT, and it needs no destruction
};

}  // namespace krolib::platform

#else

#include <shared_mutex>

namespace krolib::platform {

using RwLock = std::shared_mutex;

}  // namespace krolib::platform

#endif
