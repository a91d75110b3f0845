// The supervisor's main sequence: command line, log, unload mode, launch settings, then the run
// and shutdown of the whole process.
#include <docopt/docopt.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <variant>

#include "davirezar/main.h"
#include "davirezar/program_set.h"
#include "davirezar/quit_signals.h"
#include "davirezar/run.h"
#include "davirezar/signal_files.h"
#include "davirezar/version.h"
#include "davirezar/web.h"
#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/fs.h"
#include "krolib/logging.h"
#include "krolib/root.h"
#include "krolib/utils.h"

namespace davirezar {

const char* const usage = R"(
loader.

Usage:
  loader [options] [/u]

Options:
  -d, --datadir=<path>       Path to data directory.
  -l=<fn>                    Path to load list [default: load.list].
  -s, --splash               Run in splash mode.
  -u, --unload               Run in unload mode.
  --start=<prog1,prog2,...>  Manually override start list.
)";

namespace {

using Args = std::map<std::string, docopt::value>;

constexpr const char* default_loadlist_fn = "load.list";

// Load-list lines are in the system's code page, and the key stays in it.
std::string lower(const std::string& line) { return krolib::to_lower_native(line); }

std::optional<std::string> text_arg(const Args& args, const std::string& key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->second.isString()) return std::nullopt;
  return it->second.asString();
}

bool flag_arg(const Args& args, const std::string& key) {
  const auto it = args.find(key);
  return it != args.end() && it->second.isBool() && it->second.asBool();
}

// {"--datadir": null, "--splash": false, "--start": null, "--unload": true, "-l": "load.list", "/u": false}
std::string render_args(const Args& args) {
  std::string out = "{";
  for (const auto& [key, value] : args) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": ", key);
    if (value.isBool())
      out += value.asBool() ? "true" : "false";
    else if (value.isString())
      out += fmt::format("\"{}\"", value.asString());
    else if (value.isLong())
      out += std::to_string(value.asLong());
    else
      out += "null";
  }
  return out + "}";
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto comma = s.find(',', start);
    pieces.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return pieces;
    start = comma + 1;
  }
}

// docopt takes an empty argument for the end of the command line, so `-d ""` would be the usage
// error "-d requires an argument" where `--datadir=` is fine. No argument can hold a NUL (each
// ends at one), so a lone NUL stands in for every empty argument while docopt parses, and the
// values come back empty.
constexpr std::string_view empty_arg_stand_in{"\0", 1};

std::string without_stand_ins(std::string text) {
  std::erase(text, '\0');
  return text;
}

Args parse_args(int argc, char** argv) {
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

// The first half of main; returns the exit status when the process ends here.
std::variant<int, LaunchSettings> start_up(const Args& args) {
  krolib::logging_setup("DEBUG", krolib::kro_path("log/loader.log"), true);
  krolib::log::info(std::string(40, '*'));
  krolib::log::info(fmt::format("starting loader v{}", version));
  krolib::log::info(fmt::format("args: {}", render_args(args)));

  bool unload = flag_arg(args, "--unload");
  if (flag_arg(args, "/u")) {
    krolib::log::warning(
        "program invoked with /u. setting unload mode but consider using -u or --unload.");
    unload = true;
  }
  if (unload) {
    krolib::log::info("unload mode, just creating quit file");
    create_quit_file(quit_fn);
    return 0;
  }

  auto datadir = text_arg(args, "--datadir");
  if (!datadir || datadir->empty()) {
    krolib::log::info("no datadir specified, trying autodetection");
    datadir = krolib::try_dir({"data", krolib::kro_path("loader/data")});
  }
  if (!datadir) {
    krolib::log::error("no datadir");
    return 1;
  }
  krolib::log::info(fmt::format("using {} as datadir", *datadir));

  LaunchSettings s;
  s.datadir = *datadir;
  // An empty -l names no file: the default applies.
  s.loadlist_fn = text_arg(args, "-l").value_or("");
  if (s.loadlist_fn.empty()) s.loadlist_fn = default_loadlist_fn;
  s.splash_mode = flag_arg(args, "--splash");

  s.is_kro8 = krolib::try_file({"../set/structure.hjson", krolib::kro_path("set/structure.hjson")})
                  .has_value();
  krolib::log::info(s.is_kro8 ? "kro8 detected (found structure.hjson)"
                              : "kro8 not detected (not found structure.hjson)");

  if (s.is_kro8) {
    krolib::log::info("enabling splash and using splash_kro8.jpg as bitmap");
    s.splash_mode = true;
  }
  s.bitmap_fn = find_splash_image(s.is_kro8);

  const auto start = text_arg(args, "--start");
  if (start && !start->empty()) {
    s.start_list = split_commas(*start);
    krolib::log::info(
        fmt::format("manual program list specified, will lauch {}", render_keys(s.start_list)));
  } else {
    s.start_list = read_load_list(s.datadir, s.loadlist_fn);
  }
  return s;
}

}  // namespace

std::optional<std::string> find_splash_image(bool is_kro8) {
  if (is_kro8) return krolib::try_file({"splash_kro8.jpg"});
  auto found = krolib::try_file({"splash.bmp", "splash.png", "splash.jpg", krolib::kro_path("loader/splash.bmp"),
                                 krolib::kro_path("loader/splash.png"), krolib::kro_path("loader/splash.jpg")});
  if (!found) krolib::log::warning("no bitmap found!");
  return found;
}

std::vector<std::string> read_load_list(const std::string& datadir, const std::string& loadlist_fn) {
  krolib::log::info("reading load list");
  const std::string path = datadir + "/" + loadlist_fn;
  std::ifstream in(krolib::path_from_utf8(path));
  if (!in) throw krolib::OsError("cannot open load list " + path, errno);
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    auto key = std::string(krolib::strip(line));
    if (key.empty() || key[0] == '#' || key[0] == ';') continue;
    keys.push_back(lower(std::move(key)));
  }
  if (in.bad()) throw krolib::OsError("cannot read load list " + path, errno);
  return keys;
}

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the waiting thread
  // of the run sequence takes the quit signals.
  block_quit_signals();
  Args args;
  try {
    args = parse_args(argc, argv);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << usage;
    return 0;
  } catch (const docopt::DocoptExitVersion&) {
    std::cout << version << '\n';
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::cerr << without_stand_ins(e.what()) << '\n' << usage;
    return 2;
  }

  // A test build's loader refuses a root or control port from the environment that it cannot use
  // before it writes anything: its log would lie under that root.
  if constexpr (krolib::kro_test_overrides) {
    try {
      krolib::installation_root();
      web::control_port();
    } catch (const krolib::ValueError& e) {
      std::cerr << e.what() << '\n';
      return 1;
    }
  }

  return krolib::run_main_guarded([&]() -> int {
    auto result = start_up(args);
    if (const int* status = std::get_if<int>(&result)) return *status;
    return run(std::get<LaunchSettings>(result), argc, argv);
  });
}

}  // namespace davirezar
