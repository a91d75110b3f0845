#include "davirezar/run.h"

#include <fmt/format.h>

#include "davirezar/gui.h"
#include "davirezar/history.h"
#include "davirezar/program_set.h"
#include "davirezar/signal_files.h"
#include "davirezar/web.h"
#include "davirezar/worker.h"
#include "krolib/logging.h"
#include "krolib/quitfile.h"
#include "krolib/root.h"
#include "davirezar/mutex.h"

namespace davirezar {

int run(const LaunchSettings& settings, int argc, char** argv) {
  krolib::log::info("loading programs");
  auto progs = load_programs(settings.datadir, settings.start_list);
  krolib::log::debug(fmt::format("loaded {}", render_keys(progs->keys())));

  remove_stale_signal_files({start_signal_fn, stop_signal_fn, exit_message_fn});

  krolib::QuitFile quit_file(quit_fn);
  if (quit_file.check_and_delete()) krolib::log::info("stale quit file found, removed");
  quit_file.start_checking(quit_callback);

  GuiApplication app(argc, argv);

  if (const std::string_view note = Mutex::platform_note(); !note.empty()) krolib::log::info(note);
  const Mutex guard(single_instance_mutex_name);
  if (!guard.is_ok()) {
    krolib::log::error("mutex already taken, exitting with error");
    show_critical("Chyba", fmt::format("{} již běží. Ukončete ho nejprve korektně nebo "
                                       "restartujte počítač.",
                                       settings.is_kro8 ? "KRO8" : "KRO7"));
    krolib::log::debug("exit 1");
    return 1;
  }

  // Shared with the endpoint's quit function: a kept HTTP connection may still post a quit after
  // the run sequence has ended.
  const auto worker = std::make_shared<WorkerThread>(progs, settings.start_list, settings.datadir);
  auto history = std::make_shared<RunHistory>(krolib::kro_path(history_fn));
  history->load();
  worker->set_history(std::move(history));
  // The window outlives the worker: the worker may still ask it for visibility after the event
  // loop has ended (the requests are then stored and never applied).
  const auto window = create_frame(settings.bitmap_fn, settings.splash_mode, *worker);
  set_frame(window.get());
  worker->start();
  web::start(web::web_port, [worker] { worker->quit(); }, [worker] { return worker->status_json(); });

  app.exec();
  krolib::log::debug("gui has exited");

  worker->quit();
  krolib::log::debug("before worker join");
  worker->join();
  set_frame(nullptr);
  web::stop();
  // Both threads notice their stop within about a second; their waits overlap.
  quit_file.stop_checking();
  web::join();

  if (signal_file_exists(exit_message_fn)) {
    krolib::log::info("exit_message file found, will display message (and delete the file)");
    const std::string text = read_exit_message();
    remove_exit_message();
    show_information("Informace", text);
  }

  krolib::log::info("exit");
  return 0;
}

}  // namespace davirezar
