#include "davirezar/mutex.h"

#include <windows.h>

#include <string>

#include "krolib/utf16.h"

namespace davirezar {

Mutex::Mutex(const std::string& name) {
  const std::wstring wname = krolib::widen(name);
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
