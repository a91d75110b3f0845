#include "davirezar/worker.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "davirezar/event_log.h"
#include "davirezar/frame_ref.h"
#include "davirezar/signal_files.h"
#include "davirezar/status_file.h"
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
  const bool required_up = required_started(*progs, start_states);
  _record_run(run_t, start_duration, required_up);
  _report_start_phase(start_states, start_duration);
  krolib::log::debug(fmt::format("start_states: {}", render_results(start_states)));
  hide_frame();

  if (required_up) {
    krolib::log::info("all programs started, entering monitoring loop");
    _phase.set(Phase::waiting);
    _settle();
    _phase.set(Phase::monitoring);
    // A program that is not required and failed to start is retried here, by its Restart.
    for (const auto& [key, ok] : start_states)
      if (const auto prog = progs->find(key); !ok && prog && _run.load() && !_quit_it.load())
        _after_failed_start(key, prog);
    // A pass woken early serves the quit request, the restarts due and the signal files; the
    // sweep keeps its period.
    auto next_sweep = std::chrono::steady_clock::now();
    while (_run.load()) {
      const bool sweep = std::chrono::steady_clock::now() >= next_sweep;
      if (!_monitor_pass(sweep)) break;
      if (sweep) next_sweep = std::chrono::steady_clock::now() + _settings.pass_period;
      _wait_for_pass(_next_restart(next_sweep));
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
                          [this] { return _quit_requested(); }};
  const std::size_t stopped = stop_left_running(*_record, earlier, recovery);
  if (stopped > 0)
    krolib::log::info(fmt::format("stopped {} programs left running by an earlier supervisor in {:.3f}s", stopped,
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
  // A quit asked for while the step ran (it may take minutes) ends the run here.
  if (_quit_requested()) {
    krolib::log::info("quit requested before the start, not starting programs");
    return false;
  }
  return true;
}

void WorkerThread::_report_start_phase(const ResultMap& start_states, std::chrono::steady_clock::duration duration) {
  for (const auto& [key, ok] : start_states)
    if (const auto prog = progs->find(key); !ok && !(prog && !prog->required))
      return event_log::report(event_log::EventId::start_failed, {render_key(key)});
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
    std::this_thread::sleep_until(next_sweep);
    return;
  }
  // A wake that came before this wait (a quit during the pass) ends it at once.
  _pass_watch.wait(next_sweep - std::chrono::steady_clock::now());
}

bool WorkerThread::_quit_requested() const noexcept { return _quit_it.load() || !_run.load(); }

WorkerThread::Watch& WorkerThread::_watch_of(const std::string& key, const std::shared_ptr<Program>& prog) {
  auto it = _watches.find(key);
  if (it == _watches.end() || it->second.prog != prog)
    it = _watches.insert_or_assign(key, Watch{prog, RestartBackoff(prog->restart), std::nullopt, false}).first;
  return it->second;
}

WorkerThread::Watch* WorkerThread::_watch_if(const std::string& key, const std::shared_ptr<Program>& prog) {
  const auto it = _watches.find(key);
  return it != _watches.end() && it->second.prog == prog ? &it->second : nullptr;
}

bool WorkerThread::_has_ended(const Program& prog) {
  if (!prog.is_forking()) return !prog.is_running();
  // The started process of a forking program ends at once by design; the program is its status.
  if (prog.restart.mode == RestartMode::no || !is_set(prog.status_fn)) return false;
  return prog.facts().start_result() == true && get_status(*prog.status_fn) != status_running;
}

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::chrono::system_clock::time_point system_time_in(std::chrono::steady_clock::duration d) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace

void WorkerThread::_after_end(const std::string& key, const std::shared_ptr<Program>& prog) {
  krolib::log::info(fmt::format("detected program {} not running", render_key(key)));
  const std::string fn = render_key(prog->fn);
  const auto end = prog->process_end();
  const auto ran = end ? end->ran : prog->since_last_start();
  if (end) {
    // Every end the sweep finds is one nobody asked for: a stop takes the program out first.
    const std::string how = end->signal ? fmt::format("was ended by signal {}", *end->signal)
                                        : fmt::format("ended with exit code {}", end->exit_code.value_or(0));
    krolib::log::warning(fmt::format("{}: pid {} {} after {:.1f} s", fn, end->pid, how, seconds(ran)));
    prog->facts().ended(end->exit_code, end->signal);
  } else if (prog->is_forking()) {
    krolib::log::warning(fmt::format("{}: its status no longer reads 2, {:.1f} s after its start", fn, seconds(ran)));
    prog->facts().ended(std::nullopt, std::nullopt);
  }
  _restart_or_drop(key, prog, end ? end->failure() : true, ran);
}

void WorkerThread::_restart_or_drop(const std::string& key, const std::shared_ptr<Program>& prog, bool failure,
                                    std::chrono::steady_clock::duration ran) {
  Watch& w = _watch_of(key, prog);
  const auto d = w.backoff.after_end(failure, ran);
  const std::string fn = render_key(prog->fn);
  if (!d.restart) {
    if (d.limit_reached)
      krolib::log::error(fmt::format("{}: ended {} times in a row within RestartDelayMax ({:.1f} s) of its start, "
                                     "not restarted again (RestartLimit={})",
                                     fn, d.restarts + 1, seconds(prog->restart.delay_max), prog->restart.limit));
    return _drop(key, prog);
  }
  w.restart_at = std::chrono::steady_clock::now() + d.delay;
  w.stalled = false;
  prog->facts().restarting(system_time_in(d.delay));
  krolib::log::info(fmt::format("{}: restarting in {:.1f} s (restart {} in a row, at most {})", fn, seconds(d.delay),
                                d.restarts, prog->restart.limit));
}

void WorkerThread::_drop(const std::string& key, const std::shared_ptr<Program>& prog) {
  event_log::report(event_log::EventId::program_dropped, {render_key(key)});
  prog->dropped();
  progs->erase(key);
  _watches.erase(key);
}

void WorkerThread::_after_failed_start(const std::string& key, const std::shared_ptr<Program>& prog) {
  if (prog->restart.mode == RestartMode::no) return;
  const auto ran = prog->since_last_start();
  // Its child may live on without having reported: the next start must find it gone.
  if (const auto child = prog->proc(); child && !child->poll()) prog->stop();
  _restart_or_drop(key, prog, true, ran);
}

bool WorkerThread::_start_due_restarts() {
  // Nearly every pass has none due: no walk of the set then.
  if (_next_restart(std::chrono::steady_clock::time_point::max()) > std::chrono::steady_clock::now()) return true;
  for (const auto& [key, prog] : progs->snapshot()) {
    Watch* w = _watch_if(key, prog);
    if (!w || !w->restart_at || *w->restart_at > std::chrono::steady_clock::now()) continue;
    w->restart_at.reset();
    event_log::report(event_log::EventId::program_restarted,
                      {render_key(prog->fn), std::to_string(w->backoff.in_row())});
    if (prog->start([this] { return _quit_requested(); })) continue;
    if (_quit_requested()) return false;
    _after_failed_start(key, prog);
  }
  return true;
}

std::chrono::steady_clock::time_point WorkerThread::_next_restart(std::chrono::steady_clock::time_point later) const {
  for (const auto& [key, w] : _watches)
    if (w.restart_at && *w.restart_at < later) later = *w.restart_at;
  return later;
}

void WorkerThread::_judge_heartbeat(const std::string& key, const std::shared_ptr<Program>& prog) {
  const auto limit = prog->heartbeat_timeout;
  // Judged from the first report of the instance on: a slow start is the StartTimeout's business.
  if (limit <= std::chrono::steady_clock::duration::zero() || prog->facts().start_result() != true) return;
  const auto age = prog->status_age();
  if (!age) return;
  // Every program that opts in is looked at once a second: only a change of its state costs more
  // than the look itself.
  const Watch* known = _watch_if(key, prog);
  if ((*age > limit) == (known && known->stalled)) return;
  Watch& w = _watch_of(key, prog);
  const std::string fn = render_key(prog->fn);
  if (*age <= limit) {
    w.stalled = false;
    krolib::log::info(fmt::format("{}: its status file was rewritten, no longer stalled", fn));
    prog->facts().unstalled();
    return;
  }
  w.stalled = true;
  krolib::log::warning(fmt::format("{}: stalled: its status file was last written {:.1f} s ago, more than its "
                                   "HeartbeatTimeout of {:.1f} s",
                                   fn, std::chrono::duration<double>(*age).count(), seconds(limit)));
  prog->facts().stalled(std::chrono::system_clock::now() - *age);
  event_log::report(event_log::EventId::program_stalled, {fn, fmt::format("{:g}", seconds(limit))});
  if (!prog->stop_on_stall) return;
  krolib::log::info(fmt::format("{}: stopping it for its stall (OnStall=stop)", fn));
  const auto ran = prog->since_last_start();
  prog->stop();
  _restart_or_drop(key, prog, true, ran);
}

bool WorkerThread::_monitor_pass(bool sweep) {
  // The snapshot keeps the sweep safe while it removes entries.
  if (sweep) {
    for (const auto& [key, prog] : progs->snapshot()) {
      // One that waits for its restart has ended already.
      if (const Watch* w = _watch_if(key, prog); w && w->restart_at) continue;
      if (_has_ended(*prog))
        _after_end(key, prog);
      else
        _judge_heartbeat(key, prog);
    }
  }

  const auto quit_seen = [] {
    if (!_quit_it.load()) return false;
    krolib::log::info("detected quit signal, breaking out of loop");
    return true;
  };
  if (quit_seen()) return false;
  // Given up by a quit request: the loop leaves at once (the run flag is looked at next).
  if (!_start_due_restarts()) return !quit_seen();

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
        // next sweep unless it is forking, or retried by its Restart.
        const bool ok = prog->start();
        progs->insert(key, prog);
        _watches.erase(key);
        if (!ok) _after_failed_start(key, prog);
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
      // One that waits for its restart has ended already: its stop finds nothing to stop.
      if (const Watch* w = _watch_if(key, prog); w && w->restart_at)
        krolib::log::info(fmt::format("{}: restart called off", render_key(prog->fn)));
      prog->stop();
      progs->erase(key);
      _watches.erase(key);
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
