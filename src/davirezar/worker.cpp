#include "davirezar/worker.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "davirezar/event_log.h"
#include "davirezar/frame_ref.h"
#include "davirezar/signal_files.h"
#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/logging.h"

namespace davirezar {

namespace fs = std::filesystem;

std::atomic<bool> _quit_it{false};

namespace {

// The workers that exist, for request_quit to wake; held only to add, remove or wake one.
std::mutex workers_mutex;
std::vector<WorkerThread*> workers;

void show_frame() {
  if (FrameRef* f = frame()) f->_show();
}

void hide_frame() {
  if (FrameRef* f = frame()) f->_hide();
}

// A signal file's key that is neither UTF-8 nor the system's code page names no program anybody
// meant: its bytes are never taken for a name, the file is refused with one WARNING that shows
// them escaped, and nothing is started or stopped. Keys that decode are UTF-8 by then
// (read_signal_key), so only such a key is not.
bool refused_key(const char* fn, const std::string& key) {
  if (krolib::is_utf8(key)) return false;
  const std::string_view code_page = krolib::narrow_encoding();
  const std::string encodings = code_page == "utf-8" ? std::string("UTF-8") : fmt::format("UTF-8 or {}", code_page);
  krolib::log::warning(fmt::format("{} file refused: its key {} is not {} text", fn, krolib::printable(key), encodings));
  return true;
}

// A start file names a definition of the data directory by its name alone (see
// key_leads_out_of_datadir): a path is refused with one WARNING, and nothing is started.
bool refused_path(const std::string& key) {
  if (!key_leads_out_of_datadir(key)) return false;
  krolib::log::warning(fmt::format(
      "start file names {}, which is no file name of the data directory: not starting anything", render_key(key)));
  return true;
}

}  // namespace

void quit_callback() {
  krolib::log::info("quit file callback");
  event_log::report(event_log::EventId::quit_requested, {"the quit file"});
  request_quit();
}

void request_quit() {
  _quit_it.store(true);
  std::lock_guard lock(workers_mutex);
  for (WorkerThread* w : workers) w->_pass_watch.wake();
}

WorkerThread::WorkerThread(std::shared_ptr<ProgramSet> progs_, std::vector<std::string> start_list_,
                           std::string datadir_, WorkerSettings settings)
    : progs(std::move(progs_)),
      start_list(std::move(start_list_)),
      datadir(std::move(datadir_)),
      _settings(settings),
      _pass_watch(".", {start_signal_fn, stop_signal_fn}, krolib::FolderWatch::Changes::completed),
      _thread(krolib::next_thread_name(), [this] { run(); }, krolib::Thread::Kind::joinable) {
  std::lock_guard lock(workers_mutex);
  workers.push_back(this);
}

WorkerThread::~WorkerThread() {
  _thread.join();
  std::lock_guard lock(workers_mutex);
  std::erase(workers, this);
}

void WorkerThread::start() { _thread.start(); }
void WorkerThread::join() { _thread.join(); }
bool WorkerThread::is_alive() const noexcept { return _thread.is_alive(); }
void WorkerThread::quit() noexcept {
  _run.store(false);
  _pass_watch.wake();
}
double WorkerThread::get_progress() const { return davirezar::get_progress(*progs); }

void WorkerThread::run() {
  try {
    run__();
  } catch (...) {
    krolib::log::exception("unhandled exception in worker thread");
    krolib::log_thread_error(name(), std::current_exception());
    _ended_by_error.store(true);
    // Whatever went wrong, the programs started so far must not outlive the supervisor. An error
    // escaping the stop phase itself goes on to the thread hook.
    _stop_phase();
  }
}

void WorkerThread::_record_run(std::chrono::system_clock::time_point t, std::chrono::steady_clock::duration duration,
                               bool all_started) {
  if (_history) _history->append(make_run_record(t, duration, all_started, progs->known()));
}

void WorkerThread::run__() {
  krolib::log::info("starting worker thread");
  show_frame();
  if (!_stop_left_running()) {
    _phase.set(Phase::ended);
    krolib::log::info("end of worker thread");
    return;
  }
  _phase.set(Phase::starting, 0, start_list.size());
  // The history's time of the run is the one the status shows.
  const auto run_t = _phase.copy().run_started_at.value_or(std::chrono::system_clock::now());
  const auto run_t0 = std::chrono::steady_clock::now();
  const ResultMap start_states =
      start_all(*progs, start_list, [this](std::size_t i, std::size_t n) { _phase.set(Phase::starting, i, n); });
  const auto start_duration = std::chrono::steady_clock::now() - run_t0;
  _record_run(run_t, start_duration, all_true(start_states));
  _report_start_phase(start_states, start_duration);
  krolib::log::debug(fmt::format("start_states: {}", render_results(start_states)));
  hide_frame();

  if (all_true(start_states)) {
    krolib::log::info("all programs started, entering monitoring loop");
    _phase.set(Phase::waiting);
    _settle();
    _phase.set(Phase::monitoring);
    // A pass woken early serves the quit request and the signal files; the sweep keeps its period.
    auto next_sweep = std::chrono::steady_clock::now();
    while (_run.load()) {
      const bool sweep = std::chrono::steady_clock::now() >= next_sweep;
      if (!_monitor_pass(sweep)) break;
      if (sweep) next_sweep = std::chrono::steady_clock::now() + _settings.pass_period;
      _wait_for_pass(next_sweep);
    }
    krolib::log::info("exited program monitoring loop");
  } else {
    krolib::log::warning("some programs failed to start, skipped monitoring loop");
  }

  _stop_phase();
}

bool WorkerThread::_stop_left_running() {
  if (!_record) return true;
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<LaunchEntry> earlier = _record->load();
  for (const auto& [key, prog] : progs->snapshot()) prog->keep_record(key, _record);
  if (earlier.empty()) return true;
  const Recovery recovery{datadir, start_list, progs->program_settings(),
                          [this] { return _quit_it.load() || !_run.load(); }};
  const std::size_t stopped = stop_left_running(*_record, earlier, recovery);
  if (stopped > 0)
    krolib::log::info(fmt::format("stopped {} programs left running by an earlier supervisor in {:.3f}s", stopped,
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
  // A quit asked for while the step ran (it may take minutes) ends the run here.
  if (_quit_it.load() || !_run.load()) {
    krolib::log::info("quit requested before the start, not starting programs");
    return false;
  }
  return true;
}

void WorkerThread::_report_start_phase(const ResultMap& start_states, std::chrono::steady_clock::duration duration) {
  for (const auto& [key, ok] : start_states)
    if (!ok) return event_log::report(event_log::EventId::start_failed, {render_key(key)});
  event_log::report(event_log::EventId::all_started,
                    {std::to_string(start_states.size()),
                     fmt::format("{:.1f}", std::chrono::duration<double>(duration).count())});
}

void WorkerThread::_stop_phase() {
  show_frame();
  std::vector<std::string> stop_list(start_list.rbegin(), start_list.rend());
  _phase.set(Phase::stopping);
  const ResultMap stop_states =
      stop_all(*progs, stop_list, [this](std::size_t i, std::size_t n) { _phase.set(Phase::stopping, i, n); });
  krolib::log::debug(fmt::format("stop_states: {}", render_results(stop_states)));
  if (!all_true(stop_states)) krolib::log::warning("some programs failed to stop");
  _phase.set(Phase::ended);
  krolib::log::info("end of worker thread");
}

// A quit request ends the settling at once: the loop then leaves before its first pass (a quit
// by signal or file at the first pass's quit check).
void WorkerThread::_settle() {
  const auto end = std::chrono::steady_clock::now() + _settings.settle_period;
  if (!_settings.change_notification) {
    std::this_thread::sleep_for(_settings.settle_period);
    return;
  }
  while (_run.load() && !_quit_it.load()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    _pass_watch.wait(left);
  }
}

void WorkerThread::_wait_for_pass(std::chrono::steady_clock::time_point next_sweep) {
  if (!_settings.change_notification) {
    std::this_thread::sleep_for(_settings.pass_period);
    return;
  }
  // A wake that came before this wait (a quit during the pass) ends it at once.
  _pass_watch.wait(next_sweep - std::chrono::steady_clock::now());
}

bool WorkerThread::_monitor_pass(bool sweep) {
  // The snapshot keeps the sweep safe while it removes entries.
  if (sweep) {
    for (const auto& [key, prog] : progs->snapshot()) {
      if (prog->is_running() || prog->is_forking()) continue;
      krolib::log::info(fmt::format("detected program {} not running", render_key(key)));
      event_log::report(event_log::EventId::program_dropped, {render_key(key)});
      prog->dropped();
      progs->erase(key);
    }
  }

  if (_quit_it.load()) {
    krolib::log::info("detected quit signal, breaking out of loop");
    return false;
  }

  // A pass woken early serves only a signal file with a key in it: where the system tells no
  // closing of a file (Windows), the change may be its creation, before its writer wrote the key.
  // An empty one waits for the sweep's pass, which serves it as before.
  const auto ready = [sweep](const char* fn) {
    std::error_code ec;
    return signal_file_exists(fn) && (sweep || fs::file_size(fn, ec) > 0);
  };

  if (_start_file_left) _remove_served(start_signal_fn, _start_file_left);
  if (!_start_file_left && ready(start_signal_fn)) {
    krolib::log::info("found start file");
    const std::string key = read_signal_key(start_signal_fn);
    if (!refused_key(start_signal_fn, key) && !refused_path(key) && !progs->contains(key)) {
      const std::string fn = datadir + "/" + key;
      if (!definition_file_exists(fn)) {
        krolib::log::info(fmt::format("cannot load {} - file does not exist", render_key(key)));
      } else {
        auto prog = std::make_shared<Program>(fn, progs->program_settings());
        if (_record) prog->keep_record(key, _record);
        // Inserted whatever the start gives: a program that failed to start is dropped by the
        // next sweep unless it is forking.
        prog->start();
        progs->insert(key, std::move(prog));
      }
    }
    _remove_served(start_signal_fn, _start_file_left);
  }

  if (_stop_file_left) _remove_served(stop_signal_fn, _stop_file_left);
  if (!_stop_file_left && ready(stop_signal_fn)) {
    krolib::log::info("found stop file");
    const std::string key = read_signal_key(stop_signal_fn);
    if (refused_key(stop_signal_fn, key)) {
      // nothing is stopped
    } else if (const auto prog = progs->find(key)) {
      prog->stop();
      progs->erase(key);
    } else {
      krolib::log::info(fmt::format("cannot stop {} - not running", render_key(key)));
    }
    _remove_served(stop_signal_fn, _stop_file_left);
  }
  return true;
}

void WorkerThread::_remove_served(const char* fn, bool& left) {
  if (!signal_file_exists(fn)) {
    left = false;
    return;
  }
  try {
    remove_signal_file(fn);
    left = false;
  } catch (const krolib::OsError& error) {
    if (!left) krolib::log::warning(fmt::format("{}, removing it at a later pass", error.what()));
    left = true;
  }
}

}  // namespace davirezar
