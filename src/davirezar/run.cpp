#include "davirezar/run.h"

#include <fmt/format.h>

#include "davirezar/gui/gui.h"
#include "davirezar/history.h"
#include "davirezar/mutex.h"
#include "davirezar/program_set.h"
#include "davirezar/quit_signals.h"
#include "davirezar/signal_files.h"
#include "davirezar/status/metrics.h"
#include "davirezar/status/program_log.h"
#include "davirezar/status/status.h"
#include "davirezar/web.h"
#include "davirezar/worker.h"
#include "krolib/logging.h"
#include "krolib/quitfile.h"
#include "krolib/root.h"

namespace davirezar {

int run(const LaunchSettings& settings, int argc, char** argv, bool& window_shown) {
  // The status page's records of each program, from the first of them on.
  const auto program_log = std::make_shared<ProgramLog>(settings.datadir);
  attach_program_log(program_log);
  krolib::log::info("loading programs");
  auto progs = load_programs(settings.datadir, settings.start_list);
  krolib::log::debug(fmt::format("loaded {}", render_keys(progs->keys())));

  // Taken before the working directory is touched: a refused second instance must neither remove
  // the running one's signal files nor take its quit file while the box waits for the operator.
  if (const std::string_view note = Mutex::platform_note(); !note.empty()) krolib::log::info(note);
  const Mutex guard(single_instance_mutex_name);
  if (!guard.is_ok()) {
    const GuiApplication box_app(argc, argv);
    krolib::log::error("mutex already taken, exitting with error");
    show_critical("Chyba", fmt::format("{} již běží. Ukončete ho nejprve korektně nebo "
                                       "restartujte počítač.",
                                       settings.is_kro8 ? "KRO8" : "KRO7"));
    krolib::log::debug("exit 1");
    return 1;
  }

  remove_stale_signal_files({start_signal_fn, stop_signal_fn, exit_message_fn});

  QuitSignalFile quit_file(quit_fn);
  if (quit_file.check_and_delete()) krolib::log::info("stale quit file found, removed");
  quit_file.start_checking(quit_callback);
  // A quit signal is a quit request like the quit file.
  QuitSignals quit_signals(request_quit);

  GuiApplication app(argc, argv);

  // Shared with the endpoint's quit function: a kept HTTP connection may still post a quit after
  // the run sequence has ended.
  const auto worker = std::make_shared<WorkerThread>(progs, settings.start_list, settings.datadir);
  auto history = std::make_shared<RunHistory>(krolib::kro_path(history_fn));
  history->load();
  worker->set_history(std::move(history));
  worker->set_launch_record(std::make_shared<LaunchRecord>(krolib::kro_path(launch_record_fn)));
  // The window outlives the worker: the worker may still ask it for visibility after the event
  // loop has ended (the requests are then stored and never applied).
  const auto window = create_frame(settings.bitmap_fn, settings.splash_mode, *worker);
  set_frame(window.get());
  window_shown = true;
  worker->start();
  // The status view's snapshots, on the endpoint's connection threads: they never wait for the
  // worker. The metrics show no program's log lines, so a scrape copies none.
  web::start(
      settings.control_port, [worker] { worker->quit(); },
      [worker, program_log] {
        return status_json(take_snapshot(*worker->progs, worker->phase(), worker->history(), program_log.get()));
      },
      [worker] {
        return metrics_text(take_snapshot(*worker->progs, worker->phase(), worker->history()),
                            krolib::process_stats());
      });

  app.exec();
  krolib::log::debug("gui has exited");

  worker->quit();
  krolib::log::debug("before worker join");
  worker->join();
  set_frame(nullptr);
  web::stop();
  quit_signals.stop();
  // The threads notice their stop within about a second; their waits overlap.
  quit_file.stop_checking();
  web::join();

  if (signal_file_exists(exit_message_fn)) {
    krolib::log::info("exit_message file found, will display message (and delete the file)");
    const ExitMessage message = read_exit_message();
    remove_exit_message();
    if (message.cut)
      krolib::log::info(fmt::format("{} is {} bytes, showing the first {}", exit_message_fn, message.size,
                                    message.shown));
    show_information("Informace", message.text);
  }

  // The programs were stopped all the same, but the run failed, and whoever started the
  // supervisor is told so.
  if (worker->ended_by_error()) {
    krolib::log::debug(fmt::format("exit {}", exit_worker_error));
    return exit_worker_error;
  }
  krolib::log::info("exit");
  return 0;
}

}  // namespace davirezar
