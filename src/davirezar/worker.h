// WorkerThread: starts all programs of the start list, watches them once a second (drops dead
// ones, or restarts them with back-off as their Restart says; judges their heartbeat; serves the
// `start` and `stop` signal files; leaves on the quit or run flag) and stops them all at the end.
// A restart's delay is a deadline of the loop's wait, never a sleep: the other programs, the
// signal files and a quit request are served meanwhile. Also the process-wide quit flag and `quit_callback`, which sets it.
// An error escaping the body is logged ("unhandled exception in worker thread", then the thread
// hook's CRITICAL line); the worker then still runs its stop phase, ends, and reports through
// `ended_by_error` that the run failed.
// Fixed by the installation's interface, kept as they are: `_quit_it`, `quit_callback`, and of
// `WorkerThread` `run`, `run__`, `quit`, `get_progress`, `progs`, `start_list`, `datadir`, `_run`.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "davirezar/history.h"
#include "davirezar/launch_record.h"
#include "davirezar/phase.h"
#include "davirezar/program_set.h"
#include "davirezar/restart_policy.h"
#include "krolib/folder_watch.h"
#include "krolib/thread.h"

namespace davirezar {

// The periods the worker waits; the defaults are the supervisor's, tests shorten them.
struct WorkerSettings {
  std::chrono::milliseconds settle_period{5000};  // after all programs started
  std::chrono::milliseconds pass_period{1000};    // between two liveness sweeps
  // On, a quit request, `quit()` and a `start` or `stop` file are served at once instead of at
  // the next sweep; off, every pass waits its period, as before: the benchmarks' baseline.
  bool change_notification = true;
};

// The quit flag: set by quit_callback (the quit-file watcher's thread) and request_quit (the quit
// signals' thread, the window at the end of the session), never cleared.
extern std::atomic<bool> _quit_it;
// INFO "quit file callback", then request_quit().
void quit_callback();
// Sets the quit flag and wakes every worker's monitoring loop to act on it; safe from any thread.
void request_quit();

class WorkerThread {
 public:
  WorkerThread(std::shared_ptr<ProgramSet> progs, std::vector<std::string> start_list,
               std::string datadir, WorkerSettings settings = {});
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  void start();
  void join();
  bool is_alive() const noexcept;
  // Clears the run flag and returns at once.
  void quit() noexcept;
  // Share of running programs, 0 to 1; safe from any thread.
  double get_progress() const;
  bool running_flag() const noexcept { return _run.load(); }
  // True once an error escaped the body (the stop phase then ran all the same).
  bool ended_by_error() const noexcept { return _ended_by_error.load(); }
  // The default name of an unnamed thread ("Thread-N"), as the error hook reports it.
  const std::string& name() const noexcept { return _thread.name(); }

  void run();

  // Where the worker appends a record after its start phase, and whose last runs the status
  // shows; set before start(), none by default.
  void set_history(std::shared_ptr<RunHistory> history) { _history = std::move(history); }
  // The record of what runs: read first, to stop what an earlier supervisor left running, then
  // kept by every start, stop and drop. Set before start(), none by default.
  void set_launch_record(std::shared_ptr<LaunchRecord> record) { _record = std::move(record); }
  // What the status view takes its snapshot of besides the program set; safe from any thread,
  // never waits for the worker.
  const PhaseTracker& phase() const noexcept { return _phase; }
  const RunHistory* history() const noexcept { return _history.get(); }

  std::shared_ptr<ProgramSet> progs;
  const std::vector<std::string> start_list;
  const std::string datadir;

 private:
  void run__();
  // One monitoring pass without its sleep: sweep (when `sweep`), quit check, the restarts that
  // are due, `start` and `stop` files. False when the quit flag ends the loop.
  bool _monitor_pass(bool sweep);
  // Until `next_sweep`, or less when a quit or a signal file asks for a pass first.
  void _settle();
  void _wait_for_pass(std::chrono::steady_clock::time_point next_sweep);
  // Removes the signal file `fn` once served. One that cannot be removed yet (on Windows its
  // writer may still hold it open) stays `left`: a later pass removes it, and never serves it twice.
  static void _remove_served(const char* fn, bool& left);

  // What the monitoring keeps of one program besides its facts: its back-off, when its restart
  // is due, whether it is stalled. Of the program it names: a key that gets a new program (a
  // `start` file after a drop) starts afresh.
  struct Watch {
    std::shared_ptr<Program> prog;
    RestartBackoff backoff;
    std::optional<std::chrono::steady_clock::time_point> restart_at;
    bool stalled = false;
  };
  Watch& _watch_of(const std::string& key, const std::shared_ptr<Program>& prog);
  // The watch of this very program; nullptr when there is none (or only one of an earlier program).
  Watch* _watch_if(const std::string& key, const std::shared_ptr<Program>& prog);
  // Its process ended (a forking program: its status stopped reading 2) without being asked to.
  static bool _has_ended(const Program& prog);
  // "detected program {key} not running", how it ended, then the restart policy's decision.
  void _after_end(const std::string& key, const std::shared_ptr<Program>& prog);
  // A start that failed in monitoring (a restart, a `start` file) or, with Required=0, in the
  // start phase: with Restart set, a child that lives without having reported gets the graded
  // stop, and the policy takes it as a failure. Without Restart, nothing changes.
  void _after_failed_start(const std::string& key, const std::shared_ptr<Program>& prog);
  // Restarts after the back-off's delay, or drops the program (ERROR at the restart limit).
  void _restart_or_drop(const std::string& key, const std::shared_ptr<Program>& prog, bool failure,
                        std::chrono::steady_clock::duration ran);
  void _drop(const std::string& key, const std::shared_ptr<Program>& prog);
  // Starts the programs whose restart is due; false when a quit request gave one up.
  bool _start_due_restarts();
  // The earliest restart due, or `later` when none comes before it.
  std::chrono::steady_clock::time_point _next_restart(std::chrono::steady_clock::time_point later) const;
  // HeartbeatTimeout: stalled (WARNING, OnStall=stop: the graded stop and the restart policy)
  // or recovered (INFO).
  void _judge_heartbeat(const std::string& key, const std::shared_ptr<Program>& prog);
  bool _quit_requested() const noexcept;
  friend void request_quit();
  // Shows the window, stops the start list in reverse order and then the programs `start` files
  // added, each on its own (one program's error does not keep the others running).
  void _stop_phase();
  // Stops what the record says an earlier supervisor left running; false when a quit request
  // came meanwhile (nothing is then started).
  bool _stop_left_running();

  void _record_run(std::chrono::system_clock::time_point t, std::chrono::steady_clock::duration duration,
                   bool all_started);
  // The start phase's end in the Event Log: every program started, or the first that did not.
  void _report_start_phase(const ResultMap& start_states, std::chrono::steady_clock::duration duration);

  // Set at construction, read by the worker thread only.
  WorkerSettings _settings;
  // A served start or stop file that could not be removed yet; worker thread only.
  bool _start_file_left = false;
  bool _stop_file_left = false;
  // Set before the start; then used by the worker and (its last runs) by the connection threads.
  std::shared_ptr<RunHistory> _history;
  std::shared_ptr<LaunchRecord> _record;
  // Written by the worker, read by the connection threads.
  PhaseTracker _phase;
  // Worker thread only, by program key.
  std::map<std::string, Watch> _watches;
  // Written by the main thread and the control endpoint's request threads, read by the worker.
  std::atomic<bool> _run{true};
  // Written by the worker, read by the main thread after the join.
  std::atomic<bool> _ended_by_error{false};
  // The working directory's `start` and `stop`; the worker waits on it, quit() and request_quit()
  // wake it from their threads.
  krolib::FolderWatch _pass_watch;
  // Last, so that it is joined before the members its body uses are destroyed.
  krolib::Thread _thread;
};

}  // namespace davirezar
