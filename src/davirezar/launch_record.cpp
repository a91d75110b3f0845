#include "davirezar/launch_record.h"

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "davirezar/event_log.h"
#include "davirezar/signal_files.h"
#include "davirezar/status_file.h"
#include "krolib/codec.h"
#include "krolib/files.h"
#include "krolib/folder_watch.h"
#include "krolib/fs.h"
#include "krolib/logging.h"
#include "krolib/process.h"
#include "krolib/records.h"
#include "krolib/root.h"
#include "krolib/shlex.h"

namespace davirezar {

namespace fs = std::filesystem;

namespace {

// A key of a load list line that was no text stays no UTF-8: json_text makes it text, so that its
// line can be written (the key serves the later WARNING alone).
std::optional<std::string> optional_json_text(const std::optional<std::string>& s) {
  return s ? std::optional<std::string>(krolib::json_text(*s)) : std::nullopt;
}

LaunchEntry as_text(LaunchEntry e) {
  e.key = krolib::json_text(e.key);
  e.exe = krolib::json_text(e.exe);
  e.settings.fn = krolib::json_text(e.settings.fn);
  e.settings.directory = krolib::json_text(e.settings.directory);
  e.settings.status_fn = optional_json_text(e.settings.status_fn);
  e.settings.quitfile = optional_json_text(e.settings.quitfile);
  return e;
}

}  // namespace

LaunchEntry launch_entry_of(std::string key, const krolib::Process& child, StopSettings settings,
                            std::optional<krolib::FileStamp> status_stamp) {
  LaunchEntry e;
  e.key = std::move(key);
  e.pid = child.pid();
  e.start_time = child.start_time();
  e.boot = krolib::boot_id().value_or("");
  e.exe = krolib::process_executable(child.pid()).value_or("");
  e.spawned = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  e.status_stamp = status_stamp;
  e.settings = std::move(settings);
  return e;
}

LaunchRecord::LaunchRecord(std::string fn) : _file(std::move(fn), "launch record") {}

std::vector<LaunchEntry> LaunchRecord::load() {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(krolib::path_from_utf8(_file.fn()), ec);
  if (!fs::exists(st)) return {};
  // A link would let whoever can write the folder have any file read as the record, and the
  // set-aside rename moves the link, not what it names.
  if (fs::is_symlink(st)) {
    _file.set_aside("a link");
    return {};
  }
  LaunchRecordText text;
  try {
    const auto head = krolib::read_regular_file(_file.fn(), max_launch_record_size);
    if (!head) throw krolib::ValueError("not a regular file");
    if (!head->complete) throw krolib::ValueError(fmt::format("larger than {} bytes", max_launch_record_size));
    text = parse_launch_record(head->bytes);
  } catch (const std::exception& e) {
    text.error = e.what();
  }
  if (text.error) {
    _file.set_aside(*text.error);
    return {};
  }
  std::lock_guard lock(_mutex);
  _entries = text.entries;
  return text.entries;
}

void LaunchRecord::put(const LaunchEntry& entry) {
  std::lock_guard lock(_mutex);
  const std::string key = krolib::json_text(entry.key);
  const auto it = std::find_if(_entries.begin(), _entries.end(), [&](const LaunchEntry& e) { return e.key == key; });
  if (it != _entries.end())
    *it = as_text(entry);
  else
    _entries.push_back(as_text(entry));
  _write();
}

void LaunchRecord::remove(const std::string& key) {
  std::lock_guard lock(_mutex);
  const std::string text_key = krolib::json_text(key);
  const auto n = std::erase_if(_entries, [&](const LaunchEntry& e) { return e.key == text_key; });
  if (n > 0) _write();
}

std::vector<LaunchEntry> LaunchRecord::entries() const {
  std::lock_guard lock(_mutex);
  return _entries;
}

void LaunchRecord::_write() {
  std::string text;
  try {
    for (const LaunchEntry& e : _entries) text += krolib::to_json(launch_line(e)) + "\n";
  } catch (const std::exception& e) {
    _file.warn_once(fmt::format("launch record {} cannot be written: {}", _file.fn(), e.what()));
    return;
  }
  // Nothing runs: no file at all, which is also what an installation that never ran has.
  if (text.empty())
    _file.remove();
  else
    _file.rewrite(text);
}

namespace {

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(krolib::path_from_utf8(a), krolib::path_from_utf8(b), ec);
}

// `path` lies inside the installation's root, links resolved.
bool inside_root(const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(krolib::path_from_utf8(krolib::installation_root()), ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(krolib::path_from_utf8(path), ec);
  if (ec) return false;
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return q != p.end();
}

// The executable that the definition's CommandLine starts, found as the start finds it.
std::optional<std::string> definition_executable(const Program& prog) {
  try {
    const auto argv = krolib::shlex_split(prog.commandline);
    if (argv.empty()) return std::nullopt;
    return krolib::find_program(argv[0], prog.directory);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A script that the definition starts runs as its interpreter, given the script's path (Linux
// passes the interpreter, at most one argument of its "#!" line, then the path the start used):
// the interpreter alone would prove nothing, every shell on the machine runs it.
bool runs_script(long pid, const std::string& exe, const std::string& script, const std::string& directory) {
  const auto interpreter = krolib::script_interpreter(script, directory);
  if (!interpreter || !same_file(exe, *interpreter)) return false;
  const auto args = krolib::process_arguments(pid);
  if (!args) return false;
  for (std::size_t i = 1; i < std::min<std::size_t>(args->size(), 3); ++i) {
    const fs::path given = krolib::path_from_utf8((*args)[i]);
    const fs::path path = given.is_absolute() ? given : krolib::path_from_utf8(directory) / given;
    if (same_file(krolib::path_to_utf8(path), script)) return true;
  }
  return false;
}

// What the record's claim about one process comes to.
struct Judged {
  // The very process recorded, proved one of the installation's programs.
  std::shared_ptr<krolib::Process> proc;
  // Why no process is taken.
  std::string why_not;
  // The recorded process is gone (ended, its pid another's now, none recorded): a forking
  // program's copy may run on all the same.
  bool started_process_gone = false;
};

Judged judge_process(const LaunchEntry& e, const Program* definition) {
  if (e.refused) return {nullptr, *e.refused};
  if (!e.pid || !e.start_time) return {nullptr, "no process recorded", true};
  const long pid = *e.pid;
  if (pid == krolib::current_pid()) return {nullptr, fmt::format("pid {} is this supervisor's own", pid)};
  if (pid == krolib::parent_pid()) return {nullptr, fmt::format("pid {} is this supervisor's parent's", pid)};
  auto proc = krolib::Process::attach(pid, *e.start_time);
  if (!proc) {
    if (krolib::process_start_time(pid))
      return {nullptr, fmt::format("pid {} is another process now (it started at another time)", pid), true};
    return {nullptr, fmt::format("pid {} has ended", pid), true};
  }
  const auto exe = krolib::process_executable(pid);
  if (!exe) return {nullptr, fmt::format("pid {} does not tell its executable", pid)};
  if (e.exe.empty() || !same_file(*exe, e.exe))
    return {nullptr, fmt::format("pid {} runs {}, not the recorded {}", pid, *exe, e.exe.empty() ? "(none)" : e.exe)};
  if (definition) {
    const auto expected = definition_executable(*definition);
    if (!expected || !(same_file(*exe, *expected) || runs_script(pid, *exe, *expected, definition->directory)))
      return {nullptr, fmt::format("pid {} runs {}, not {} that its definition starts", pid, *exe,
                                   expected.value_or("(none found)"))};
  } else if (!inside_root(*exe)) {
    return {nullptr, fmt::format("pid {} runs {}, outside the installation's {}, and its definition is gone", pid,
                                 *exe, krolib::installation_root())};
  }
  return {std::move(proc), {}};
}

// The stop phase's order: the start list's programs in reverse, then the others as started.
std::vector<const LaunchEntry*> stop_order(const std::vector<LaunchEntry>& earlier,
                                           const std::vector<std::string>& start_list) {
  std::vector<const LaunchEntry*> order;
  for (auto key = start_list.rbegin(); key != start_list.rend(); ++key)
    for (const LaunchEntry& e : earlier)
      if (e.key == *key && std::find(order.begin(), order.end(), &e) == order.end()) order.push_back(&e);
  for (const LaunchEntry& e : earlier)
    if (std::find(order.begin(), order.end(), &e) == order.end()) order.push_back(&e);
  return order;
}

// The readiness rule of the start: a 2 is the started instance's report once the status file
// differs from the spawn's stamp (the stamp before the read, as the start takes it). Without a
// recorded stamp (an older record) a 2 counts as it reads.
bool reported(const LaunchEntry& e, const std::string& status_fn) {
  const bool fresh = !e.status_stamp || krolib::file_stamp(status_fn) != *e.status_stamp;
  return fresh && get_status(status_fn) == status_running;
}

// What is left of the StartTimeout counted from the recorded spawn, in seconds. A clock set back
// since the spawn makes the spawn look later: never more than a whole StartTimeout from now.
double start_time_left(const LaunchEntry& e, std::int64_t starttimeout) {
  if (!e.spawned || starttimeout <= 0) return 0;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double limit = static_cast<double>(starttimeout);
  return std::clamp(limit - std::max(now - *e.spawned, 0.0), 0.0, limit);
}

enum class StartWait { reported, timed_out, ended, quit };

// The start's wait for its report, taken up where the killed supervisor left it, for `left`
// seconds; `alone`, a process that is the program itself (not a forking one's starter), ends it
// when it ends. A quit request ends it at the next poll.
StartWait wait_for_report(const LaunchEntry& e, const std::string& status_fn, krolib::Process* alone, double left,
                          const Recovery& recovery) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(left));
  std::optional<krolib::FolderWatch> watch;
  if (recovery.settings.change_notification) watch.emplace(krolib::FolderWatch::of_file(status_fn));
  for (;;) {
    if (recovery.quit_requested && recovery.quit_requested()) return StartWait::quit;
    if (reported(e, status_fn)) return StartWait::reported;
    if (alone && alone->poll()) return StartWait::ended;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return StartWait::timed_out;
    const auto period = std::min<std::chrono::steady_clock::duration>(end - now, recovery.settings.poll_period);
    if (watch)
      watch->wait(period);
    else
      std::this_thread::sleep_for(period);
  }
}

void log_quit_requested() { krolib::log::info("quit requested, the rest of the launch record stays for the next start"); }

void not_used(LaunchRecord& record, const LaunchEntry& e, std::string_view why) {
  krolib::log::warning(fmt::format("{}: {}: not taken for a program left running", render_key(e.key), why));
  record.remove(e.key);
}

}  // namespace

std::size_t stop_left_running(LaunchRecord& record, const std::vector<LaunchEntry>& earlier, const Recovery& recovery) {
  // Nothing of another boot of the machine can still run: its pids and start times name other
  // processes now, or none.
  std::vector<const LaunchEntry*> current;
  for (const LaunchEntry& e : earlier)
    if (e.boot.empty() || krolib::is_current_boot(e.boot)) current.push_back(&e);
  if (current.empty() && !earlier.empty()) {
    krolib::log::info(fmt::format("launch record {} is of an earlier boot of the machine, nothing of it can still run",
                                  record.fn()));
    for (const LaunchEntry& e : earlier) record.remove(e.key);
    return 0;
  }

  std::size_t stopped = 0;
  for (const LaunchEntry* entry : stop_order(earlier, recovery.start_list)) {
    const LaunchEntry& e = *entry;
    if (recovery.quit_requested && recovery.quit_requested()) {
      log_quit_requested();
      break;
    }
    if (std::find(current.begin(), current.end(), entry) == current.end()) {
      krolib::log::info(fmt::format("{}: recorded in an earlier boot of the machine, it cannot still run", render_key(e.key)));
      record.remove(e.key);
      continue;
    }
    if (e.boot.empty()) {
      not_used(record, e, "recorded without the boot of the machine");
      continue;
    }
    // The key chooses the definition, and with it the exit command: one that leads out of the
    // data directory counts only when this run's start list (the installation's load list, or the
    // command line) names it too, as a `start` file could not.
    if (key_leads_out_of_datadir(e.key) &&
        std::find(recovery.start_list.begin(), recovery.start_list.end(), e.key) == recovery.start_list.end()) {
      not_used(record, e, "its key is no file name of the data directory, nor in the start list");
      continue;
    }
    try {
      const std::string fn = recovery.datadir + "/" + e.key;
      std::shared_ptr<Program> prog;
      std::string gone;
      if (!definition_file_exists(fn)) {
        gone = fmt::format("file {} does not exist", render_key(fn));
      } else {
        try {
          prog = std::make_shared<Program>(fn, recovery.settings);
        } catch (const std::exception& error) {
          gone = error.what();
        }
      }
      Judged judged = judge_process(e, prog.get());
      const bool forking = prog ? prog->is_forking() : e.settings.forking;
      const auto status_fn = prog ? prog->status_fn : e.settings.status_fn;
      // A start still under way when the supervisor died: what it started, or a forking program's
      // copy, may report yet. Made a quit file before it is up, a program may never see it, and a
      // forking one's copy would then run on beside the one started next.
      bool start_timed_out = false;
      if (prog && is_set(status_fn) && (judged.proc || (forking && judged.started_process_gone)) &&
          !reported(e, *status_fn)) {
        if (const double left = start_time_left(e, prog->starttimeout); left > 0) {
          krolib::log::info(fmt::format("{}: its start was under way, waiting up to {:.1f}s for its status file's report",
                                        render_key(e.key), left));
          const auto t0 = std::chrono::steady_clock::now();
          const StartWait waited = wait_for_report(e, *status_fn, forking ? nullptr : judged.proc.get(), left, recovery);
          if (waited == StartWait::quit) {
            log_quit_requested();
            break;
          }
          if (waited == StartWait::reported)
            krolib::log::info(fmt::format("{}: its start reported after {:.1f}s", render_key(e.key),
                                          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));
          start_timed_out = waited == StartWait::timed_out;
          if (start_timed_out)
            krolib::log::info(fmt::format("{}: no report within its StartTimeout ({}s)", render_key(e.key),
                                          prog->starttimeout));
          // A forking program's starter leaves once its copy runs.
          if (judged.proc && judged.proc->poll()) {
            judged = {nullptr, fmt::format("pid {} has ended", *e.pid), true};
          }
        }
      }
      if (judged.proc) {
        krolib::log::warning(fmt::format("{}: pid {} was left running by an earlier supervisor, stopping it",
                                         render_key(e.key), *e.pid));
      } else if (forking && judged.started_process_gone && is_set(status_fn) &&
                 (start_timed_out || get_status(*status_fn) == status_running)) {
        // Its started process handed over to a copy and ended: only the status file tells that the
        // copy runs. One that did not report in time is stopped all the same, as the failed start
        // would have been.
        const std::string started =
            e.pid ? fmt::format("its started process {} has ended", *e.pid) : "no process recorded";
        if (start_timed_out && get_status(*status_fn) != status_running)
          krolib::log::warning(fmt::format(
              "{}: {}, and its start did not report in time: a copy it left may come up, stopping it",
              render_key(e.key), started));
        else
          krolib::log::warning(fmt::format(
              "{}: {}, and its status file reads 2: its copy was left running by an earlier supervisor, stopping it",
              render_key(e.key), started));
      } else {
        not_used(record, e, judged.why_not);
        continue;
      }
      if (!prog) {
        StopSettings s = e.settings;
        s.fn = fn;
        prog = std::make_shared<Program>(s, recovery.settings);
        krolib::log::warning(fmt::format(
            "{}: its definition is gone ({}), stopping it with the recorded StopTimeout of {}s and quit file {}, "
            "without an exit command",
            render_key(e.key), gone, s.stoptimeout, s.quitfile.value_or("(none)")));
      }
      // A forking program's started pid has ended: the event names no pid as running.
      const std::string pid = judged.proc ? std::to_string(*e.pid) : "none";
      if (judged.proc) prog->adopt(std::move(judged.proc));
      prog->stop();
      // Also one the dead supervisor's stop had made, which this stop found already there.
      prog->remove_quit_file_left();
      event_log::report(event_log::EventId::left_running_stopped, {render_key(e.key), pid});
      ++stopped;
    } catch (const std::exception&) {
      krolib::log::exception(fmt::format("{}: stop failed, going on with the next program", render_key(e.key)));
    }
    record.remove(e.key);
  }
  return stopped;
}

}  // namespace davirezar
