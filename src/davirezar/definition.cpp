#include "davirezar/definition.h"

#include <filesystem>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "krolib/codec.h"
#include "krolib/files.h"
#include "krolib/fs.h"
#include "krolib/logging.h"
#include "krolib/root.h"

namespace davirezar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view general = definition_section;
constexpr std::string_view parent_prefix = "../";

// One of a few words, in any letter case; `fallback` when absent. A bad value is a ConversionError
// naming the key and the words: "window mode (normal, minimized or hidden)".
template <class T>
T read_choice(const krolib::KroConfigParser& cp, std::string_view key, T fallback,
              std::initializer_list<std::pair<std::string_view, T>> choices, std::string_view what,
              std::string_view words) {
  const auto value = cp.get(general, key, std::nullopt);
  if (!is_set(value)) return fallback;
  const std::string v = krolib::to_lower(*value);
  for (const auto& [word, result] : choices)
    if (v == word) return result;
  throw krolib::ConversionError(*value, fmt::format("{} ({})", what, words), std::string(key), std::string(general));
}

krolib::WindowMode read_window(const krolib::KroConfigParser& cp) {
  using krolib::WindowMode;
  return read_choice(cp, definition_key::window, WindowMode::normal,
                     {{"normal", WindowMode::normal}, {"minimized", WindowMode::minimized}, {"hidden", WindowMode::hidden}},
                     "window mode", window_values);
}

// A flag written as the installation writes its booleans, 1 or 0; `fallback` when absent.
bool read_flag(const krolib::KroConfigParser& cp, std::string_view key, bool fallback) {
  const auto value = cp.get(general, key, std::nullopt);
  if (!is_set(value)) return fallback;
  if (*value == "1") return true;
  if (*value == "0") return false;
  throw krolib::ConversionError(*value, "flag (0 or 1)", std::string(key), std::string(general));
}

// A period in seconds, whole or with a decimal point ("1", "0.5"), finite and not negative
// (above zero when `positive`); `fallback` when absent.
std::chrono::steady_clock::duration read_seconds(const krolib::KroConfigParser& cp, std::string_view key,
                                                 std::chrono::steady_clock::duration fallback, bool positive) {
  const auto value = cp.get(general, key, std::nullopt);
  if (!is_set(value)) return fallback;
  const auto wanted = positive ? "number of seconds above 0" : "number of seconds (0 or more)";
  double seconds = 0;
  try {
    seconds = cp.getfloat(general, key);
  } catch (const krolib::ConversionError&) {
    throw krolib::ConversionError(*value, wanted, std::string(key), std::string(general));
  }
  // A day is far beyond any period the supervisor waits, and keeps the arithmetic in range.
  constexpr double max_seconds = 86400;
  if (!(seconds >= 0) || (positive && seconds == 0) || seconds > max_seconds)
    throw krolib::ConversionError(*value, wanted, std::string(key), std::string(general));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

RestartSettings read_restart(const krolib::KroConfigParser& cp) {
  namespace key = definition_key;
  RestartSettings r;
  r.mode = read_choice(cp, key::restart, r.mode,
                       {{"no", RestartMode::no}, {"on-failure", RestartMode::on_failure}, {"always", RestartMode::always}},
                       "restart policy", restart_values);
  r.delay = read_seconds(cp, key::restart_delay, r.delay, true);
  r.delay_max = read_seconds(cp, key::restart_delay_max, r.delay_max, true);
  if (r.delay_max < r.delay)
    throw krolib::ConversionError(*cp.get(general, key::restart_delay_max, std::nullopt),
                                  "number of seconds not below RestartDelay", std::string(key::restart_delay_max),
                                  std::string(general));
  if (const auto limit = cp.get(general, key::restart_limit, std::nullopt); is_set(limit)) {
    const auto n = cp.getint(general, key::restart_limit);
    constexpr std::int64_t max_limit = 1000000;
    if (n < 1 || n > max_limit)
      throw krolib::ConversionError(*limit, "whole number from 1 to 1000000", std::string(key::restart_limit),
                                    std::string(general));
    r.limit = static_cast<int>(n);
  }
  return r;
}

// OnStall=report (the default) or stop.
bool read_stop_on_stall(const krolib::KroConfigParser& cp) {
  return read_choice(cp, definition_key::on_stall, false, {{"report", false}, {"stop", true}}, "stall action",
                     on_stall_values);
}

}  // namespace

std::string render_key(std::string_view key) { return krolib::printable(key); }

bool definition_file_exists(const std::string& fn) {
  std::error_code ec;
  return fn.find('\0') == std::string::npos && fs::is_regular_file(krolib::path_from_utf8(fn), ec);
}

krolib::KroConfigParser read_definition(const std::string& fn) {
  if (!definition_file_exists(fn))
    throw NoDefinitionFileError(fmt::format("file {} does not exist", render_key(fn)));
  // The test above keeps most FIFOs from being opened; the read itself would pass one replaced in
  // there meanwhile as "nothing there".
  const auto head = krolib::read_regular_file(fn, max_definition_file_size);
  if (!head) throw NoDefinitionFileError(fmt::format("file {} does not exist", render_key(fn)));
  if (!head->complete)
    throw DefinitionTooLargeError(
        fmt::format("file {} is larger than {} bytes", render_key(fn), max_definition_file_size));
  return krolib::KroConfigParser::from_bytes(head->bytes, std::string(krolib::KroConfigParser::default_encoding),
                                             fn);
}

std::optional<std::string> rewrite_parent_paths(const std::string& fn, std::string_view key,
                                                std::optional<std::string> value) {
  if (!value || !value->starts_with(parent_prefix)) return value;
  const std::string target = krolib::installation_root() + "/";
  std::string out;
  std::string_view rest = *value;
  for (auto pos = rest.find(parent_prefix); pos != std::string_view::npos;
       pos = rest.find(parent_prefix)) {
    out.append(rest.substr(0, pos));
    out.append(target);
    rest.remove_prefix(pos + parent_prefix.size());
  }
  out.append(rest);
  krolib::log::warning(fmt::format("overriding {} of {} to {}", key, fn, out));
  return out;
}

Definition Definition::load(std::string fn_) {
  namespace key = definition_key;
  Definition d{std::move(fn_)};
  const std::string& fn = d.fn;
  krolib::log::info(fmt::format("loading program settings from {}", render_key(fn)));
  const krolib::KroConfigParser cp = read_definition(fn);
  if (is_set(cp.get(general, key::name, std::nullopt))) krolib::log::warning(name_ignored_warning);
  d.commandline = *rewrite_parent_paths(fn, key::command_line, cp.get(general, key::command_line));
  d.exitcommandline = cp.get(general, key::exit_command_line, std::nullopt);
  d.isforking = cp.get(general, key::is_forking, std::nullopt);
  d.directory = *rewrite_parent_paths(fn, key::directory, cp.get(general, key::directory));
  d.status_fn =
      rewrite_parent_paths(fn, key::status_file_path, cp.get(general, key::status_file_path, std::nullopt));
  d.starttimeout = cp.getint(general, key::start_timeout);
  d.stoptimeout = cp.getint(general, key::stop_timeout);
  d.quitfile = rewrite_parent_paths(fn, key::quit_file, cp.get(general, key::quit_file, std::nullopt));
  d.window = read_window(cp);
  d.killtree = read_flag(cp, key::kill_tree, false);
  d.restart = read_restart(cp);
  d.required = read_flag(cp, key::required, true);
  d.heartbeat_timeout = read_seconds(cp, key::heartbeat_timeout, {}, false);
  // The heartbeat is the status file's rewrite: without one it could only ever find a stall.
  if (d.heartbeat_timeout > std::chrono::steady_clock::duration::zero() && !is_set(d.status_fn))
    throw krolib::ConversionError(*cp.get(general, key::heartbeat_timeout, std::nullopt),
                                  "HeartbeatTimeout for a program without StatusFilePath (only 0 or nothing)",
                                  std::string(key::heartbeat_timeout), std::string(general));
  d.stop_on_stall = read_stop_on_stall(cp);
  return d;
}

Definition Definition::of(const StopSettings& recorded) {
  Definition d{recorded.fn};
  if (recorded.forking) d.isforking.emplace(1, '1');
  d.directory = recorded.directory;
  d.status_fn = recorded.status_fn;
  d.stoptimeout = recorded.stoptimeout;
  d.quitfile = recorded.quitfile;
  return d;
}

StopSettings Definition::stop_settings() const {
  return StopSettings{fn, is_forking(), directory, status_fn, quitfile, stoptimeout};
}

std::optional<std::string> Definition::quit_path() const {
  if (!is_set(quitfile)) return std::nullopt;
  return krolib::path_to_utf8(krolib::path_from_utf8(directory) / krolib::path_from_utf8(*quitfile));
}

}  // namespace davirezar
