// The rules by which the start-up turns the command line and the installation into the launch
// settings, kept here so that the supervisor and loader-check apply the same ones: the command
// line against a usage text, the data directory (given, or autodetected), the load list, the
// installation generation and the splash image. The load list is read bounded and without
// blocking; a missing, unusable or oversized one throws LoadListError. Nothing here logs but
// find_splash_image's warning.
// Fixed by the installation's interface, kept as they are: the fields of `LaunchSettings`
// (`datadir`, `loadlist_fn`, `splash_mode`, `is_kro8`, `bitmap_fn`, `start_list`), the default
// "load.list" and the splash images' names.
#pragma once

#include <docopt/docopt.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "krolib/error.h"

namespace davirezar {

// What the start-up hands to the run sequence.
struct LaunchSettings {
  std::string datadir;
  std::string loadlist_fn;
  bool splash_mode = false;
  bool is_kro8 = false;
  std::optional<std::string> bitmap_fn;
  std::vector<std::string> start_list;
  // The control endpoint's port (web::control_port), parsed once, before anything is written.
  std::uint16_t control_port = 0;
};

// A port number as the control port is given (a test build's KRO_CONTROL_PORT, loader-check's
// --port): 1 to 65535 in decimal digits alone (krolib::parse_uint).
//   "7783" => 7783;  "0", "65536", "+7783", " 7783", "" => nullopt
std::optional<std::uint16_t> parse_port(std::string_view text);

using Args = std::map<std::string, docopt::value>;

// `argv[1..]` against `usage` (docopt, with help and the version "12.3"); throws docopt's
// DocoptExitHelp, DocoptExitVersion and DocoptArgumentError. An empty argument is an empty value
// (`-d ""` is `--datadir=`), not the end of the command line.
Args parse_command_line(const char* usage, int argc, char** argv);
// parse_command_line, answering a request for help (the usage on standard output) or for the
// version ("12.3") with 0, and a command line that does not fit (docopt's error and the usage on
// standard error) with 2: the exit status to end with then.
std::variant<Args, int> parse_command_line_or_exit(const char* usage, int argc, char** argv);

std::optional<std::string> text_arg(const Args& args, const std::string& key);
bool flag_arg(const Args& args, const std::string& key);

// The value of --datadir, absent when not given or empty (which both mean: autodetect).
std::optional<std::string> given_datadir(const Args& args);
// "data" in the working directory, then the installation's own.
std::vector<std::string> datadir_candidates();
std::optional<std::string> detect_datadir();

// The value of -l; an empty one names no file and the default "load.list" applies.
std::string loadlist_fn_of(const Args& args);
// Always inside the data directory, also when `loadlist_fn` looks absolute: "d" + "/" + "x".
std::string load_list_path(const std::string& datadir, const std::string& loadlist_fn);

// The program keys of a non-empty --start, split at every ",", each piece as written:
//   "A.ini,b.ini" => {"A.ini", "b.ini"};  "a.ini," => {"a.ini", ""};  "" => absent
std::optional<std::vector<std::string>> manual_start_list(const Args& args);

// The KRO8 marker "../set/structure.hjson", then the installation's own; only a regular file counts.
std::vector<std::string> kro8_marker_candidates();
bool detect_kro8();

// The splash images in the order looked for: KRO8 "splash_kro8.jpg" in the working directory
// alone; KRO7 splash.bmp, .png and .jpg there, then in the installation's loader folder.
std::vector<std::string> splash_candidates(bool is_kro8);
// The first of them that is a regular file; for KRO7 WARNING "no bitmap found!" when none is.
std::optional<std::string> find_splash_image(bool is_kro8);

// A load list larger than this is refused: at some 20 bytes a line it would name 50000 programs.
inline constexpr std::size_t max_load_list_size = 1024 * 1024;

// The load list is missing, no regular file (a directory, a FIFO, a device), cannot be read, or
// is larger than max_load_list_size.
class LoadListError : public krolib::OsError {
 public:
  using OsError::OsError;
};

// The whole load list at `path`, read without blocking on what lies there.
std::string read_load_list_bytes(const std::string& path);

// One program key and the line it came from (counted from 1).
struct LoadListEntry {
  std::size_t line = 0;
  std::string key;
  bool is_text = true;  // false: the line is neither UTF-8 nor text of the narrow code page
};
// Lines end at LF (a CR before it is white space). Each line trimmed; empty lines and lines that
// begin with "#" or ";" skipped; every other line taken whole, in UTF-8 (krolib::utf8_from_narrow)
// and lower-cased:
//   "  Foo.INI \r\n; x\n\nb.ini ; old\n" => {1, "foo.ini"}, {4, "b.ini ; old"}
std::vector<LoadListEntry> parse_load_list(std::string_view bytes);

// INFO "reading load list", then the keys of the load list `datadir` + "/" + `loadlist_fn`.
std::vector<std::string> read_load_list(const std::string& datadir, const std::string& loadlist_fn);

}  // namespace davirezar
