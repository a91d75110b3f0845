#include "platform/rw_lock.h"

#include <windows.h>

namespace krolib::platform {

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && alignof(SRWLOCK) <= alignof(void*));

PSRWLOCK srw(void*& storage) noexcept { return reinterpret_cast<PSRWLOCK>(&storage); }

}  // namespace

void RwLock::lock() noexcept { AcquireSRWLockExclusive(srw(_srw)); }
bool RwLock::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(_srw)) != 0; }
void RwLock::unlock() noexcept { ReleaseSRWLockExclusive(srw(_srw)); }
void RwLock::lock_shared() noexcept { AcquireSRWLockShared(srw(_srw)); }
bool RwLock::try_lock_shared() noexcept { return TryAcquireSRWLockShared(srw(_srw)) != 0; }
void RwLock::unlock_shared() noexcept { ReleaseSRWLockShared(srw(_srw)); }

}  // namespace krolib::platform
