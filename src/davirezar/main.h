// The supervisor's main sequence: the command line, the log, unload mode, the launch settings,
// then the run and shutdown of the whole process. Returns the process's exit status.
#pragma once

#include "davirezar/launch.h"

namespace davirezar {

extern const char* const usage;

int main(int argc, char** argv);

}  // namespace davirezar
