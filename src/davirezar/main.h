// The supervisor's main sequence: the command line, the log, unload mode, the launch settings,
// then the run and shutdown of the whole process. Returns the process's exit status.
// Fixed by the installation's interface, kept as they are: `usage` with its options, `main`.
#pragma once

#include "davirezar/launch.h"

namespace davirezar {

extern const char* const usage;

int main(int argc, char** argv);

}  // namespace davirezar
