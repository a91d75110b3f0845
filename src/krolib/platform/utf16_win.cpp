#include "krolib/utf16.h"

#include <windows.h>

#include <climits>

namespace krolib {

namespace {

// MultiByteToWideChar counts and converts in two calls; `flags` 0 replaces what is not UTF-8,
// MB_ERR_INVALID_CHARS refuses it (the count is then 0).
std::optional<std::wstring> to_utf16(std::string_view utf8, DWORD flags) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, wide.data(), n);
  return wide;
}

}  // namespace

std::wstring widen(std::string_view utf8) { return to_utf16(utf8, 0).value_or(std::wstring()); }

std::optional<std::wstring> widen_exact(std::string_view utf8) { return to_utf16(utf8, MB_ERR_INVALID_CHARS); }

std::string narrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

}  // namespace krolib
