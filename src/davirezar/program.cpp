#include "davirezar/program.h"

#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "davirezar/event_log.h"
#include "davirezar/launch_record.h"
#include "davirezar/signal_files.h"
#include "krolib/codec.h"
#include "krolib/configparser.h"
#include "krolib/error.h"
#include "krolib/files.h"
#include "krolib/folder_watch.h"
#include "krolib/fs.h"
#include "krolib/logging.h"
#include "krolib/root.h"
#include "krolib/shlex.h"

namespace davirezar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view general = definition_section;
constexpr int status_running = 2;
constexpr int status_stopped = 4;
constexpr std::string_view parent_prefix = "../";

// "../bin/x ../cfg/x.ini" => "/kro7/bin/x /kro7/cfg/x.ini"; "x ../cfg" stays as it is.
std::optional<std::string> rewrite_parent_paths(const std::string& fn, std::string_view key,
                                                std::optional<std::string> value) {
  if (!value || !value->starts_with(parent_prefix)) return value;
  const std::string target = krolib::installation_root() + "/";
  std::string out;
  std::string_view rest = *value;
  for (auto pos = rest.find(parent_prefix); pos != std::string_view::npos;
       pos = rest.find(parent_prefix)) {
    out.append(rest.substr(0, pos));
    out.append(target);
    rest.remove_prefix(pos + parent_prefix.size());
  }
  out.append(rest);
  krolib::log::warning(fmt::format("overriding {} of {} to {}", key, fn, out));
  return out;
}

// Sleeps between two tests of a file's wait: a poll period, or less when the file's folder
// reports a change first. The watch is made before the first test, so that a change between
// that test and the first sleep still ends the sleep.
class FileChangeWait {
 public:
  FileChangeWait(const std::string& fn, bool change_notification) {
    if (change_notification) _watch.emplace(krolib::FolderWatch::of_file(fn));
  }
  void operator()(std::chrono::milliseconds poll_period) {
    if (_watch)
      _watch->wait(poll_period);
    else
      std::this_thread::sleep_for(poll_period);
  }

 private:
  std::optional<krolib::FolderWatch> _watch;
};

// The loop the three waits share, up to the limit: true once `test` succeeded (its success line
// logged), false at the limit (logged by the caller). The elapsed time is tested before the first
// test, so a limit of 0 or less tests nothing. `sleep(poll_period)` returns after the period at
// the latest.
template <class Test, class Sleep>
bool poll(const Test& test, Sleep&& sleep, std::optional<std::int64_t> timeout, std::string_view success,
          std::chrono::milliseconds poll_period) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto limit = timeout ? std::chrono::duration<double>(static_cast<double>(*timeout))
                             : std::chrono::duration<double>::max();
  while (std::chrono::steady_clock::now() - t0 < limit) {
    if (test()) {
      krolib::log::info(success);
      return true;
    }
    sleep(poll_period);
  }
  return false;
}

void log_timeout(std::int64_t timeout) { krolib::log::error(fmt::format("timeout reached ({}s)", timeout)); }

// poll, logging ERROR "timeout reached ({timeout}s)" at the limit.
template <class Test, class Sleep>
bool poll_until(const Test& test, Sleep&& sleep, std::optional<std::int64_t> timeout, std::string_view success,
                std::chrono::milliseconds poll_period) {
  if (poll(test, std::forward<Sleep>(sleep), timeout, success, poll_period)) return true;
  log_timeout(*timeout);
  return false;
}

// Window=normal|minimized|hidden; a bad value is a ConversionError, which names the key.
krolib::WindowMode read_window(const krolib::KroConfigParser& cp) {
  const auto value = cp.get(general, "Window", std::nullopt);
  if (!is_set(value)) return krolib::WindowMode::normal;
  const std::string v = krolib::to_lower(*value);
  if (v == "normal") return krolib::WindowMode::normal;
  if (v == "minimized") return krolib::WindowMode::minimized;
  if (v == "hidden") return krolib::WindowMode::hidden;
  throw krolib::ConversionError(*value, fmt::format("window mode ({})", window_values), "Window",
                                std::string(general));
}

// KillTree=1 or 0, as the installation writes its booleans.
bool read_killtree(const krolib::KroConfigParser& cp) {
  const auto value = cp.get(general, "KillTree", std::nullopt);
  if (!is_set(value)) return false;
  if (*value == "1") return true;
  if (*value == "0") return false;
  throw krolib::ConversionError(*value, "flag (0 or 1)", "KillTree", std::string(general));
}

}  // namespace

std::string render_key(std::string_view key) { return krolib::printable(key); }

bool definition_file_exists(const std::string& fn) {
  std::error_code ec;
  return fn.find('\0') == std::string::npos && fs::is_regular_file(krolib::path_from_utf8(fn), ec);
}

krolib::KroConfigParser read_definition(const std::string& fn) {
  if (!definition_file_exists(fn))
    throw NoDefinitionFileError(fmt::format("file {} does not exist", render_key(fn)));
  // The test above keeps most FIFOs from being opened; the read itself would pass one replaced in
  // there meanwhile as "nothing there".
  const auto head = krolib::read_regular_file(fn, max_definition_file_size);
  if (!head) throw NoDefinitionFileError(fmt::format("file {} does not exist", render_key(fn)));
  if (!head->complete)
    throw DefinitionTooLargeError(
        fmt::format("file {} is larger than {} bytes", render_key(fn), max_definition_file_size));
  return krolib::KroConfigParser::from_bytes(head->bytes, std::string(krolib::KroConfigParser::default_encoding),
                                             fn);
}

StatusRead read_status(const std::string& fn) {
  try {
    // Bounded and without blocking: a FIFO or a link to /dev/zero at the path gives no status at
    // once, instead of a read that waits for good or grows without end.
    const auto head = krolib::read_regular_file(fn, max_status_file_size);
    if (!head) return {};
    if (!head->complete) return {std::nullopt, true};
    const auto parser = krolib::KroConfigParser::from_bytes(
        head->bytes, std::string(krolib::KroConfigParser::default_encoding), fn);
    return {parser.getint(general, "Status", std::nullopt)};
  } catch (const std::exception&) {
    // Programs rewrite their status file while we read it; a half-written file is "no status".
    return {};
  }
}

std::optional<std::int64_t> get_status(const std::string& fn) { return read_status(fn).status; }

bool wait_for_status(const std::string& fn, std::int64_t status, std::int64_t timeout,
                     std::chrono::milliseconds poll_period, bool change_notification) {
  return poll_until([&] { return get_status(fn) == status; }, FileChangeWait(fn, change_notification), timeout,
                    fmt::format("found correct status ({})", status), poll_period);
}

bool wait_for_quitfile_disappear(const std::string& fn, std::int64_t timeout,
                                 std::chrono::milliseconds poll_period, bool change_notification) {
  return poll_until(
      [&] {
        std::error_code ec;
        return !fs::is_regular_file(krolib::path_from_utf8(fn), ec);
      },
      FileChangeWait(fn, change_notification), timeout, "quit file is gone, good!", poll_period);
}

bool wait_for_process_exit(krolib::Process& proc, std::optional<std::int64_t> timeout,
                           std::chrono::milliseconds poll_period, bool change_notification) {
  return poll_until(
      [&] { return proc.poll(); },
      [&](std::chrono::milliseconds period) {
        if (change_notification)
          proc.wait_for(period);
        else
          std::this_thread::sleep_for(period);
      },
      timeout, "process is gone, good!", poll_period);
}

Program::Program(std::string fn_, ProgramSettings settings) : fn(std::move(fn_)), _settings(settings) {
  krolib::log::info(fmt::format("loading program settings from {}", render_key(fn)));
  const krolib::KroConfigParser cp = read_definition(fn);
  if (is_set(cp.get(general, "Name", std::nullopt))) krolib::log::warning(name_ignored_warning);
  commandline = *rewrite_parent_paths(fn, "CommandLine", cp.get(general, "CommandLine"));
  exitcommandline = cp.get(general, "ExitCommandLine", std::nullopt);
  isforking = cp.get(general, "IsForking", std::nullopt);
  directory = *rewrite_parent_paths(fn, "Directory", cp.get(general, "Directory"));
  status_fn = rewrite_parent_paths(fn, "StatusFilePath", cp.get(general, "StatusFilePath", std::nullopt));
  starttimeout = cp.getint(general, "StartTimeout");
  stoptimeout = cp.getint(general, "StopTimeout");
  quitfile = rewrite_parent_paths(fn, "QuitFile", cp.get(general, "QuitFile", std::nullopt));
  window = read_window(cp);
  killtree = read_killtree(cp);
}

Program::Program(const StopSettings& recorded, ProgramSettings settings)
    : fn(recorded.fn), _settings(settings) {
  if (recorded.forking) isforking.emplace(1, '1');
  directory = recorded.directory;
  status_fn = recorded.status_fn;
  stoptimeout = recorded.stoptimeout;
  quitfile = recorded.quitfile;
}

StopSettings Program::stop_settings() const {
  return StopSettings{fn, is_forking(), directory, status_fn, quitfile, stoptimeout};
}

void Program::keep_record(std::string key, std::shared_ptr<LaunchRecord> record) {
  _record_key = std::move(key);
  _record = std::move(record);
}

void Program::adopt(std::shared_ptr<krolib::Process> proc) {
  _adopted = proc != nullptr;
  _set_proc(std::move(proc));
}

void Program::dropped() {
  _facts.dropped();
  if (_record) _record->remove(_record_key);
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

bool Program::_wait_for_report() {
  const auto test = [&] {
    const auto read = _instance_status();
    _facts.status_read(read.status);
    return read.fresh && read.status == status_running;
  };
  const std::string success = fmt::format("found correct status ({})", status_running);
  if (poll(test, FileChangeWait(*status_fn, _settings.change_notification), starttimeout, success,
           _settings.poll_period))
    return true;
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
  return false;
}

bool Program::_wait_for_status(std::int64_t status, std::int64_t timeout) {
  return poll_until(
      [&] {
        const auto read = _get_status();
        _facts.status_read(read);
        return read == status;
      },
      FileChangeWait(*status_fn, _settings.change_notification), timeout,
      fmt::format("found correct status ({})", status), _settings.poll_period);
}

std::shared_ptr<krolib::Process> Program::proc() const {
  std::lock_guard lock(_proc_mutex);
  return _proc;
}

std::optional<long> Program::pid() const {
  std::lock_guard lock(_proc_mutex);
  return _pid;
}

std::optional<std::string> Program::quit_path() const {
  if (!is_set(quitfile)) return std::nullopt;
  return krolib::path_to_utf8(krolib::path_from_utf8(directory) / krolib::path_from_utf8(*quitfile));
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

bool Program::start() {
  if (const auto child = proc()) {
    krolib::log::warning(
        _msg(fmt::format("already started with pid {}, not starting a second instance", child->pid())));
    return _started_ok;
  }
  krolib::log::info(_msg("starting"));
  _facts.starting();
  _started_ok = _start();
  _facts.started(_started_ok);
  if (!_started_ok) event_log::report(event_log::EventId::program_failed_to_start, {render_key(fn)});
  return _started_ok;
}

bool Program::_start() {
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
      return false;
    }
  } else {
    spawned(krolib::Process::spawn(krolib::shlex_split(commandline), directory, _spawn_options()));
    krolib::log::warning(_msg(legacy_start_warning));
  }
  krolib::log::info(_msg(fmt::format("started {} with pid {}", commandline, pid().value_or(-1))));
  // Before the status wait: a supervisor killed while it waits must leave the child on record.
  if (_record) _record->put(launch_entry_of(_record_key, *proc(), stop_settings(), status_before));

  if (is_set(status_fn)) {
    krolib::log::info(_msg("waiting for correct status"));
    return _wait_for_report();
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
      if (_record) _record->remove(_record_key);
      return true;
    }
    krolib::log::info(
        _msg("program is not running but this is a forking one, so going on with stopping steps"));
    _set_proc(nullptr);
  }
  // Only this thread changes the handle, so one copy serves the whole sequence.
  const auto child = proc();
  bool result = true;

  std::optional<std::string> quit_path;
  bool made_quit_file = false;
  if (is_set(quitfile)) {
    krolib::log::info(_msg(fmt::format("creating quit file {}", *quitfile)));
    std::error_code ec;
    if (!fs::is_directory(krolib::path_from_utf8(directory), ec)) {
      krolib::log::error(_msg(fmt::format("{} does not exist, not creating quit file", directory)));
    } else {
      quit_path = this->quit_path();
      if (fs::exists(fs::symlink_status(krolib::path_from_utf8(*quit_path), ec))) {
        krolib::log::warning(_msg("quit file already exists, doing nothing."));
      } else {
        try {
          create_quit_file(*quit_path, directory);
          made_quit_file = true;
        } catch (const std::exception&) {
          // The child must not outlive the supervisor because of a bad QuitFile: the waits, the
          // terminate and the kill below still end it.
          krolib::log::exception(_msg("cannot create quit file"));
          quit_path.reset();
        }
      }
    }
  } else if (child) {
    krolib::log::warning(_msg("no quitfile specified, using process.terminate"));
    child->terminate();
  } else {
    krolib::log::warning(_msg("no way to communicate with program"));
  }

  if (quit_path) {
    krolib::log::info(_msg("waiting for quit file to disappear"));
    result = wait_for_quitfile_disappear(*quit_path, stoptimeout, _settings.poll_period, _settings.change_notification);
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
  if (_record) _record->remove(_record_key);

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
