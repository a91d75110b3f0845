// The supervisor's entry on Windows: the C run-time splits the UTF-16 command line (wmain), and
// main gets the arguments in UTF-8 as on every other system, so paths keep their Czech letters
// whatever the code page.
#include <windows.h>

#include <string>
#include <vector>

#include "davirezar/main.h"

namespace {

std::string narrow_utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();  // the terminator that -1 counted
  return s;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(narrow_utf8(wargv[i]));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return davirezar::main(argc, argv.data());
}
