// Child of the process tests. Writes the arguments it received, as the C run-time split its
// command line, to "args.txt" in its working directory (UTF-8, each argument followed by a NUL).
//   argv_dump --sleep     ignores everything and never ends by itself
//   argv_dump --exit N    ends at once with exit code N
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

  std::string out;
  for (int i = 1; i < argc; ++i) {
    out += kro_wintest::narrow(argv[i]);
    out.push_back('\0');
  }
  // Written under a temporary name and renamed, so the test never reads half a file.
  kro_wintest::write_file("args.txt_", out);
  return MoveFileExW(L"args.txt_", L"args.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 2;
}
