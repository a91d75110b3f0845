// A program of the graphical subsystem, standing in for loader.exe (which needs Qt): reports
// whether it has a standard error stream, then sets up the log as the supervisor does (DEBUG, a
// log file, console output wanted) and writes two records.
//   gui_logger.exe LOGFILE REPORTFILE
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "krolib/logging.h"
#include "support.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (__argc != 3) return 2;
  const std::string log_fn = kro_wintest::narrow(__wargv[1]);
  const std::filesystem::path report(__wargv[2]);

  const bool has_stderr = krolib::get_stderr();
  krolib::logging_setup("DEBUG", log_fn, true);
  krolib::log::info("gui program started");
  // Nothing may fail or block for want of a console.
  std::fputs("to a standard error stream that is not there\n", stderr);
  krolib::log::warning("still logging after writing to stderr");

  kro_wintest::write_file(report, has_stderr ? "stderr=1" : "stderr=0");
  return 0;
}
