// A managed program's status file: an INI file in Windows-1250 that the program keeps, with
// [General] Status 2 while it runs and 4 once it has stopped; any other value means neither. The
// supervisor only reads it, afresh at every poll, bounded and without blocking on what lies at
// the path. A read never throws because of the file's contents: what cannot be read is no status.
// Fixed by the installation's interface, kept as they are: the section, the key `Status` and the
// values 2 and 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace davirezar {

inline constexpr std::string_view status_section = "General";
inline constexpr std::string_view status_key = "Status";
// The values a program writes: it runs, or it has stopped.
inline constexpr std::int64_t status_running = 2;
inline constexpr std::int64_t status_stopped = 4;

// A status file holds one key: one larger than this is not a status file, and reading it whole
// at every poll (10 a second, and at every repaint) would cost what it cannot be worth.
inline constexpr std::size_t max_status_file_size = 1024 * 1024;

// [General] Status of the file at `fn`, or nullopt when there is none to read (no file, broken or
// half-written INI, no key, not a whole number, no regular file but a FIFO, device, directory or
// socket, a file larger than max_status_file_size). Never blocks on what lies at the path and
// never throws because of the file's contents.
std::optional<std::int64_t> get_status(const std::string& fn);

// get_status, telling besides whether the file was taken as no status for its size.
struct StatusRead {
  std::optional<std::int64_t> status;
  bool too_large = false;
};
StatusRead read_status(const std::string& fn);

}  // namespace davirezar
