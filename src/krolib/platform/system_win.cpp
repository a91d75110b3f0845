#include "platform/system.h"

#include <windows.h>

#include <iterator>

#include "krolib/error.h"
#include "platform/path.h"

namespace krolib::platform {

std::filesystem::path executable_path() {
  // The longest path Windows knows, in UTF-16 units.
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::filesystem::path(std::wstring(buf, n));
}

bool has_stderr() noexcept {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

std::tm local_time(std::time_t t) noexcept {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

void rename_no_replace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (MoveFileExW(path_from_utf8(from).c_str(), path_from_utf8(to).c_str(), 0) == 0)
    throw OsError("cannot rename " + from + " to " + to, static_cast<int>(GetLastError()));
}

std::string_view narrow_encoding() noexcept { return "cp1250"; }

}  // namespace krolib::platform
