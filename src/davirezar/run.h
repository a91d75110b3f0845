// The second half of main: from the launch settings to the end of the process (program set,
// stale signal files, quit-file watcher, window, worker, control endpoint, event loop, shutdown,
// exit message). Returns the exit status.
#pragma once

#include "davirezar/main.h"

namespace davirezar {

int run(const LaunchSettings& settings, int argc, char** argv);

}  // namespace davirezar
