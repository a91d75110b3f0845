#include "davirezar/mutex.h"

#include <windows.h>

#include <string>

namespace davirezar {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

Mutex::Mutex(const std::string& name) {
  const std::wstring wname = widen(name);
  mutex = CreateMutexW(nullptr, FALSE, wname.c_str());
  // Nothing may run between the creation and this read: any other call could overwrite the
  // thread's last-error code, and ERROR_ALREADY_EXISTS would be lost.
  lasterror = GetLastError();
}

Mutex::~Mutex() {
  if (mutex != nullptr) CloseHandle(static_cast<HANDLE>(mutex));
}

bool Mutex::is_ok() const noexcept { return lasterror != ERROR_ALREADY_EXISTS; }

bool Mutex::handle_valid() const noexcept { return mutex != nullptr; }

std::string_view Mutex::platform_note() noexcept { return "windows detected, trying mutex-based singleton"; }

}  // namespace davirezar
