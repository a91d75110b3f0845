#include "davirezar/definition.h"

#include <filesystem>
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

// Window=normal|minimized|hidden; a bad value is a ConversionError, which names the key.
krolib::WindowMode read_window(const krolib::KroConfigParser& cp) {
  const auto value = cp.get(general, definition_key::window, std::nullopt);
  if (!is_set(value)) return krolib::WindowMode::normal;
  const std::string v = krolib::to_lower(*value);
  if (v == "normal") return krolib::WindowMode::normal;
  if (v == "minimized") return krolib::WindowMode::minimized;
  if (v == "hidden") return krolib::WindowMode::hidden;
  throw krolib::ConversionError(*value, fmt::format("window mode ({})", window_values),
                                std::string(definition_key::window), std::string(general));
}

// KillTree=1 or 0, as the installation writes its booleans.
bool read_killtree(const krolib::KroConfigParser& cp) {
  const auto value = cp.get(general, definition_key::kill_tree, std::nullopt);
  if (!is_set(value)) return false;
  if (*value == "1") return true;
  if (*value == "0") return false;
  throw krolib::ConversionError(*value, "flag (0 or 1)", std::string(definition_key::kill_tree),
                                std::string(general));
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
  d.killtree = read_killtree(cp);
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
