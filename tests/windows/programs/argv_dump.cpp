// Child of the process tests. Writes the arguments it received, as the C run-time split its
// command line, to "args.txt" in its working directory (UTF-8, each argument followed by a NUL).
//   argv_dump --sleep     ignores everything and never ends by itself
//   argv_dump --exit N    ends at once with exit code N
//   argv_dump --helper    starts a helper (argv_dump --sleep), writes its pid to "helper.pid" and
//                         sleeps as --sleep does: a program that leaves a child behind
//   argv_dump --report F  writes to F what it got of a console: "console=1 window=0 show=0"
//                         (it has a console, GetConsoleWindow gave none, wShowWindow was SW_HIDE;
//                         show=-1 without STARTF_USESHOWWINDOW), then ends
//   argv_dump --report F --until NAME
//                         the same report, then runs until a file NAME appears in its working
//                         directory (at most a minute), deletes it and ends: a managed program
//                         whose quit file is NAME, or an exit command that the test lets go
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "support.h"

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"--sleep") == 0) {
    for (;;) Sleep(INFINITE);
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"--exit") == 0) return _wtoi(argv[2]);
  if (argc >= 2 && std::wcscmp(argv[1], L"--helper") == 0) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    kro_wintest::write_file("helper.pid_", std::to_string(info.dwProcessId));
    MoveFileExW(L"helper.pid_", L"helper.pid", MOVEFILE_REPLACE_EXISTING);
    for (;;) Sleep(INFINITE);
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"--report") == 0) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    DWORD pids[4];
    const bool console = GetConsoleProcessList(pids, 4) > 0;
    const int show = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 ? startup.wShowWindow : -1;
    const std::string report = "console=" + std::to_string(console ? 1 : 0) +
                               " window=" + std::to_string(GetConsoleWindow() != nullptr ? 1 : 0) +
                               " show=" + std::to_string(show);
    const std::wstring file(argv[2]);
    kro_wintest::write_file(kro_wintest::narrow(file) + "_", report);
    if (!MoveFileExW((file + L"_").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) return 2;
    if (argc < 5 || std::wcscmp(argv[3], L"--until") != 0) return 0;
    constexpr DWORD poll_ms = 50, limit_ms = 60000;
    for (DWORD waited = 0; waited < limit_ms; waited += poll_ms) {
      if (GetFileAttributesW(argv[4]) != INVALID_FILE_ATTRIBUTES) return DeleteFileW(argv[4]) ? 0 : 2;
      Sleep(poll_ms);
    }
    return 4;
  }

  std::string out;
  for (int i = 1; i < argc; ++i) {
    out += kro_wintest::narrow(argv[i]);
    out.push_back('\0');
  }
  // Written under a temporary name and renamed, so the test never reads half a file.
  kro_wintest::write_file("args.txt_", out);
  return MoveFileExW(L"args.txt_", L"args.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 2;
}
