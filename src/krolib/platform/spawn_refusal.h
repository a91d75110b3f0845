// What the two spawns and command_line_refusal share: the refusals that hold on every system, and
// the one each platform adds for its own limits.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace krolib::platform {

// A NUL byte in an argument or in the working directory: every system takes them as C strings and
// would see them end there, so the child would get a shorter argument, another program or
// another folder than the definition names. Nothing when there is none.
std::optional<std::string> nul_refusal(const std::vector<std::string>& argv, const std::string* directory = nullptr);

// The platform's own limits on the size of a command line (command_line_refusal in process.h).
std::optional<std::string> size_refusal(const std::vector<std::string>& argv);

}  // namespace krolib::platform
