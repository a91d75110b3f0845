#include "davirezar/launch.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "davirezar/version.h"
#include "krolib/codec.h"
#include "krolib/files.h"
#include "krolib/fs.h"
#include "krolib/logging.h"
#include "krolib/root.h"
#include "krolib/utils.h"

namespace davirezar {

namespace {

constexpr const char* default_loadlist_fn = "load.list";

// docopt takes an empty argument for the end of the command line, so `-d ""` would be the usage
// error "-d requires an argument" where `--datadir=` is fine. No argument can hold a NUL (each
// ends at one), so a lone NUL stands in for every empty argument while docopt parses, and the
// values come back empty.
constexpr std::string_view empty_arg_stand_in{"\0", 1};

}  // namespace

Args parse_command_line(const char* usage, int argc, char** argv) {
  std::vector<std::string> argv_(argv + 1, argv + argc);
  // Built, then moved in: GCC 12 at -O2 sees an overlapping copy (-Wrestrict) in assigning the
  // view to the empty string in place.
  for (auto& arg : argv_)
    if (arg.empty()) arg = std::string(empty_arg_stand_in);
  Args args = docopt::docopt_parse(usage, argv_, true, true);
  for (auto& [key, value] : args)
    if (value.isString() && value.asString() == empty_arg_stand_in) value = docopt::value(std::string());
  return args;
}

std::variant<Args, int> parse_command_line_or_exit(const char* usage, int argc, char** argv) {
  try {
    return parse_command_line(usage, argc, argv);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << usage;
    return 0;
  } catch (const docopt::DocoptExitVersion&) {
    std::cout << version << '\n';
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::string text = e.what();
    std::erase(text, '\0');  // the stand-ins of empty arguments
    std::cerr << text << '\n' << usage;
    return 2;
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const std::optional<std::uint64_t> port = krolib::parse_uint(text);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<std::string> text_arg(const Args& args, const std::string& key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->second.isString()) return std::nullopt;
  return it->second.asString();
}

bool flag_arg(const Args& args, const std::string& key) {
  const auto it = args.find(key);
  return it != args.end() && it->second.isBool() && it->second.asBool();
}

std::optional<std::string> given_datadir(const Args& args) {
  auto datadir = text_arg(args, "--datadir");
  if (datadir && datadir->empty()) return std::nullopt;
  return datadir;
}

std::vector<std::string> datadir_candidates() { return {"data", krolib::kro_path("loader/data")}; }

std::optional<std::string> detect_datadir() { return krolib::try_dir(datadir_candidates()); }

std::string loadlist_fn_of(const Args& args) {
  std::string fn = text_arg(args, "-l").value_or("");
  return fn.empty() ? default_loadlist_fn : fn;
}

std::string load_list_path(const std::string& datadir, const std::string& loadlist_fn) {
  return datadir + "/" + loadlist_fn;
}

std::optional<std::vector<std::string>> manual_start_list(const Args& args) {
  const auto start = text_arg(args, "--start");
  if (!start || start->empty()) return std::nullopt;
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  for (;;) {
    const auto comma = start->find(',', begin);
    pieces.push_back(start->substr(begin, comma - begin));
    if (comma == std::string::npos) return pieces;
    begin = comma + 1;
  }
}

std::vector<std::string> kro8_marker_candidates() {
  return {"../set/structure.hjson", krolib::kro_path("set/structure.hjson")};
}

bool detect_kro8() { return krolib::try_file(kro8_marker_candidates()).has_value(); }

std::vector<std::string> splash_candidates(bool is_kro8) {
  if (is_kro8) return {"splash_kro8.jpg"};
  return {"splash.bmp", "splash.png", "splash.jpg", krolib::kro_path("loader/splash.bmp"),
          krolib::kro_path("loader/splash.png"), krolib::kro_path("loader/splash.jpg")};
}

std::optional<std::string> find_splash_image(bool is_kro8) {
  auto found = krolib::try_file(splash_candidates(is_kro8));
  if (!found && !is_kro8) krolib::log::warning("no bitmap found!");
  return found;
}

std::string read_load_list_bytes(const std::string& path) {
  std::optional<krolib::FileHead> head;
  try {
    head = krolib::read_regular_file(path, max_load_list_size);
  } catch (const krolib::OsError& e) {
    throw LoadListError(fmt::format("cannot read load list {}", path), e.os_error());
  }
  if (!head) {
    // A FIFO or a folder there is no "no such file".
    std::error_code ec;
    const std::string msg = fmt::format("cannot open load list {}", path);
    if (std::filesystem::exists(krolib::path_from_utf8(path), ec)) throw LoadListError(msg);
    throw LoadListError(msg, ENOENT);
  }
  if (!head->complete)
    throw LoadListError(fmt::format("load list {} is larger than {} bytes", path, max_load_list_size), EFBIG);
  return std::move(head->bytes);
}

std::vector<LoadListEntry> parse_load_list(std::string_view bytes) {
  // A byte-order mark would be part of the first key, or turn a first comment into a key. The
  // lines after it are UTF-8, which the decoding below takes first.
  krolib::drop_utf8_bom(bytes);
  std::vector<LoadListEntry> entries;
  std::size_t line = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t nl = bytes.find('\n', pos);
    const std::string_view text = bytes.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    ++line;
    const std::string_view key = krolib::strip(text);
    if (key.empty() || key[0] == '#' || key[0] == ';') continue;
    // In UTF-8, as the definition file's path is opened; a line of neither encoding stays as it is,
    // and no file is found by that name.
    const std::optional<std::string> utf8 = krolib::utf8_from_narrow(key);
    entries.push_back({line, krolib::to_lower(utf8.value_or(std::string(key))), utf8.has_value()});
  }
  return entries;
}

std::vector<std::string> read_load_list(const std::string& datadir, const std::string& loadlist_fn) {
  krolib::log::info("reading load list");
  std::vector<std::string> keys;
  for (auto& entry : parse_load_list(read_load_list_bytes(load_list_path(datadir, loadlist_fn))))
    keys.push_back(std::move(entry.key));
  return keys;
}

}  // namespace davirezar
