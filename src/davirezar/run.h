// The second half of main: from the launch settings to the end of the process (program set,
// stale signal files, quit-file watcher, window, worker, control endpoint, event loop, shutdown,
// exit message). Returns the exit status: 0, 1 when another instance runs, exit_worker_error.
// `window_shown` is set once the window exists: an error that escapes before it is one the
// operator has not been shown.
#pragma once

#include "davirezar/launch.h"

namespace davirezar {

// The exit status after an error ended the worker (its stop phase still ran).
inline constexpr int exit_worker_error = 3;

int run(const LaunchSettings& settings, int argc, char** argv, bool& window_shown);

}  // namespace davirezar
