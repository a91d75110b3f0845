// What tells a process from any other on Windows: its image file, and the boot, which Windows
// gives no id of: the boot time, the clock less the time since the boot.
#include <windows.h>
#include <tlhelp32.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "krolib/process.h"
#include "krolib/utf16.h"
#include "platform/unique_handle.h"

namespace krolib {

namespace {

// FILETIME counts 100 ns since 1601; 1970 is this many seconds later.
constexpr std::int64_t seconds_1601_to_1970 = 11644473600LL;
constexpr std::int64_t filetime_per_second = 10000000LL;

std::int64_t boot_seconds_now() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const std::int64_t now = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                     ft.dwLowDateTime) /
                               filetime_per_second -
                           seconds_1601_to_1970;
  return now - static_cast<std::int64_t>(GetTickCount64() / 1000);
}

}  // namespace

std::optional<std::string> process_executable(long pid) {
  if (pid <= 0) return std::nullopt;
  const platform::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return std::nullopt;
  if (WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
  // Paths may be up to 32,767 characters long.
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) return std::nullopt;
  buf.resize(n);
  return narrow(buf);
}

// Not read on Windows (it takes ntdll's NtQueryInformationProcess): no process is proved by its
// arguments here.
std::optional<std::vector<std::string>> process_arguments(long) { return std::nullopt; }

// CreateProcess starts a .bat or .cmd file through cmd.exe, by its extension, never by its first line.
std::optional<std::string> script_interpreter(const std::string&, const std::string&) { return std::nullopt; }

std::optional<std::string> boot_id() {
  const std::int64_t step = boot_time_step_seconds;
  const std::int64_t t = boot_seconds_now();
  return std::to_string((t + step / 2) / step * step);
}

bool is_current_boot(std::string_view recorded) {
  std::int64_t then = 0;
  const auto [end, ec] = std::from_chars(recorded.data(), recorded.data() + recorded.size(), then);
  if (ec != std::errc() || end != recorded.data() + recorded.size()) return false;
  return std::llabs(boot_seconds_now() - then) <= boot_time_tolerance_seconds;
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

std::optional<long> parent_pid() {
  const platform::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32FirstW(snap.get(), &entry); ok; ok = Process32NextW(snap.get(), &entry))
    if (entry.th32ProcessID == self) return static_cast<long>(entry.th32ParentProcessID);
  return std::nullopt;
}

}  // namespace krolib
