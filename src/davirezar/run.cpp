#include "davirezar/run.h"

#include <filesystem>

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/logging.h"

namespace davirezar {

void remove_stale_signal_files(const std::vector<std::string>& fns) {
  for (const auto& fn : fns) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fn, ec)) continue;
    if (!std::filesystem::remove(fn, ec) || ec)
      throw krolib::OsError("cannot remove stale " + fn, ec.value());
    krolib::log::info(fmt::format("stale {} file found, removed", fn));
  }
}

int run(const LaunchSettings& /*settings*/, int /*argc*/, char** /*argv*/) { return 0; }

}  // namespace davirezar
