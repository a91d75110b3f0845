// The supervisor's signal files, all in its working directory: `start` and `stop` (first line: a
// program key) that the worker serves, `quit` that the quit-file watcher waits for (made as `q_`
// and renamed by krolib's create_quit_file, as every quit file the supervisor makes), and
// `exit_message`, UTF-8 text shown when the run ends. A file that cannot be read, removed or made throws krolib::OsError naming
// it; an exit message that is not UTF-8 throws krolib::DecodeError.
// Fixed by the installation's interface, kept as they are: the file names "start", "stop",
// "quit", "q_", "exit_message".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krolib/quitfile.h"

namespace davirezar {

inline constexpr const char* start_signal_fn = "start";
inline constexpr const char* stop_signal_fn = "stop";
inline constexpr const char* quit_fn = "quit";
// The quit handshake's temporary name and its maker are krolib's, beside the watcher.
using krolib::create_quit_file;
using krolib::quit_tmp_fn;
inline constexpr const char* exit_message_fn = "exit_message";

// The supervisor's watcher of its `quit` file: it looks once a second, and at once when the file
// is made, so that a quit request is acted on within moments.
class QuitSignalFile : public krolib::QuitFile {
 public:
  explicit QuitSignalFile(std::string fn) : QuitFile(std::move(fn)) { change_notification = true; }
};

// Only a regular file counts: a directory of a signal file's name signals nothing.
bool signal_file_exists(const std::string& fn);

// What of a signal file is read: a key is a file name, far shorter; a longer first line is cut
// there, and names no file.
constexpr std::size_t max_signal_key_read = 64 * 1024;

// The program key a signal file names: its first line, trimmed at both ends, taken as written,
// in UTF-8 (krolib::utf8_from_narrow; a line of neither encoding stays as it is).
std::string read_signal_key(const std::string& fn);
void remove_signal_file(const std::string& fn);

// True when `key` names no file of the data directory by its name alone: an absolute path, a
// drive, a path separator of either kind, "." or "..", a ":" (a drive, or an NTFS stream). A
// `start` file in the working directory, which every user may write on Windows, could otherwise
// name any INI file on the disk as a definition and have its CommandLine run in the supervisor's
// session. The empty key stays in (it names no file at all):
//   "a.ini", "", "a b.ini" => false;  "../x.ini", "sub/a.ini", "a\b.ini", "/etc/x.ini", "C:x.ini", ".." => true
bool key_leads_out_of_datadir(std::string_view key);

// Deletes each regular file of `fns`, logging "stale {name} file found, removed"; a directory of
// that name is left alone.
void remove_stale_signal_files(const std::vector<std::string>& fns);

// The exit box shows at most this much of a message: many screenfuls, and a box that still opens
// at once (Qt lays out a label of megabytes for half a minute and more).
inline constexpr std::size_t max_exit_message_size = 64 * 1024;

struct ExitMessage {
  std::string text;            // UTF-8; when cut, "…" follows the part shown
  std::size_t shown = 0;       // bytes of the file that `text` holds
  std::uint64_t size = 0;      // the file's size
  bool cut = false;
};

// The exit message: its first max_exit_message_size bytes at most, cut back to a character
// boundary. Read without blocking and bounded, so that a FIFO or a link to /dev/zero put there
// can neither hang nor flood the supervisor (it is no regular file: OsError, as for a missing
// one). Invalid UTF-8 in the part read throws DecodeError and leaves the file for the next start
// to remove.
ExitMessage read_exit_message();
void remove_exit_message();

}  // namespace davirezar
