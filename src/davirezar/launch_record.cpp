#include "davirezar/launch_record.h"

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "davirezar/event_log.h"
#include "davirezar/status_file.h"
#include "krolib/codec.h"
#include "krolib/files.h"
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

LaunchEntry launch_entry_of(std::string key, const krolib::Process& child, StopSettings settings) {
  LaunchEntry e;
  e.key = std::move(key);
  e.pid = child.pid();
  e.start_time = child.start_time();
  e.boot = krolib::boot_id().value_or("");
  e.exe = krolib::process_executable(child.pid()).value_or("");
  e.spawned = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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
    if (!expected || !same_file(*exe, *expected))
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
      krolib::log::info("quit requested, the rest of the launch record stays for the next start");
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
      if (judged.proc) {
        krolib::log::warning(fmt::format("{}: pid {} was left running by an earlier supervisor, stopping it",
                                         render_key(e.key), *e.pid));
      } else if (forking && judged.started_process_gone && is_set(status_fn) && get_status(*status_fn) == status_running) {
        // Its started process handed over to a copy and ended long ago: only the status file tells
        // that the copy runs.
        krolib::log::warning(fmt::format(
            "{}: {}, and its status file reads 2: its copy was left running by an earlier supervisor, stopping it",
            render_key(e.key), e.pid ? fmt::format("its started process {} has ended", *e.pid) : "no process recorded"));
      } else {
        // A forking program whose start was under way (its status file not yet reporting the new
        // copy) is taken up here once the readiness rule can tell a fresh report from an old one.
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
