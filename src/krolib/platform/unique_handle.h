// The owner of a Windows kernel object handle (a process, thread, job, event, file or snapshot),
// closed with CloseHandle. Both of the API's "no handle" values, null (OpenProcess, CreateEventW)
// and INVALID_HANDLE_VALUE (CreateFileW, CreateToolhelp32Snapshot), are nothing held, so a failed
// call's result is taken as it comes. Not for handles that another call closes (a change
// notification, an event source).
#pragma once

#include <windows.h>

#include "platform/unique_resource.h"

namespace krolib::platform {

struct HandleTraits {
  using value_type = HANDLE;
  static constexpr HANDLE empty = nullptr;
  static bool is_empty(HANDLE h) noexcept { return h == nullptr || h == INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};

using UniqueHandle = UniqueResource<HandleTraits>;

}  // namespace krolib::platform
