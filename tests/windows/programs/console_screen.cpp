// Child of the loader-check test: runs a console program in a console, as cmd.exe runs one in its
// console window, and writes what that console's screen then shows.
//   console_screen OUT COMMAND_LINE
// OUT gets the screen's rows down to the cursor's, UTF-8, each without its trailing blanks and
// ended by "\n". The exit code is the program's, or 100 and up for a step of its own that failed.
// Started without a console, it starts itself again in a console of its own that has no window
// (CREATE_NO_WINDOW): Wine's console window needs the session's display, which the window tests
// share, and the console is the same to the program's calls.
#include <windows.h>

#include <string>

#include "support.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 100;
  constexpr DWORD limit_ms = 60000;
  // `command` run to its end (at most a minute): its exit code.
  const auto run = [](std::wstring command, DWORD flags, STARTUPINFOW startup) -> int {
    PROCESS_INFORMATION info{};
    const BOOL inherit = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                        &startup, &info))
      return 101;
    CloseHandle(info.hThread);
    DWORD code = 104;
    if (WaitForSingleObject(info.hProcess, limit_ms) != WAIT_OBJECT_0)
      TerminateProcess(info.hProcess, code);
    else
      GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
  };
  DWORD pids[4];
  if (GetConsoleProcessList(pids, 4) == 0) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return run(GetCommandLineW(), CREATE_NO_WINDOW, startup);
  }
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr);
  const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherited, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return 102;
  // Wide enough that no line wraps, so that a row is a line (Wine refuses a buffer lower than its
  // 150 rows).
  constexpr SHORT columns = 250, rows = 300;
  SetConsoleScreenBufferSize(out, COORD{columns, rows});

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  const int code = run(argv[2], 0, startup);

  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (!GetConsoleScreenBufferInfo(out, &screen)) return 105;
  std::wstring text;
  for (SHORT y = 0; y <= screen.dwCursorPosition.Y; ++y) {
    std::wstring row(static_cast<std::size_t>(screen.dwSize.X), L' ');
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read)) return 106;
    row.resize(read);
    row.erase(row.find_last_not_of(L' ') + 1);
    text += row + L"\n";
  }
  kro_wintest::write_file(std::filesystem::path(argv[1]), kro_wintest::narrow(text));
  return code;
}
