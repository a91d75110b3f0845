#include "davirezar/check/definition.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "davirezar/check/paths.h"
#include "davirezar/program.h"
#include "davirezar/status_file.h"
#include "krolib/codec.h"
#include "krolib/configparser.h"
#include "krolib/fs.h"
#include "krolib/process.h"
#include "krolib/shlex.h"

namespace davirezar::check {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view general = definition_section;

void check_command(Findings& out, const std::string& file, std::size_t line, std::string_view key,
                   const std::string& command, const std::string& directory, bool directory_ok) {
  std::vector<std::string> argv;
  try {
    argv = krolib::shlex_split(command);
  } catch (const std::exception& e) {
    return out.error(file, line, fmt::format("{} does not split into arguments: {}", key, e.what()));
  }
  if (argv.empty()) return out.error(file, line, fmt::format("{} is empty", key));
  if (const auto refusal = krolib::command_line_refusal(argv))
    out.error(file, line, fmt::format("{}: {}: the program cannot be started", key, *refusal));
  // A relative program is looked for from Directory, so without one there is nothing to find.
  if (!directory_ok) return;
  if (!krolib::find_program(argv[0], directory))
    out.error(
        file, line,
        fmt::format("{}: program {} not found (or not executable) from {}", key, shown(argv[0]), shown(directory)));
}

void check_status_file(Findings& out, PortHolder& port, const std::string& file, std::size_t line,
                       const std::string& status_fn) {
  const fs::path folder = native(status_fn).parent_path();
  if (!folder.empty() && !is_dir(krolib::path_to_utf8(folder)))
    return out.error(file, line,
                     fmt::format("the folder of StatusFilePath {} does not exist: the start waits for a status "
                                 "that never comes",
                                 shown(status_fn)));
  if (!is_present(status_fn)) return;
  if (const std::string kind = kind_of(status_fn); !kind.empty())
    return out.error(file, line,
                     fmt::format("StatusFilePath {} is {}: it is read as no status", shown(status_fn), kind));
  const StatusRead read = read_status(status_fn);
  if (read.too_large)
    out.error(file, line,
              fmt::format("StatusFilePath {} is larger than {} bytes: it is read as no status", shown(status_fn),
                          max_status_file_size));
  // While a loader runs, its programs' 2s are their own.
  else if (read.status == 2 && !port.running_loader())
    out.warning(file, line,
                fmt::format("StatusFilePath {} reads 2 while no loader runs: left from before; the next start waits "
                            "for the program's own report, or takes this 2 at the StartTimeout with a warning",
                            shown(status_fn)));
}

// What the start and the stop of the program will meet.
void check_settings(Findings& out, PortHolder& port, const Program& p, const krolib::KroConfigParser& cp) {
  const std::string file = render_key(p.fn);
  auto line = [&](std::string_view key) { return cp.line_of(general, key); };
  if (is_set(cp.get(general, "Name", std::nullopt))) out.warning(file, line("Name"), std::string(name_ignored_warning));

  const bool directory_ok = is_dir(p.directory);
  if (p.directory.empty())
    out.error(file, line("Directory"), "Directory is empty: the program cannot be started");
  else if (!directory_ok)
    out.error(
        file, line("Directory"),
        fmt::format("Directory {} {}: the program cannot be started", shown(p.directory), not_a_folder(p.directory)));

  check_command(out, file, line("CommandLine"), "CommandLine", p.commandline, p.directory, directory_ok);
  if (is_set(p.exitcommandline))
    check_command(out, file, line("ExitCommandLine"), "ExitCommandLine", *p.exitcommandline, p.directory, directory_ok);

  if (is_set(p.status_fn)) check_status_file(out, port, file, line("StatusFilePath"), *p.status_fn);

  if (!is_set(p.quitfile)) {
    out.warning(file, 0, std::string(legacy_start_warning));
  } else if (directory_ok) {
    const fs::path quit_file = native(*p.quit_path());
    const std::string folder = krolib::path_to_utf8(quit_file.parent_path());
    if (!is_dir(folder))
      out.error(file, line("QuitFile"),
                fmt::format("the folder {} of QuitFile {} {}: the stop cannot ask the program to quit", shown(folder),
                            shown(*p.quitfile), not_a_folder(folder)));
  }

  if (is_set(p.isforking)) {
    const std::string v = krolib::to_lower(*p.isforking);
    if (v == "0" || v == "no" || v == "false" || v == "off")
      out.warning(
          file, line("IsForking"),
          fmt::format("IsForking={} marks the program as forking: every value that is not empty does", *p.isforking));
  }
  if (is_set(p.status_fn) && p.starttimeout <= 0)
    out.warning(file, line("StartTimeout"),
                fmt::format("StartTimeout {}: the start waits for no status and fails", p.starttimeout));
  if (p.stoptimeout <= 0)
    out.warning(file, line("StopTimeout"),
                fmt::format("StopTimeout {}: each wait of the stop gives up at once", p.stoptimeout));
}

}  // namespace

void check_definition(Findings& out, PortHolder& port, const std::string& fn) {
  out.count_definition();
  const std::string file = render_key(fn);
  std::optional<Program> prog;
  try {
    prog.emplace(fn);
  } catch (const NoDefinitionFileError& e) {
    const std::string kind = kind_of(fn);
    return out.error(file, 0, kind == "nothing" ? e.what() : fmt::format("{} ({})", e.what(), kind));
  } catch (const krolib::LineError& e) {
    return out.error(file, e.line(), e.reason());
  } catch (const krolib::ParsingError& e) {
    for (const auto& bad : e.lines()) out.error(file, bad.line, fmt::format("not an INI line: '{}'", bad.text));
    return;
  } catch (const krolib::NoOptionError& e) {
    return out.error(file, read_definition(fn).line_of(general), e.what());
  } catch (const krolib::ConversionError& e) {
    return out.error(file, read_definition(fn).line_of(general, e.option()), e.what());
  } catch (const std::exception& e) {
    return out.error(file, 0, e.what());
  }
  check_settings(out, port, *prog, read_definition(fn));
}

}  // namespace davirezar::check
