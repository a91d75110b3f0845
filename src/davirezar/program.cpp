#include "davirezar/program.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "davirezar/event_log.h"
#include "davirezar/signal_files.h"
#include "davirezar/status_file.h"
#include "krolib/fs.h"
#include "krolib/logging.h"
#include "krolib/shlex.h"

namespace davirezar {

namespace fs = std::filesystem;

Program::Program(std::string fn_, ProgramSettings settings)
    : Definition(Definition::load(std::move(fn_))), _settings(settings) {}

Program::Program(const StopSettings& recorded, ProgramSettings settings)
    : Definition(Definition::of(recorded)), _settings(settings) {}

void Program::keep_record(std::string key, std::shared_ptr<LaunchRecordRef> record) {
  _record_key = std::move(key);
  _record = std::move(record);
}

void Program::adopt(std::shared_ptr<krolib::Process> proc) {
  _adopted = proc != nullptr;
  _set_proc(std::move(proc));
}

void Program::dropped() {
  _facts.dropped();
  if (_record) _record->ended(_record_key);
}

krolib::SpawnOptions Program::_spawn_options() const {
  return krolib::SpawnOptions{.window = window, .kill_tree = killtree};
}

std::string Program::_msg(std::string_view text) const { return fmt::format("{}: {}", render_key(fn), text); }

std::optional<std::int64_t> Program::_get_status() const {
  const StatusRead read = read_status(*status_fn);
  if (read.too_large && !_warned_too_large.exchange(true))
    krolib::log::warning(_msg(fmt::format("status file {} is larger than {} bytes, taken as no status",
                                          *status_fn, max_status_file_size)));
  return read.status;
}

Program::InstanceStatus Program::_instance_status() const {
  std::optional<krolib::FileStamp> at_spawn;
  {
    std::lock_guard lock(_proc_mutex);
    if (_spawn_status && !_spawn_status->reported) at_spawn = _spawn_status->at_spawn;
  }
  // The stamp before the read: a file written between the two is read as the new instance wrote
  // it, and once written since the spawn, whatever it reads later is the instance's too.
  const bool fresh = !at_spawn || krolib::file_stamp(*status_fn) != *at_spawn;
  const auto status = _get_status();
  if (at_spawn && fresh) {
    std::lock_guard lock(_proc_mutex);
    // Unless a new spawn came meanwhile (its stamp is of a file this look found changed already).
    if (_spawn_status && _spawn_status->at_spawn == *at_spawn) _spawn_status->reported = true;
  }
  return {status, fresh};
}

bool Program::_wait_for_report(const std::function<bool()>& given_up) {
  const auto test = [&] {
    const auto read = _instance_status();
    _facts.status_read(read.status);
    return read.fresh && read.status == status_running;
  };
  const std::string success = fmt::format("found correct status ({})", status_running);
  if (poll_file(test, *status_fn, starttimeout, success, _settings.poll_period, _settings.change_notification,
                given_up))
    return true;
  if (given_up && given_up()) {
    krolib::log::info(_msg("start given up: quit requested"));
    _facts.start_failed("start given up: quit requested");
    return false;
  }
  // A program that writes its status once and never again, as the old rule let it, still starts:
  // its 2 is taken, late and with a WARNING, rather than failing the start.
  if (starttimeout > 0) {
    const auto read = _instance_status();
    _facts.status_read(read.status);
    if (read.status == status_running) {
      if (read.fresh) {
        krolib::log::info(success);
        return true;
      }
      krolib::log::warning(_msg(fmt::format(
          "status 2 was left from before the start and never rewritten, taken as running at the StartTimeout ({}s)",
          starttimeout)));
      std::lock_guard lock(_proc_mutex);
      if (_spawn_status) _spawn_status->reported = true;
      return true;
    }
  }
  log_timeout(starttimeout);
  _facts.start_failed(fmt::format("no status 2 within {} s", starttimeout));
  return false;
}

bool Program::_wait_for_status(std::int64_t status, std::int64_t timeout) {
  const auto test = [&] {
    const auto read = _get_status();
    _facts.status_read(read);
    return read == status;
  };
  if (poll_file(test, *status_fn, timeout, fmt::format("found correct status ({})", status), _settings.poll_period,
                _settings.change_notification))
    return true;
  log_timeout(timeout);
  return false;
}

std::shared_ptr<krolib::Process> Program::proc() const {
  std::lock_guard lock(_proc_mutex);
  return _proc;
}

std::optional<long> Program::pid() const {
  std::lock_guard lock(_proc_mutex);
  return _pid;
}

void Program::remove_quit_file_left() const {
  const auto path = quit_path();
  if (!path) return;
  std::error_code ec;
  if (!fs::is_regular_file(krolib::path_from_utf8(*path), ec)) return;
  krolib::log::info(_msg(fmt::format("removing the quit file it left, {}", *path)));
  fs::remove(krolib::path_from_utf8(*path), ec);
}

void Program::_set_proc(std::shared_ptr<krolib::Process> proc) {
  std::optional<long> pid;
  if (proc) pid = proc->pid();
  std::shared_ptr<krolib::Process> old;
  {
    std::lock_guard lock(_proc_mutex);
    old = std::exchange(_proc, std::move(proc));
    _pid = pid;
  }
  // `old` lets go of the previous child outside the lock.
}

bool Program::start() { return start({}); }

bool Program::start(const std::function<bool()>& given_up) {
  if (const auto child = proc(); child && !child->poll()) {
    krolib::log::warning(
        _msg(fmt::format("already started with pid {}, not starting a second instance", child->pid())));
    return _started_ok;
  }
  krolib::log::info(_msg("starting"));
  _facts.starting();
  _started_ok = _start(given_up);
  _facts.started(_started_ok);
  if (!_started_ok) event_log::report(event_log::EventId::program_failed_to_start, {render_key(fn)});
  return _started_ok;
}

bool Program::_start(const std::function<bool()>& given_up) {
  // Taken before the spawn: whatever the new instance writes comes after it.
  std::optional<krolib::FileStamp> status_before;
  if (is_set(status_fn)) status_before = krolib::settled_file_stamp(*status_fn);
  const auto spawned = [&](std::shared_ptr<krolib::Process> child) {
    {
      std::lock_guard lock(_proc_mutex);
      if (status_before)
        _spawn_status = SpawnStatus{*status_before};
      else
        _spawn_status.reset();
    }
    _set_proc(std::move(child));
  };
  if (is_set(quitfile)) {
    krolib::log::debug(_msg("using popen"));
    try {
      spawned(krolib::Process::spawn(krolib::shlex_split(commandline), directory, _spawn_options()));
    } catch (const std::exception&) {
      krolib::log::exception(_msg("popen exception"));
      _facts.start_failed("its process could not be started");
      return false;
    }
  } else {
    spawned(krolib::Process::spawn(krolib::shlex_split(commandline), directory, _spawn_options()));
    krolib::log::warning(_msg(legacy_start_warning));
  }
  krolib::log::info(_msg(fmt::format("started {} with pid {}", commandline, pid().value_or(-1))));
  // Before the status wait: a supervisor killed while it waits must leave the child on record.
  if (_record) _record->started(_record_key, *proc(), stop_settings(), status_before);

  if (is_set(status_fn)) {
    krolib::log::info(_msg("waiting for correct status"));
    return _wait_for_report(given_up);
  }
  krolib::log::info(_msg("no status to wait for"));
  return true;
}

bool Program::stop() {
  krolib::log::info(_msg("stopping"));
  _facts.stopping();
  const bool ok = _stop();
  _facts.stopped();
  return ok;
}

bool Program::_stop() {
  if (!is_running()) {
    if (!is_forking()) {
      krolib::log::warning(_msg("trying to stop a program that is not running! doing nothing."));
      if (_record) _record->ended(_record_key);
      return true;
    }
    krolib::log::info(
        _msg("program is not running but this is a forking one, so going on with stopping steps"));
    _set_proc(nullptr);
  }
  // Only this thread changes the handle, so one copy serves the whole sequence.
  const auto child = proc();
  bool result = true;

  std::optional<std::string> quit_file_path;
  bool made_quit_file = false;
  if (is_set(quitfile)) {
    krolib::log::info(_msg(fmt::format("creating quit file {}", *quitfile)));
    std::error_code ec;
    if (!fs::is_directory(krolib::path_from_utf8(directory), ec)) {
      krolib::log::error(_msg(fmt::format("{} does not exist, not creating quit file", directory)));
    } else {
      quit_file_path = quit_path();
      if (fs::exists(fs::symlink_status(krolib::path_from_utf8(*quit_file_path), ec))) {
        krolib::log::warning(_msg("quit file already exists, doing nothing."));
      } else {
        try {
          create_quit_file(*quit_file_path, directory);
          made_quit_file = true;
        } catch (const std::exception&) {
          // The child must not outlive the supervisor because of a bad QuitFile: the waits, the
          // terminate and the kill below still end it.
          krolib::log::exception(_msg("cannot create quit file"));
          quit_file_path.reset();
        }
      }
    }
  } else if (child) {
    krolib::log::warning(_msg("no quitfile specified, using process.terminate"));
    child->terminate();
  } else {
    krolib::log::warning(_msg("no way to communicate with program"));
  }

  if (quit_file_path) {
    krolib::log::info(_msg("waiting for quit file to disappear"));
    result = wait_for_quitfile_disappear(*quit_file_path, stoptimeout, _settings.poll_period, _settings.change_notification);
  }
  if (is_set(status_fn)) {
    krolib::log::info(_msg("waiting for correct status"));
    result = _wait_for_status(status_stopped, stoptimeout);
  }
  if (child) {
    krolib::log::info(_msg("waiting for process to exit"));
    result = wait_for_process_exit(*child, stoptimeout, _settings.poll_period, _settings.change_notification);
    if (!result) {
      krolib::log::info(_msg("trying to terminate"));
      event_log::report(event_log::EventId::program_terminated, {render_key(fn)});
      child->terminate();
      result = wait_for_process_exit(*child, stoptimeout, _settings.poll_period, _settings.change_notification);
    }
    if (!result) {
      krolib::log::info(_msg("trying to kill"));
      event_log::report(event_log::EventId::program_killed, {render_key(fn)});
      child->kill();
      // Not our child: what keeps it from ending is nothing this supervisor can wait out.
      const std::optional<std::int64_t> limit = _adopted ? std::optional(stoptimeout) : std::nullopt;
      result = wait_for_process_exit(*child, limit, _settings.poll_period, _settings.change_notification);
      if (!result)
        krolib::log::error(_msg(fmt::format("pid {} is still there after the kill, going on without it", child->pid())));
    }
  }
  // The child has ended here, and a forking program's copy has had its waits: a quit file still
  // there is one nobody will take. Without either, the program (known by its status alone) may
  // still take it.
  if (made_quit_file && (child || is_forking())) remove_quit_file_left();
  _set_proc(nullptr);
  _adopted = false;
  if (_record) _record->ended(_record_key);

  if (is_set(exitcommandline)) {
    krolib::log::info(_msg(fmt::format("running exit commandline {}", *exitcommandline)));
    // A cleanup command's console window would only flash over the operator's screen.
    const int rc = krolib::run_to_end(krolib::shlex_split(*exitcommandline), directory,
                                      krolib::SpawnOptions{.no_console_window = true});
    krolib::log::info(_msg(fmt::format("exit commandline returned {}", rc)));
  }
  krolib::log::info(_msg("stopped"));
  return result;
}

std::optional<Program::ProcessEnd> Program::process_end() const {
  const auto child = proc();
  if (!child || !child->poll()) return std::nullopt;
  ProcessEnd end;
  end.pid = child->pid();
  end.signal = child->end_signal();
  if (!end.signal) end.exit_code = child->returncode().value_or(0);
  if (last_start()) end.ran = since_last_start();
  return end;
}

std::optional<std::chrono::system_clock::duration> Program::status_age() const {
  if (!is_set(status_fn)) return std::nullopt;
  std::error_code ec;
  const auto written = fs::last_write_time(krolib::path_from_utf8(*status_fn), ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::now() - written);
}

std::optional<std::chrono::steady_clock::time_point> Program::last_start() const {
  return _facts.copy().started_steady;
}

std::chrono::steady_clock::duration Program::since_last_start() const {
  const auto t0 = last_start();
  return t0 ? std::chrono::steady_clock::now() - *t0 : std::chrono::steady_clock::duration::zero();
}

bool Program::is_running() const {
  if (const auto child = proc()) return !child->poll();
  if (is_set(status_fn)) {
    const auto read = _instance_status();
    return read.fresh && read.status == status_running;
  }
  return true;
}

bool Program::is_stopped() const {
  if (const auto child = proc()) return child->poll();
  if (is_set(status_fn)) return _get_status() == status_stopped;
  return true;
}

}  // namespace davirezar
