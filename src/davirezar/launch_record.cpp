#include "davirezar/launch_record.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "davirezar/status/history.h"
#include "davirezar/status/status.h"
#include "krolib/files.h"
#include "krolib/fs.h"
#include "krolib/logging.h"
#include "krolib/records.h"

namespace davirezar {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t status_running = 2;

// A key of a load list line that was no text stays no UTF-8: json_text makes it text, so that its
// line can be written (the key serves the later WARNING alone).
krolib::Value optional_text(const std::optional<std::string>& s) {
  return s ? krolib::Value(json_text(*s)) : krolib::Value();
}

krolib::Map line_of(const LaunchEntry& e) {
  krolib::Map m;
  m.append_unique("key", json_text(e.key));
  m.append_unique("fn", json_text(e.settings.fn));
  m.append_unique("pid", e.pid ? krolib::Value(static_cast<long long>(*e.pid)) : krolib::Value());
  m.append_unique("start_time",
                  e.start_time ? krolib::Value(static_cast<long long>(*e.start_time)) : krolib::Value());
  m.append_unique("forking", e.settings.forking);
  m.append_unique("directory", json_text(e.settings.directory));
  m.append_unique("status_fn", optional_text(e.settings.status_fn));
  m.append_unique("quitfile", optional_text(e.settings.quitfile));
  m.append_unique("stoptimeout", static_cast<long long>(e.settings.stoptimeout));
  m.append_unique("exitcommandline", optional_text(e.settings.exitcommandline));
  return m;
}

const std::string& text_of(const krolib::Map& m, std::string_view key) {
  const krolib::Value* v = m.find(key);
  if (!v || !v->is_text()) throw krolib::ValueError(fmt::format("no text {}", key));
  return v->as_text();
}

std::optional<std::string> optional_text_of(const krolib::Map& m, std::string_view key) {
  const krolib::Value* v = m.find(key);
  if (!v || v->is_absent()) return std::nullopt;
  return text_of(m, key);
}

std::optional<std::int64_t> optional_int_of(const krolib::Map& m, std::string_view key) {
  const krolib::Value* v = m.find(key);
  if (!v || v->is_absent()) return std::nullopt;
  if (!v->is_int()) throw krolib::ValueError(fmt::format("{} is not a whole number", key));
  return v->as_int();
}

LaunchEntry entry_of(const krolib::Map& m) {
  LaunchEntry e;
  e.key = text_of(m, "key");
  if (const auto pid = optional_int_of(m, "pid")) e.pid = static_cast<long>(*pid);
  if (const auto t = optional_int_of(m, "start_time")) e.start_time = static_cast<std::uint64_t>(*t);
  e.settings.fn = text_of(m, "fn");
  const krolib::Value* forking = m.find("forking");
  e.settings.forking = forking && forking->is_bool() && forking->as_bool();
  e.settings.directory = text_of(m, "directory");
  e.settings.status_fn = optional_text_of(m, "status_fn");
  e.settings.quitfile = optional_text_of(m, "quitfile");
  e.settings.stoptimeout = optional_int_of(m, "stoptimeout").value_or(0);
  e.settings.exitcommandline = optional_text_of(m, "exitcommandline");
  return e;
}

}  // namespace

LaunchRecord::LaunchRecord(std::string fn) : _fn(std::move(fn)) {}

std::vector<LaunchEntry> LaunchRecord::load() {
  std::vector<LaunchEntry> entries;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(krolib::path_from_utf8(_fn), ec))) return entries;
  try {
    const auto head = krolib::read_regular_file(_fn, max_launch_record_size);
    if (!head) throw krolib::ValueError("not a regular file");
    if (!head->complete) throw krolib::ValueError(fmt::format("larger than {} bytes", max_launch_record_size));
    // The record is written whole, so every line of it is one object: the JSON-lines reader's
    // leniency (it skips a line without "{...}") would take a damaged record for a shorter one.
    std::size_t lines = 0;
    std::string_view rest = head->bytes;
    while (!rest.empty()) {
      const auto end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      if (line.front() != '{' || line.back() != '}')
        throw krolib::ValueError(fmt::format("line {} is not one JSON object", lines + 1));
      ++lines;
    }
    std::istringstream in(head->bytes);
    for (const krolib::Map& line : krolib::read_jsons_raw(in)) {
      if (entries.size() == max_launch_record_entries)
        throw krolib::ValueError(fmt::format("more than {} programs", max_launch_record_entries));
      entries.push_back(entry_of(line));
    }
    if (entries.size() != lines) throw krolib::ValueError("a line is not one JSON object");
  } catch (const std::exception& e) {
    _set_aside(e.what());
    return {};
  }
  std::lock_guard lock(_mutex);
  _entries = entries;
  return entries;
}

void LaunchRecord::put(const LaunchEntry& entry) {
  std::lock_guard lock(_mutex);
  const auto it = std::find_if(_entries.begin(), _entries.end(), [&](const LaunchEntry& e) { return e.key == entry.key; });
  if (it != _entries.end())
    *it = entry;
  else
    _entries.push_back(entry);
  _write();
}

void LaunchRecord::remove(const std::string& key) {
  std::lock_guard lock(_mutex);
  const auto n = std::erase_if(_entries, [&](const LaunchEntry& e) { return e.key == key; });
  if (n > 0) _write();
}

std::vector<LaunchEntry> LaunchRecord::entries() const {
  std::lock_guard lock(_mutex);
  return _entries;
}

void LaunchRecord::_write() {
  std::string text;
  try {
    for (const LaunchEntry& e : _entries) text += krolib::to_json(line_of(e)) + "\n";
    if (text.empty()) {
      // Nothing runs: no file at all, which is also what an installation that never ran has.
      std::error_code ec;
      fs::remove(krolib::path_from_utf8(_fn), ec);
      if (ec) throw krolib::OsError(fmt::format("cannot remove {}", _fn), ec.value());
      return;
    }
    std::error_code ec;
    fs::create_directories(krolib::path_from_utf8(_fn).parent_path(), ec);
    krolib::write_file_atomically(_fn, text, _fn + "_");
  } catch (const std::exception& e) {
    _warn_once(fmt::format("launch record {} cannot be written: {}", _fn, e.what()));
  }
}

void LaunchRecord::_set_aside(const std::string& reason) {
  _warn_once(fmt::format("launch record {} cannot be read ({}), {}", _fn, reason, set_aside_damaged(_fn)));
}

void LaunchRecord::_warn_once(const std::string& message) {
  if (std::exchange(_warned, true)) return;
  krolib::log::warning(message);
}

std::size_t stop_left_running(LaunchRecord& record, const std::vector<LaunchEntry>& earlier,
                              const ProgramSettings& settings) {
  std::size_t stopped = 0;
  for (const LaunchEntry& e : earlier) {
    auto proc = e.pid && e.start_time ? krolib::Process::attach(*e.pid, *e.start_time) : nullptr;
    const bool forking_runs = e.settings.forking && e.settings.status_fn && !e.settings.status_fn->empty() &&
                              get_status(*e.settings.status_fn) == status_running;
    if (!proc && !forking_runs) {
      // Died with the supervisor, or its pid is another process's now: started as usual.
      record.remove(e.key);
      continue;
    }
    krolib::log::warning(fmt::format("{}: pid {} was left running by an earlier supervisor, stopping it",
                                     render_key(e.key), e.pid ? std::to_string(*e.pid) : "none"));
    std::shared_ptr<Program> prog;
    try {
      prog = std::make_shared<Program>(e.settings.fn, settings);
    } catch (const std::exception& error) {
      krolib::log::warning(fmt::format("{}: {}, stopping it with the recorded settings", render_key(e.key),
                                       error.what()));
      prog = std::make_shared<Program>(e.settings, settings);
    }
    if (proc) prog->adopt(std::move(proc));
    try {
      prog->stop();
    } catch (const std::exception&) {
      krolib::log::exception(fmt::format("{}: stop failed, going on with the next program", e.settings.fn));
    }
    // Also one the dead supervisor's stop had made, which this stop found already there.
    prog->remove_quit_file_left();
    record.remove(e.key);
    ++stopped;
  }
  return stopped;
}

}  // namespace davirezar
