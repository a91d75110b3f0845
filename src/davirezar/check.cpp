// Each check mirrors one step of the start-up or of a program's start and stop, in their order,
// and goes on after a fault so that one run lists them all. The supervisor's own code decides
// wherever it can: the check calls it and turns its error into a finding.
#include "davirezar/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "davirezar/check/findings.h"
#include "davirezar/check/image_size.h"
#include "davirezar/check/paths.h"
#include "davirezar/check/port.h"
#include "davirezar/gui/frame_layout.h"
#include "davirezar/program.h"
#include "davirezar/status_file.h"
#include "davirezar/web.h"
#include "krolib/codec.h"
#include "krolib/configparser.h"
#include "krolib/files.h"
#include "krolib/fs.h"
#include "krolib/port_probe.h"
#include "krolib/process.h"
#include "krolib/records.h"
#include "krolib/root.h"
#include "krolib/shlex.h"
#include "krolib/platform/system.h"

namespace davirezar {

namespace fs = std::filesystem;
using check::is_dir;
using check::is_present;
using check::kind_of;
using check::native;
using check::not_a_folder;
using check::shown;
using check::image_head_size;
using check::image_size;

const std::string check_usage = fmt::format(R"(
loader-check.

Usage:
  loader-check [options]

Options:
  -d, --datadir=<path>       Path to data directory.
  -l=<fn>                    Path to load list [default: load.list].
  --start=<prog1,prog2,...>  Manually override start list.
  --json                     Print the findings as JSON.
  --port=<port>              Control port to look at [default: {}].

The check ends within 30 seconds whatever a file or a peer on the port does (the
port's probe within 2 of them); what it has not reached by then is an error.
)",
                                             web::web_port);

CheckSettings::CheckSettings() : log_dir(krolib::kro_path("log")), port(web::web_port) {}

int CheckResult::errors() const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [](const Finding& f) { return f.severity == Severity::error; }));
}

int CheckResult::warnings() const { return static_cast<int>(findings.size()) - errors(); }

namespace {

constexpr std::string_view general = definition_section;

class Checker {
 public:
  explicit Checker(check::CheckState& state)
      : _args(state.args), _settings(state.settings), _out(state), _port(_settings.port, _settings.probe_timeout) {}

  void run() {
    if (!_out.at("the log folder")) return;
    check_log_folder();
    if (!_out.at("the data directory")) return;
    const bool have_datadir = check_datadir();
    if (!_out.at("the KRO8 marker")) return;
    const bool is_kro8 = check_generation();
    if (!_out.at("the splash image")) return;
    check_splash(is_kro8);
    if (have_datadir) check_programs();
    if (!_out.at(fmt::format("port {}", _settings.port))) return;
    check::check_port(_out, _port);
  }

 private:
  void set_datadir(const std::string& datadir) {
    _datadir = datadir;
    _out.set_datadir(datadir);
  }

  // The supervisor's first step: the log file in the log folder, appended to, the folder made if
  // missing. It ends at start-up when it cannot.
  void check_log_folder() {
    const std::string& dir = _settings.log_dir;
    const std::string file = dir + "/loader.log";
    if (is_present(dir)) {
      if (!is_dir(dir))
        return _out.error(dir, 0, fmt::format("the log folder {}: the loader cannot set up its log", not_a_folder(dir)));
      if (!krolib::is_writable(dir)) return _out.error(dir, 0, "the log folder is not writable: the loader cannot set up its log");
      if (!is_present(file)) return;
      if (const std::string kind = kind_of(file); !kind.empty())
        return _out.error(file, 0, fmt::format("the log file is {}, not a regular file: the loader would fail or wait on it", kind));
      if (!krolib::is_writable(file)) _out.error(file, 0, "the log file is not writable: the loader cannot set up its log");
      return;
    }
    // The folders the loader would make, up to the first that is there.
    fs::path existing = native(dir).parent_path();
    std::error_code ec;
    while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec)) && existing != existing.parent_path())
      existing = existing.parent_path();
    if (existing.empty()) existing = ".";
    const std::string there = krolib::path_to_utf8(existing);
    if (!is_dir(there) || !krolib::is_writable(there))
      _out.error(dir, 0, fmt::format("the log folder is missing and cannot be created in {}: the loader cannot set up its log", shown(there)));
  }

  bool check_datadir() {
    if (auto given = given_datadir(_args)) {
      set_datadir(*given);
      if (is_dir(*given)) return true;
      // The supervisor takes a given folder unchecked and fails at its load list (or, with
      // --start, at the first definition).
      _out.error(*given, 0, fmt::format("the data directory {}", not_a_folder(*given)));
      return false;
    }
    if (auto found = detect_datadir()) {
      set_datadir(*found);
      return true;
    }
    std::string looked;
    for (const auto& c : datadir_candidates()) looked += (looked.empty() ? "" : ", ") + shown(c);
    _out.error("", 0, fmt::format("no datadir (none of {} is a folder)", looked));
    return false;
  }

  bool check_generation() {
    for (const auto& marker : kro8_marker_candidates()) {
      if (!is_present(marker)) continue;
      const std::string kind = kind_of(marker);
      if (kind.empty()) return true;
      _out.warning(marker, 0, fmt::format("the KRO8 marker is {} and does not count: the installation runs as KRO7", kind));
    }
    return false;
  }

  void check_splash(bool is_kro8) {
    const auto candidates = splash_candidates(is_kro8);
    for (const auto& c : candidates) {
      if (!is_present(c)) continue;
      const std::string kind = kind_of(c);
      if (kind.empty()) return check_image(c);
      _out.warning(c, 0, fmt::format("the splash image is {} and is passed over", kind));
    }
    // As the supervisor has it: a KRO8 window without its image says nothing.
    if (!is_kro8) _out.warning(candidates.front(), 0, "no bitmap found! (the window shows no image)");
  }

  void check_image(const std::string& fn) {
    std::optional<krolib::FileHead> head;
    try {
      head = krolib::read_regular_file(fn, image_head_size);
    } catch (const krolib::OsError& e) {
      return _out.warning(fn, 0, fmt::format("failed to load bitmap! ({})", e.what()));
    }
    if (!head) return _out.warning(fn, 0, "failed to load bitmap! (no regular file)");
    const auto size = image_size(head->bytes);
    if (!size) return _out.warning(fn, 0, "failed to load bitmap! (no BMP, PNG or JPEG image)");
    const auto pixels = static_cast<std::uint64_t>(size->width) * static_cast<std::uint64_t>(size->height);
    if (size->width <= 0 || size->height <= 0 || pixels > frame_layout::max_image_pixels)
      _out.warning(fn, 0, fmt::format("failed to load bitmap! ({} x {} pixels, the window takes at most {})", size->width,
                                 size->height, frame_layout::max_image_pixels));
  }

  void check_programs() {
    const std::string& datadir = _datadir;
    struct Key {
      std::string file;
      std::size_t line;
      std::string key;
      bool is_text = true;
    };
    std::vector<Key> keys;
    if (auto manual = manual_start_list(_args)) {
      for (auto& key : *manual) {
        const bool is_text = krolib::utf8_from_narrow(key).has_value();
        keys.push_back({"", 0, std::move(key), is_text});
      }
    } else {
      const std::string path = load_list_path(datadir, loadlist_fn_of(_args));
      std::string bytes;
      try {
        bytes = read_load_list_bytes(path);
      } catch (const LoadListError& e) {
        const std::string kind = kind_of(path);
        return _out.error(path, 0, kind.empty() || kind == "nothing" ? e.what() : fmt::format("{} ({})", e.what(), kind));
      }
      for (auto& entry : parse_load_list(bytes))
        keys.push_back({path, entry.line, std::move(entry.key), entry.is_text});
      if (keys.empty()) _out.warning(path, 0, "the load list names no program: the loader starts nothing");
    }

    std::map<std::string, std::size_t> first_line;
    for (const Key& k : keys) {
      if (!_out.at(render_key(datadir + "/" + k.key))) return;
      if (k.key.find('\0') != std::string::npos) {
        _out.error(k.file, k.line, fmt::format("the key {} holds a NUL: no definition file has that name", render_key(k.key)));
        continue;
      }
      if (auto [it, fresh] = first_line.emplace(k.key, k.line); !fresh) {
        _out.warning(k.file, k.line,
                fmt::format("{} is listed again (first on line {}): its second start is refused as already started",
                            render_key(k.key), it->second));
        continue;
      }
      if (!k.is_text)
        _out.warning(k.file, k.line, fmt::format("the key {} is not {} text, the system's code page", render_key(k.key),
                                            krolib::narrow_encoding()));
      for (const std::string_view comment : {" ;", "\t;", " #", "\t#"}) {
        if (k.key.find(comment) == std::string::npos) continue;
        _out.warning(k.file, k.line,
                fmt::format("the whole line is the key \"{}\": \";\" and \"#\" start a comment only at the beginning of a line",
                            render_key(k.key)));
        break;
      }
      const std::string fn = datadir + "/" + k.key;
      // The line to edit is the list's: a definition that is not there is none to count.
      if (!is_present(fn) || kind_of(fn) == "a folder") {
        const std::string where = k.file.empty() ? std::string("named in --start") : std::string("listed");
        const std::string kind = kind_of(fn);
        _out.error(k.file, k.line, fmt::format("{} is {}, but {} {}", render_key(k.key), where, shown(render_key(fn)),
                                          kind == "nothing" ? std::string("does not exist") : "is " + kind));
        continue;
      }
      check_definition(fn);
    }
  }

  void check_definition(const std::string& fn) {
    _out.count_definition();
    const std::string file = render_key(fn);
    std::optional<Program> prog;
    try {
      prog.emplace(fn);
    } catch (const NoDefinitionFileError& e) {
      const std::string kind = kind_of(fn);
      return _out.error(file, 0, kind == "nothing" ? e.what() : fmt::format("{} ({})", e.what(), kind));
    } catch (const krolib::LineError& e) {
      return _out.error(file, e.line(), e.reason());
    } catch (const krolib::ParsingError& e) {
      for (const auto& bad : e.lines()) _out.error(file, bad.line, fmt::format("not an INI line: '{}'", bad.text));
      return;
    } catch (const krolib::NoOptionError& e) {
      return _out.error(file, read_definition(fn).line_of(general), e.what());
    } catch (const krolib::ConversionError& e) {
      return _out.error(file, read_definition(fn).line_of(general, e.option()), e.what());
    } catch (const std::exception& e) {
      return _out.error(file, 0, e.what());
    }
    check_settings(*prog, read_definition(fn));
  }

  // What the start and the stop of the program will meet.
  void check_settings(const Program& p, const krolib::KroConfigParser& cp) {
    const std::string file = render_key(p.fn);
    auto line = [&](std::string_view key) { return cp.line_of(general, key); };
    if (is_set(cp.get(general, "Name", std::nullopt))) _out.warning(file, line("Name"), std::string(name_ignored_warning));

    const bool directory_ok = is_dir(p.directory);
    if (p.directory.empty())
      _out.error(file, line("Directory"), "Directory is empty: the program cannot be started");
    else if (!directory_ok)
      _out.error(file, line("Directory"), fmt::format("Directory {} {}: the program cannot be started", shown(p.directory),
                                                  not_a_folder(p.directory)));

    check_command(file, line("CommandLine"), "CommandLine", p.commandline, p.directory, directory_ok);
    if (is_set(p.exitcommandline))
      check_command(file, line("ExitCommandLine"), "ExitCommandLine", *p.exitcommandline, p.directory, directory_ok);

    if (is_set(p.status_fn)) check_status_file(file, line("StatusFilePath"), *p.status_fn);

    if (!is_set(p.quitfile)) {
      _out.warning(file, 0, std::string(legacy_start_warning));
    } else if (directory_ok) {
      const fs::path quit_file = native(*p.quit_path());
      const std::string folder = krolib::path_to_utf8(quit_file.parent_path());
      if (!is_dir(folder))
        _out.error(file, line("QuitFile"), fmt::format("the folder {} of QuitFile {} {}: the stop cannot ask the program to quit",
                                                  shown(folder), shown(*p.quitfile), not_a_folder(folder)));
    }

    if (is_set(p.isforking)) {
      const std::string v = krolib::to_lower(*p.isforking);
      if (v == "0" || v == "no" || v == "false" || v == "off")
        _out.warning(file, line("IsForking"),
                fmt::format("IsForking={} marks the program as forking: every value that is not empty does", *p.isforking));
    }
    if (is_set(p.status_fn) && p.starttimeout <= 0)
      _out.warning(file, line("StartTimeout"), fmt::format("StartTimeout {}: the start waits for no status and fails", p.starttimeout));
    if (p.stoptimeout <= 0)
      _out.warning(file, line("StopTimeout"), fmt::format("StopTimeout {}: each wait of the stop gives up at once", p.stoptimeout));
  }

  void check_command(const std::string& file, std::size_t line, std::string_view key, const std::string& command,
                     const std::string& directory, bool directory_ok) {
    std::vector<std::string> argv;
    try {
      argv = krolib::shlex_split(command);
    } catch (const std::exception& e) {
      return _out.error(file, line, fmt::format("{} does not split into arguments: {}", key, e.what()));
    }
    if (argv.empty()) return _out.error(file, line, fmt::format("{} is empty", key));
    if (const auto refusal = krolib::command_line_refusal(argv))
      _out.error(file, line, fmt::format("{}: {}: the program cannot be started", key, *refusal));
    // A relative program is looked for from Directory, so without one there is nothing to find.
    if (!directory_ok) return;
    if (!krolib::find_program(argv[0], directory))
      _out.error(file, line, fmt::format("{}: program {} not found (or not executable) from {}", key, shown(argv[0]),
                                    shown(directory)));
  }

  void check_status_file(const std::string& file, std::size_t line, const std::string& status_fn) {
    const fs::path folder = native(status_fn).parent_path();
    if (!folder.empty() && !is_dir(krolib::path_to_utf8(folder)))
      return _out.error(file, line, fmt::format("the folder of StatusFilePath {} does not exist: the start waits for a status "
                                           "that never comes", shown(status_fn)));
    if (!is_present(status_fn)) return;
    if (const std::string kind = kind_of(status_fn); !kind.empty())
      return _out.error(file, line, fmt::format("StatusFilePath {} is {}: it is read as no status", shown(status_fn), kind));
    const StatusRead read = read_status(status_fn);
    if (read.too_large)
      _out.error(file, line, fmt::format("StatusFilePath {} is larger than {} bytes: it is read as no status", shown(status_fn),
                                    max_status_file_size));
    // While a loader runs, its programs' 2s are their own.
    else if (read.status == 2 && !_port.running_loader())
      _out.warning(file, line,
              fmt::format("StatusFilePath {} reads 2 while no loader runs: left from before; the next start waits "
                          "for the program's own report, or takes this 2 at the StartTimeout with a warning",
                          shown(status_fn)));
  }

  const Args& _args;
  const CheckSettings& _settings;
  check::Findings _out;
  std::string _datadir;
  check::PortHolder _port;
};

std::string plural(int n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

}  // namespace

CheckResult check_installation(const Args& args, const CheckSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
  auto state = std::make_shared<check::CheckState>(args, settings);
  std::thread([state] {
    try {
      Checker(*state).run();
    } catch (const std::exception& e) {
      std::lock_guard lock(state->mutex);
      state->result.findings.push_back(
          {"", 0, Severity::error, fmt::format("the check failed at {}: {}", state->step, krolib::printable(e.what()))});
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->ended.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  if (state->ended.wait_until(lock, deadline, [&] { return state->done; })) return std::move(state->result);
  state->over = true;
  CheckResult result = state->result;
  result.complete = false;
  result.findings.push_back(
      {"", 0, Severity::error,
       fmt::format("the check did not end within its {:g} s: it stopped at {}, and what follows is not checked",
                   static_cast<double>(settings.time_limit.count()) / 1000, state->step)});
  return result;
}

std::string render_finding(const Finding& f) {
  const std::string file = f.file.empty() ? std::string("loader-check") : f.file;
  const std::string where = f.line == 0 ? file : fmt::format("{}:{}", file, f.line);
  return fmt::format("{}: {}: {}", where, f.severity == Severity::error ? "error" : "warning", f.message);
}

std::string render_text(const CheckResult& result) {
  std::string out;
  for (const Finding& f : result.findings) out += render_finding(f) + "\n";
  out += fmt::format("loader-check: {}, {} ({} in {})\n", plural(result.errors(), "error"),
                     plural(result.warnings(), "warning"), plural(static_cast<int>(result.definitions), "definition"),
                     result.datadir.empty() ? std::string("no datadir") : shown(result.datadir));
  return out;
}

std::string render_json(const CheckResult& result) {
  krolib::List findings;
  for (const Finding& f : result.findings) {
    krolib::Map m;
    m.append_unique("file", f.file);
    m.append_unique("line", f.line == 0 ? krolib::Value() : krolib::Value(static_cast<long long>(f.line)));
    m.append_unique("severity", f.severity == Severity::error ? "error" : "warning");
    m.append_unique("message", f.message);
    findings.emplace_back(std::move(m));
  }
  krolib::Map out;
  out.append_unique("datadir", result.datadir.empty() ? krolib::Value() : krolib::Value(result.datadir));
  out.append_unique("definitions", static_cast<long long>(result.definitions));
  out.append_unique("errors", result.errors());
  out.append_unique("warnings", result.warnings());
  out.append_unique("findings", std::move(findings));
  return krolib::to_json(krolib::Value(std::move(out))) + "\n";
}

int check_main(int argc, char** argv) {
  auto command_line = parse_command_line_or_exit(check_usage.c_str(), argc, argv);
  if (const int* status = std::get_if<int>(&command_line)) return *status;
  const Args& args = std::get<Args>(command_line);
  CheckSettings settings;
  const std::string port = text_arg(args, "--port").value_or("");
  const std::optional<std::uint16_t> parsed = parse_port(port);
  if (!parsed) {
    std::cerr << "--port takes a port number from 1 to 65535, not '" << port << "'\n" << check_usage;
    return 2;
  }
  settings.port = *parsed;
  const CheckResult result = check_installation(args, settings);
  // A console shows every letter only through the console's own call; what is redirected, and the
  // JSON always, is UTF-8.
  if (flag_arg(args, "--json")) {
    std::cout << render_json(result) << std::flush;
  } else if (const std::string text = render_text(result); !krolib::platform::write_console(stdout, text)) {
    std::cout << text << std::flush;
  }
  // A check cut off by its time limit may still be held in the system on its thread: the process
  // ends without it.
  if (!result.complete) std::_Exit(result.exit_status());
  return result.exit_status();
}

}  // namespace davirezar
