// loader-check: an installation checked before the supervisor meets it, with the start-up's own
// rules (launch.h, read_definition and Program, the path rewrite, the command-line splitter, the
// process creator's program search) and without starting, writing or deleting anything. Each fault
// is a finding, `file:line: error|warning: message`; an error is what ends the supervisor at
// start-up or keeps a program from starting or stopping, a warning what it runs on with. Never
// blocks on what lies at a path (FIFOs, devices) and reads files within the supervisor's bounds;
// the check as a whole ends within its time limit, whatever a file, the file system or a peer on
// the port does, and what it had not reached by then is an error.
#pragma once

#include <string>

#include "davirezar/check/findings.h"
#include "davirezar/launch.h"

namespace davirezar {

// The usage text of loader-check: -d, -l and --start as the supervisor takes them.
extern const std::string check_usage;

// Checks the installation that the supervisor would start with `args` (parsed against
// check_usage) from the current working directory.
CheckResult check_installation(const Args& args, const CheckSettings& settings = {});

// "data/a.ini:3: error: no option 'Directory' in section: 'General'"; a finding without a line
// leaves it out, one without a file begins with "loader-check".
std::string render_finding(const Finding& f);
// The findings one a line, then "loader-check: 1 error, 0 warnings (4 definitions in data)".
std::string render_text(const CheckResult& result);
// {"datadir": "data", "definitions": 4, "errors": 1, "warnings": 0, "findings": [{"file": ...,
// "line": 3 or null, "severity": "error", "message": ...}]}
std::string render_json(const CheckResult& result);

// The entry of loader-check: the findings on standard output (--json: as JSON), exit status 0
// without errors, 1 with errors, 2 for a command line that does not fit the usage.
int check_main(int argc, char** argv);

}  // namespace davirezar
