// The supervisor's main sequence: command line, log, unload mode, launch settings, then the run
// and shutdown of the whole process.
#include <fmt/format.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "davirezar/event_log.h"
#include "davirezar/gui/gui.h"
#include "davirezar/main.h"
#include "davirezar/program_set.h"
#include "davirezar/quit_signals.h"
#include "davirezar/run.h"
#include "davirezar/signal_files.h"
#include "davirezar/version.h"
#include "davirezar/web.h"
#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/logging.h"
#include "krolib/root.h"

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

// {"--datadir": null, "--splash": false, "--start": null, "--unload": true, "-l": "load.list", "/u": false}
std::string render_args(const Args& args) {
  std::string out = "{";
  for (const auto& [key, value] : args) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": ", key);
    if (value.isBool())
      out += value.asBool() ? "true" : "false";
    else if (value.isString())
      out += fmt::format("\"{}\"", krolib::printable(value.asString()));
    else if (value.isLong())
      out += std::to_string(value.asLong());
    else
      out += "null";
  }
  return out + "}";
}

// The first half of main ended the process: its exit status, and why when that is a failure the
// operator is to be shown.
struct EarlyEnd {
  int status = 0;
  std::optional<std::string> failure;
};

bool unload_mode(const Args& args) { return flag_arg(args, "--unload") || flag_arg(args, "/u"); }

// The first half of main; returns the exit status when the process ends here.
std::variant<EarlyEnd, LaunchSettings> start_up(const Args& args, std::uint16_t control_port) {
  krolib::logging_setup("DEBUG", krolib::kro_path(log_fn), true);
  krolib::log::info(std::string(40, '*'));
  krolib::log::info(fmt::format("starting loader v{}", version));
  krolib::log::info(fmt::format("args: {}", render_args(args)));
  krolib::log::debug(fmt::format("build {}", build_version()));

  if (flag_arg(args, "/u"))
    krolib::log::warning(
        "program invoked with /u. setting unload mode but consider using -u or --unload.");
  if (unload_mode(args)) {
    krolib::log::info("unload mode, just creating quit file");
    create_quit_file(quit_fn);
    return EarlyEnd{0, std::nullopt};
  }

  auto datadir = given_datadir(args);
  if (!datadir) {
    krolib::log::info("no datadir specified, trying autodetection");
    datadir = detect_datadir();
  }
  if (!datadir) {
    krolib::log::error("no datadir");
    event_log::report(event_log::EventId::startup_ended, {"no datadir"});
    return EarlyEnd{1, "no datadir"};
  }
  krolib::log::info(fmt::format("using {} as datadir", krolib::printable(*datadir)));

  LaunchSettings s;
  s.control_port = control_port;
  s.datadir = *datadir;
  s.loadlist_fn = loadlist_fn_of(args);
  s.splash_mode = flag_arg(args, "--splash");

  s.is_kro8 = detect_kro8();
  krolib::log::info(s.is_kro8 ? "kro8 detected (found structure.hjson)"
                              : "kro8 not detected (not found structure.hjson)");

  if (s.is_kro8) {
    krolib::log::info("enabling splash and using splash_kro8.jpg as bitmap");
    s.splash_mode = true;
  }
  s.bitmap_fn = find_splash_image(s.is_kro8);

  if (auto manual = manual_start_list(args)) {
    s.start_list = std::move(*manual);
    krolib::log::info(
        fmt::format("manual program list specified, will lauch {}", render_keys(s.start_list)));
  } else {
    s.start_list = read_load_list(s.datadir, s.loadlist_fn);
  }
  return s;
}

// Shown before a start-up that the operator never saw ends the supervisor, on a screen where
// nobody reads the log: the plant just would not come up.
void show_start_up_failure(const std::string& reason, int argc, char** argv) {
  if (!boxes_can_be_seen()) return;
  const GuiApplication app(argc, argv);
  show_critical(std::string(start_up_failure_title), start_up_failure_text(reason, krolib::kro_path(log_fn)));
}

}  // namespace

std::string start_up_failure_text(std::string_view reason, std::string_view log_path) {
  // An error's words come from anywhere: valid UTF-8, and short enough for a box.
  std::string why = krolib::json_text(reason);
  if (why.size() > start_up_failure_reason_size)
    why = std::string(krolib::utf8_without_cut_end(std::string_view(why).substr(0, start_up_failure_reason_size))) + "…";
  return fmt::format("Spuštění se nezdařilo: {}\n\nPodrobnosti najdete v souboru {}.", why,
                     krolib::json_text(log_path));
}

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the waiting thread
  // of the run sequence takes the quit signals.
  block_quit_signals();
  auto parsed = parse_command_line_or_exit(usage, argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Args& args = std::get<Args>(parsed);

  // A test build's loader refuses a root or control port from the environment that it cannot use
  // before it writes anything: its log would lie under that root. The port is parsed here alone.
  std::uint16_t control_port = 0;
  try {
    if constexpr (krolib::kro_test_overrides) krolib::installation_root();
    control_port = web::control_port();
  } catch (const krolib::ValueError& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }

  // Why the start-up ends the supervisor before its window showed; never in unload mode, whose
  // caller is a script or a shortcut that ends at once.
  std::optional<std::string> failure;
  bool window_shown = false;
  const int status = krolib::run_main_guarded([&]() -> int {
    try {
      auto result = start_up(args, control_port);
      if (const EarlyEnd* end = std::get_if<EarlyEnd>(&result)) {
        failure = end->failure;
        return end->status;
      }
      return run(std::get<LaunchSettings>(result), argc, argv, window_shown);
    } catch (const std::exception& e) {
      // Whatever escapes ends the supervisor, nearly always at its start-up (a definition file).
      event_log::report(event_log::EventId::startup_ended, {e.what()});
      if (!window_shown && !unload_mode(args)) failure = e.what();
      throw;
    } catch (...) {
      if (!window_shown && !unload_mode(args)) failure = "unhandled exception";
      throw;
    }
  });
  // After the error's own line, so that the log holds it while the box waits for the operator.
  if (failure) show_start_up_failure(*failure, argc, argv);
  return status;
}

}  // namespace davirezar
