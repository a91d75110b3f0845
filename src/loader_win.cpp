// The entry of loader.exe and loader-check.exe: the C run-time splits the UTF-16 command line
// (wmain), and the main that the build names (KRO_MAIN) gets the arguments in UTF-8 as on every
// other system, so paths keep their Czech letters whatever the code page. The build's number is
// taken first.
#include <string>
#include <vector>

#include "davirezar/check.h"
#include "davirezar/main.h"
#include "davirezar/version.h"
#include "kro_build_number.h"
#include "krolib/utf16.h"

int wmain(int argc, wchar_t** wargv) {
  davirezar::set_build_number(KRO_BUILD_NUMBER);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(krolib::narrow(wargv[i]));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return KRO_MAIN(argc, argv.data());
}
