// loader-check's look at one definition file: read as the supervisor reads it (Program and its
// errors, each a finding at its line, the INI errors by their type), then what the program's start
// and stop would meet: its commands split and found, its Directory, status file and quit file's
// folder, and the warnings of the start-up (Name, no QuitFile, IsForking, timeouts).
#pragma once

#include <string>

#include "davirezar/check/findings.h"
#include "davirezar/check/port.h"

namespace davirezar::check {

// `port` tells whether a loader runs, for a status file that reads 2.
void check_definition(Findings& out, PortHolder& port, const std::string& fn);

}  // namespace davirezar::check
