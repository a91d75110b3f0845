#include "krolib/process_stats.h"

#include <windows.h>
#include <psapi.h>

namespace krolib {

namespace {

// FILETIME counts 100 ns units; its epoch is 1601-01-01, 11644473600 s before Unix time.
double filetime_seconds(const FILETIME& t) {
  const ULONGLONG v = (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<double>(v) / 1e7;
}
constexpr double unix_epoch_in_filetime_seconds = 11644473600.0;

}  // namespace

ProcessStats process_stats() noexcept {
  ProcessStats s;
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    s.cpu_seconds = filetime_seconds(kernel) + filetime_seconds(user);
    s.start_time_seconds = filetime_seconds(created) - unix_epoch_in_filetime_seconds;
  }
  PROCESS_MEMORY_COUNTERS_EX mem{};
  mem.cb = sizeof(mem);
  if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof(mem))) {
    s.resident_memory_bytes = mem.WorkingSetSize;
    s.virtual_memory_bytes = mem.PrivateUsage;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) s.open_fds = handles;
  return s;
}

}  // namespace krolib
