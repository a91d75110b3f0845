// A program definition file: an INI file in Windows-1250 with one section, General, read bounded
// and without blocking on what lies at its path. `Definition::load` keeps the settings with which
// a program is started, stopped and watched, its "../" paths rewritten under the installation
// root. It fails with NoDefinitionFileError when no regular file is there, DefinitionTooLargeError
// past max_definition_file_size, and krolib's INI errors (broken INI, a missing section or
// required key, a timeout that is not a whole number, a Window, KillTree, Restart, Required or
// OnStall of another value, a period that is not a number of seconds, a HeartbeatTimeout without
// a StatusFilePath): each a ConversionError naming its key, so that the error has its line.
// Fixed by the installation's interface, kept as they are: the section and key names, the
// settings' field names (`fn`, `commandline`, ..., `quitfile`) and the warnings' texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "krolib/configparser.h"
#include "krolib/error.h"
#include "davirezar/restart_policy.h"
#include "krolib/process.h"

namespace davirezar {

// "file {fn} does not exist": nothing, or no regular file, at a definition file's path.
class NoDefinitionFileError : public krolib::OsError {
 public:
  using OsError::OsError;
};

// A definition file holds a dozen keys; one larger than this is refused as a whole rather than
// read into memory.
inline constexpr std::size_t max_definition_file_size = 1024 * 1024;

// A definition file larger than max_definition_file_size.
class DefinitionTooLargeError : public krolib::OsError {
 public:
  using OsError::OsError;
};

// The section of a definition file, its keys (case-sensitive), and the texts of the start-up's
// warnings about one, which loader-check reports too.
inline constexpr std::string_view definition_section = "General";
namespace definition_key {
inline constexpr std::string_view name = "Name";
inline constexpr std::string_view command_line = "CommandLine";
inline constexpr std::string_view exit_command_line = "ExitCommandLine";
inline constexpr std::string_view is_forking = "IsForking";
inline constexpr std::string_view directory = "Directory";
inline constexpr std::string_view status_file_path = "StatusFilePath";
inline constexpr std::string_view start_timeout = "StartTimeout";
inline constexpr std::string_view stop_timeout = "StopTimeout";
inline constexpr std::string_view quit_file = "QuitFile";
inline constexpr std::string_view window = "Window";
inline constexpr std::string_view kill_tree = "KillTree";
inline constexpr std::string_view restart = "Restart";
inline constexpr std::string_view restart_delay = "RestartDelay";
inline constexpr std::string_view restart_delay_max = "RestartDelayMax";
inline constexpr std::string_view restart_limit = "RestartLimit";
inline constexpr std::string_view required = "Required";
inline constexpr std::string_view heartbeat_timeout = "HeartbeatTimeout";
inline constexpr std::string_view on_stall = "OnStall";
}  // namespace definition_key
inline constexpr std::string_view name_ignored_warning = "Name item ignored (it is deprecated)";
// The values of Window, letter case aside; an empty one counts as absent (normal).
inline constexpr std::string_view window_values = "normal, minimized or hidden";
// The values of Restart and OnStall, letter case aside; an empty one counts as absent.
inline constexpr std::string_view restart_values = "no, on-failure or always";
inline constexpr std::string_view on_stall_values = "report or stop";
inline constexpr std::string_view legacy_start_warning = "no quitfile specified, falling back to legacy process start";

// A program key or a path made from one as it goes into a log line or an error message, through
// krolib::printable: a NUL, which no key may hold, as the two characters "\0", a byte of no
// encoding and a control character as "\xNN", so that none reaches the log raw:
//   "a.ini" => "a.ini";  "a.ini<NUL>junk" => "a.ini\0junk";  "mix\xe8.ini" => "mix\\xe8.ini"
std::string render_key(std::string_view key);

// True when a definition file is at `fn`: a regular file, and a path without a NUL (the system
// would read it only up to the NUL, so that "a.ini<NUL>junk" would name a.ini).
bool definition_file_exists(const std::string& fn);

// The definition file at `fn` read as the supervisor reads it: "file {fn} does not exist"
// (NoDefinitionFileError) when no regular file is there, DefinitionTooLargeError past
// max_definition_file_size, the reader's errors for a file that breaks the INI dialect. Read
// without blocking on what lies at the path.
krolib::KroConfigParser read_definition(const std::string& fn);

// A value of `key` of the definition file `fn` that begins with "../" has every "../" in it
// rewritten under the installation root, with WARNING "overriding {key} of {fn} to {value}":
//   "../bin/x ../cfg/x.ini" => "/kro7/bin/x /kro7/cfg/x.ini";  "x ../cfg" stays as it is
std::optional<std::string> rewrite_parent_paths(const std::string& fn, std::string_view key,
                                                std::optional<std::string> value);

// Optional texts count only when not empty.
inline bool is_set(const std::optional<std::string>& s) { return s && !s->empty(); }

// What a stop needs of a definition file, kept in the launch record for a program whose
// definition is gone by the time a later supervisor stops it.
struct StopSettings {
  std::string fn;
  bool forking = false;
  std::string directory;
  std::optional<std::string> status_fn;
  // A name inside `directory`: the record's reader drops one that is absolute or leads out of it.
  std::optional<std::string> quitfile;
  std::int64_t stoptimeout = 0;
};

// The settings of one definition file. Optional texts that are empty count as absent where used.
struct Definition {
  // Only `fn` set: no command, no directory, timeouts of 0.
  explicit Definition(std::string fn_) : fn(std::move(fn_)) {}
  // INFO "loading program settings from {fn}", then the keys in their order, each "../" rewrite
  // logged; throws the errors of read_definition and of the required keys.
  static Definition load(std::string fn);
  // A program known only from the launch record: enough to stop it, without an exit command.
  static Definition of(const StopSettings& recorded);

  // A non-empty IsForking, whatever its text ("0" and "no" included).
  bool is_forking() const noexcept { return isforking && !isforking->empty(); }
  StopSettings stop_settings() const;
  // The quit file's path: QuitFile joined to Directory by the platform's path rules (a relative
  // name lands in Directory; an absolute QuitFile stands for itself); nullopt without a QuitFile.
  std::optional<std::string> quit_path() const;

  // Fixed at construction, like the rest; every log line about the program starts with it.
  const std::string fn;
  std::string commandline;
  std::optional<std::string> exitcommandline;
  std::optional<std::string> isforking;
  std::string directory;
  std::optional<std::string> status_fn;
  std::int64_t starttimeout = 0;
  std::int64_t stoptimeout = 0;
  std::optional<std::string> quitfile;
  // Window: how the child comes up on Windows (normal, minimized, hidden; no effect on POSIX).
  krolib::WindowMode window = krolib::WindowMode::normal;
  // KillTree: terminate and kill end the child with everything it started.
  bool killtree = false;
  // Restart, RestartDelay, RestartDelayMax, RestartLimit: what an end not asked for leads to
  // (restart_policy.h); by default the program is dropped.
  RestartSettings restart;
  // Required=0: a failed start in the start phase does not keep the others from being watched.
  bool required = true;
  // HeartbeatTimeout: the status file is rewritten at least this often while the program works;
  // zero (the default) judges nothing. Only with a StatusFilePath.
  std::chrono::steady_clock::duration heartbeat_timeout{};
  // OnStall=stop: a stalled program gets the graded stop, after which Restart applies.
  bool stop_on_stall = false;
};

}  // namespace davirezar
