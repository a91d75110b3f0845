#include "platform/path.h"

#include <windows.h>

#include <cerrno>
#include <climits>

namespace krolib::platform {

namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path, bool generic) {
  return narrow(generic ? path.generic_wstring() : path.native());
}

std::FILE* open_file(const std::string& path, const char* mode) noexcept {
  try {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

}  // namespace krolib::platform
