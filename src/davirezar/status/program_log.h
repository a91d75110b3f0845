// The last records the supervisor logged about each program, kept in memory for the status page:
// the records at INFO and above that begin with a definition file's path in the data directory
// and ": " (as every record about one program does), the last `program_log_size` per program,
// for at most `program_log_programs` definition paths. Kept without that path, which the page's
// row already names, and without the command lines that "started ... with pid" and "running
// exit commandline" carry, nor a trace's lines. Nothing here throws but std::bad_alloc.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "krolib/logging.h"

namespace davirezar {

inline constexpr std::size_t program_log_size = 20;
// Start files may name programs that do not exist, each logged under its own path: the rings
// stop at this many (20 records of at most `program_log_text_size` bytes each).
inline constexpr std::size_t program_log_programs = 1000;
inline constexpr std::size_t program_log_text_size = 300;

class ProgramLog {
 public:
  struct Entry {
    std::chrono::system_clock::time_point t;
    krolib::Level level = krolib::Level::info;
    std::string text;
  };

  // `datadir` as the launch settings hold it; the programs' paths are `datadir` + "/" + key.
  explicit ProgramLog(const std::string& datadir);

  // One record of the log, from any thread. Records below INFO, and those not about a program,
  // are passed over.
  void add(krolib::Level level, std::chrono::system_clock::time_point t, std::string_view msg);
  // The program's records, oldest first; `fn` is its definition's path (Program::fn).
  std::vector<Entry> recent(const std::string& fn) const;

 private:
  const std::string _prefix;
  mutable std::mutex _mutex;
  std::unordered_map<std::string, std::deque<Entry>> _rings;
};

// "started /kro7/bin/mixer -c 3 with pid 412" => "started with pid 412";
// "running exit commandline cleanup.bat" => "running exit commandline"; others unchanged.
std::string without_command_line(std::string_view text);

// Feeds `log` from the process-wide logger from now on; attach it before other threads log.
void attach_program_log(std::shared_ptr<ProgramLog> log);

}  // namespace davirezar
