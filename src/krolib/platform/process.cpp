#include "krolib/process.h"

#include <fmt/format.h>

#include "platform/spawn_refusal.h"

namespace krolib {

namespace platform {

std::optional<std::string> nul_refusal(const std::vector<std::string>& argv, const std::string* directory) {
  for (std::size_t i = 0; i < argv.size(); ++i)
    if (argv[i].find('\0') != std::string::npos)
      return fmt::format("argument {} holds a NUL byte, where the system would see it end", i + 1);
  if (directory != nullptr && directory->find('\0') != std::string::npos)
    return "the directory holds a NUL byte, where the system would see it end";
  return std::nullopt;
}

}  // namespace platform

std::optional<std::string> command_line_refusal(const std::vector<std::string>& argv) {
  if (auto refusal = platform::nul_refusal(argv)) return refusal;
  return platform::size_refusal(argv);
}

int run_to_end(const std::vector<std::string>& argv, const std::string& directory, const SpawnOptions& options) {
  return Process::spawn(argv, directory, options)->wait();
}

}  // namespace krolib
