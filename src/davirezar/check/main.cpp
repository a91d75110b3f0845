// loader-check's face: its usage and entry, and the findings as text and as JSON.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "davirezar/check.h"
#include "davirezar/check/paths.h"
#include "davirezar/web.h"
#include "krolib/console.h"
#include "krolib/records.h"
#include "krolib/value.h"

namespace davirezar {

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

namespace {

std::string plural(int n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

}  // namespace

using check::shown;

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
  } else if (const std::string text = render_text(result); !krolib::write_console(stdout, text)) {
    std::cout << text << std::flush;
  }
  // A check cut off by its time limit may still be held in the system on its thread: the process
  // ends without it.
  if (!result.complete) std::_Exit(result.exit_status());
  return result.exit_status();
}

}  // namespace davirezar
