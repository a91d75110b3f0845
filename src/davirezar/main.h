// The supervisor's main sequence: the command line, the log, unload mode, the launch settings,
// then the run and shutdown of the whole process. Returns the process's exit status.
// Fixed by the installation's interface, kept as they are: `usage` with its options, `main`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "davirezar/launch.h"

namespace davirezar {

extern const char* const usage;

// The log file under the installation root.
inline constexpr std::string_view log_fn = "log/loader.log";

// The box that a start-up ending the supervisor before its window shows (not in unload mode):
// after the error's line in the log, before the exit with the status as without it.
inline constexpr std::string_view start_up_failure_title = "Chyba";
inline constexpr std::size_t start_up_failure_reason_size = 600;
// "Spuštění se nezdařilo: no datadir\n\nPodrobnosti najdete v souboru /kro7/log/loader.log."
// The reason is made valid UTF-8 and cut at a character past 600 bytes, with "…".
std::string start_up_failure_text(std::string_view reason, std::string_view log_path);

int main(int argc, char** argv);

}  // namespace davirezar
