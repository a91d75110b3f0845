// loader-check's look at the programs the supervisor would start: the keys of --start or of the
// load list (read as the start-up reads it: a key twice, a NUL, a remark after the name, a byte
// of no encoding), each definition the list names (check/definition), and one that is not there
// as an error on the list's line, not counted among the definitions.
#pragma once

#include <string>

#include "davirezar/check/findings.h"
#include "davirezar/check/port.h"
#include "davirezar/launch.h"

namespace davirezar::check {

void check_programs(Findings& out, PortHolder& port, const Args& args, const std::string& datadir);

}  // namespace davirezar::check
