#include "platform/system.h"

#include <windows.h>

#include <algorithm>
#include <iterator>

#include "krolib/error.h"
#include "krolib/utf16.h"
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

std::string to_ansi_code_page(std::string_view text) {
  const UINT acp = GetACP();
  if (text.empty() || acp == CP_UTF8) return std::string(text);
  // A broken sequence becomes U+FFFD, which no ANSI code page holds: "?" below.
  std::wstring wide = widen(text);
  // No ANSI code page holds a character beyond U+FFFF: its surrogate pair becomes one "?" here,
  // where WideCharToMultiByte would write one for each half.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < wide.size(); ++i, ++kept) {
    const bool pair = IS_HIGH_SURROGATE(wide[i]) && i + 1 < wide.size() && IS_LOW_SURROGATE(wide[i + 1]);
    wide[kept] = pair ? L'?' : wide[i];
    if (pair) ++i;
  }
  wide.resize(kept);
  // No best fit: a letter the code page lacks is "?", not a look-alike ("ø" would become "o").
  const DWORD flags = WC_NO_BEST_FIT_CHARS;
  const int wide_len = static_cast<int>(wide.size());
  const int out_len = WideCharToMultiByte(acp, flags, wide.data(), wide_len, nullptr, 0, "?", nullptr);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  WideCharToMultiByte(acp, flags, wide.data(), wide_len, out.data(), out_len, "?", nullptr);
  return out;
}

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wname = widen(name);
  // A variable holds at most 32,767 characters, so that the value and its NUL always fit.
  std::wstring value(32768, L'\0');
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (n >= value.size()) return std::nullopt;
  value.resize(n);
  return narrow(value);
}

bool write_console(std::FILE* stream, std::string_view text) {
  const HANDLE h = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  // What the C run-time holds back must come first.
  std::fflush(stream);
  const std::wstring wide = widen(text);
  // WriteConsoleW takes at most about 64 KiB at once on older Windows: written in pieces.
  constexpr std::size_t piece = 8192;
  for (std::size_t at = 0; at < wide.size(); at += piece) {
    const auto n = static_cast<DWORD>(std::min(piece, wide.size() - at));
    DWORD written = 0;
    if (!WriteConsoleW(h, wide.data() + at, n, &written, nullptr)) return at != 0;
  }
  return true;
}

}  // namespace krolib::platform
