// Splits a command line into arguments by POSIX shell rules, without comments and without any
// expansion. Throws ShellSplitError for an unclosed quote or a backslash at the very end.
//   mixer.exe  -a            => [mixer.exe] [-a]
//   'C:\kro7\mixer.exe'      => [C:\kro7\mixer.exe]
//   C:\kro7\mixer.exe        => [C:kro7mixer.exe]
//   a"b c"d                  => [ab cd]
//   x # y                    => [x] [#] [y]
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "krolib/error.h"

namespace krolib {

class ShellSplitError : public ValueError {
 public:
  using ValueError::ValueError;
};

std::vector<std::string> shlex_split(std::string_view s);

// The inverse for display and for Windows process creation: one command line that the Microsoft
// C run-time splits back into exactly `argv`.
std::string quote_windows_argv(const std::vector<std::string>& argv);

}  // namespace krolib
