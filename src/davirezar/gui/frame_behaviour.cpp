#include "davirezar/gui/frame_behaviour.h"

#include <fmt/format.h>

#include <thread>

#include "davirezar/event_log.h"
#include "davirezar/worker.h"
#include "krolib/logging.h"

namespace davirezar {

void FrameBehaviour::_show() { _visible.store(true); }
void FrameBehaviour::_hide() { _visible.store(false); }

FrameBehaviour::Tick FrameBehaviour::decide_tick(bool worker_alive) const {
  const Tick tick{_visible.load(), !worker_alive};
  if (tick.close) krolib::log::info("detected end of worker thread, closing myself");
  return tick;
}

void FrameBehaviour::load_bitmap(const std::optional<std::string>& bitmap_fn,
                                 const std::function<bool(const std::string&)>& load) {
  if (!bitmap_fn) {
    krolib::log::info("no bitmap path specified!");
    return;
  }
  krolib::log::info(fmt::format("loading bitmap from {}", *bitmap_fn));
  if (!load(*bitmap_fn)) krolib::log::error("failed to load bitmap!");
}

void FrameBehaviour::log_close_event() { krolib::log::debug("closeEvent"); }

void FrameBehaviour::end_of_session(const std::function<bool()>& worker_alive) {
  krolib::log::info("the session ends, quitting");
  event_log::report(event_log::EventId::quit_requested, {"the end of the session"});
  request_quit();
  // The worker wakes at once; its stop phase is bounded by the programs' own limits.
  while (worker_alive()) std::this_thread::sleep_for(end_of_session_poll);
}

void FrameBehaviour::refuse_close_app() {
  krolib::log::info(
      "the restart manager asks the loader to close (ENDSESSION_CLOSEAPP), refused: the programs keep running");
}

void FrameBehaviour::closed_by_restart_manager() {
  krolib::log::warning(
      "the restart manager closes the loader all the same, the programs are left running without it");
}

}  // namespace davirezar
