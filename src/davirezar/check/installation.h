// loader-check's look at what the start-up meets before the programs, in its order, with its own
// rules (launch.h): the log folder and file, the data directory, the KRO8 marker and the splash
// image, read as far as its header (check/image_size).
#pragma once

#include <optional>
#include <string>

#include "davirezar/check/findings.h"
#include "davirezar/launch.h"

namespace davirezar::check {

// The log file in `dir`, appended to, the folder made if missing: the supervisor ends at
// start-up when it cannot.
void check_log_folder(Findings& out, const std::string& dir);
// The data directory as the supervisor takes it (given, or autodetected), to go on with the
// programs; nothing when there is no folder to go on with. Sets the result's datadir.
std::optional<std::string> check_datadir(Findings& out, const Args& args);
// True when the installation runs as KRO8; a marker that is no regular file is a warning.
bool check_generation(Findings& out);
void check_splash(Findings& out, bool is_kro8);

}  // namespace davirezar::check
