// The supervisor's main sequence: the command line, the log, unload mode, the launch settings,
// then the run and shutdown of the whole process. Returns the process's exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace davirezar {

// What the start-up hands to the run sequence.
struct LaunchSettings {
  std::string datadir;
  std::string loadlist_fn;
  bool splash_mode = false;
  bool is_kro8 = false;
  std::optional<std::string> bitmap_fn;
  std::vector<std::string> start_list;
};

extern const char* const usage;

// Program keys of the load list `datadir` + "/" + `loadlist_fn`: trimmed, lower-cased, comments
// and empty lines skipped. Throws krolib::OsError when the file cannot be read.
std::vector<std::string> read_load_list(const std::string& datadir, const std::string& loadlist_fn);

// The splash image in the working directory (then the installation's own): for KRO7
// splash.bmp, .png or .jpg, warning "no bitmap found!" when there is none; for KRO8
// splash_kro8.jpg, silently absent when missing.
std::optional<std::string> find_splash_image(bool is_kro8);

int main(int argc, char** argv);

}  // namespace davirezar
