// The second half of main: from the launch settings to the end of the process (program set,
// stale signal files, quit-file watcher, window, worker, control endpoint, event loop, shutdown,
// exit message). Returns the exit status.
#pragma once

#include "davirezar/loader.h"

namespace davirezar {

// Signal files in the working directory.
inline constexpr const char* start_signal_fn = "start";
inline constexpr const char* stop_signal_fn = "stop";
inline constexpr const char* exit_message_fn = "exit_message";

// Deletes each regular file of `fns` in the working directory, logging
// "stale {name} file found, removed"; a directory of that name is left alone.
void remove_stale_signal_files(const std::vector<std::string>& fns);

int run(const LaunchSettings& settings, int argc, char** argv);

}  // namespace davirezar
