#include "davirezar/launch_entry.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/fs.h"
#include "krolib/records.h"

namespace davirezar {

namespace {

namespace fs = std::filesystem;

krolib::Value optional_text(const std::optional<std::string>& s) { return s ? krolib::Value(*s) : krolib::Value(); }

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

// The stamp's numbers are unsigned; JSON's whole numbers here are signed 64-bit, so the bits are
// kept as they are (a Windows file id may use the top one).
krolib::Value stamp_line(const krolib::FileStamp& s) {
  krolib::Map m;
  m.append_unique("present", s.present);
  if (s.present) {
    m.append_unique("volume", static_cast<long long>(s.volume));
    m.append_unique("file_id", static_cast<long long>(s.file_id));
    m.append_unique("write_time_ns", static_cast<long long>(s.write_time_ns));
    m.append_unique("size", static_cast<long long>(s.size));
  }
  return krolib::Value(std::move(m));
}

// A stamp that is not one of ours is no stamp: the status file then counts as it reads, as for
// an older record.
std::optional<krolib::FileStamp> stamp_of(const krolib::Map& line) {
  const krolib::Value* v = line.find("status_stamp");
  if (!v || !v->is_map()) return std::nullopt;
  const krolib::Map& m = v->as_map();
  const krolib::Value* present = m.find("present");
  if (!present || !present->is_bool()) return std::nullopt;
  krolib::FileStamp s;
  if (!present->as_bool()) return s;
  const auto field = [&](std::string_view key) -> std::optional<std::int64_t> {
    const krolib::Value* f = m.find(key);
    if (!f || !f->is_int()) return std::nullopt;
    return f->as_int();
  };
  const auto volume = field("volume"), file_id = field("file_id"), time = field("write_time_ns"), size = field("size");
  if (!volume || !file_id || !time || !size) return std::nullopt;
  s.present = true;
  s.volume = static_cast<std::uint64_t>(*volume);
  s.file_id = static_cast<std::uint64_t>(*file_id);
  s.write_time_ns = *time;
  s.size = static_cast<std::uint64_t>(*size);
  return s;
}

LaunchEntry entry_of(const krolib::Map& m) {
  LaunchEntry e;
  e.key = text_of(m, "key");
  e.settings.fn = text_of(m, "fn");
  e.settings.directory = text_of(m, "directory");
  const auto pid = optional_int_of(m, "pid");
  if (const auto t = optional_int_of(m, "start_time")) {
    if (*t < 0) throw krolib::ValueError("start_time is negative");
    e.start_time = static_cast<std::uint64_t>(*t);
  }
  // Pid 1 is the system's first process and 0 or less a group of processes: none of them is a
  // program's, whatever else the line says.
  if (pid && *pid <= 1)
    e.refused = fmt::format("pid {} is no program's", *pid);
  else if (pid && *pid > std::numeric_limits<std::int32_t>::max())
    e.refused = fmt::format("pid {} is no process's", *pid);
  else if (pid)
    e.pid = static_cast<long>(*pid);
  e.boot = optional_text_of(m, "boot").value_or("");
  e.exe = optional_text_of(m, "exe").value_or("");
  if (const krolib::Value* v = m.find("spawned"); v && v->is_number()) {
    const double t = v->is_int() ? static_cast<double>(v->as_int()) : v->as_double();
    if (std::isfinite(t)) e.spawned = t;
  }
  e.status_stamp = stamp_of(m);
  const krolib::Value* forking = m.find("forking");
  e.settings.forking = forking && forking->is_bool() && forking->as_bool();
  e.settings.status_fn = optional_text_of(m, "status_fn");
  e.settings.quitfile = confined_quit_file(optional_text_of(m, "quitfile"));
  e.settings.stoptimeout = std::clamp<std::int64_t>(optional_int_of(m, "stoptimeout").value_or(0), 0,
                                                    max_recorded_stop_timeout);
  return e;
}

}  // namespace

krolib::Map launch_line(const LaunchEntry& e) {
  krolib::Map m;
  m.append_unique("key", e.key);
  m.append_unique("fn", e.settings.fn);
  m.append_unique("pid", e.pid ? krolib::Value(static_cast<long long>(*e.pid)) : krolib::Value());
  m.append_unique("start_time",
                  e.start_time ? krolib::Value(static_cast<long long>(*e.start_time)) : krolib::Value());
  m.append_unique("boot", e.boot.empty() ? krolib::Value() : krolib::Value(e.boot));
  m.append_unique("exe", e.exe.empty() ? krolib::Value() : krolib::Value(e.exe));
  m.append_unique("spawned", e.spawned ? krolib::Value(*e.spawned) : krolib::Value());
  m.append_unique("forking", e.settings.forking);
  m.append_unique("directory", e.settings.directory);
  m.append_unique("status_fn", optional_text(e.settings.status_fn));
  m.append_unique("quitfile", optional_text(e.settings.quitfile));
  m.append_unique("stoptimeout", static_cast<long long>(e.settings.stoptimeout));
  if (e.status_stamp) m.append_unique("status_stamp", stamp_line(*e.status_stamp));
  return m;
}

LaunchRecordText parse_launch_record(std::string_view bytes) {
  LaunchRecordText out;
  try {
    if (bytes.size() > max_launch_record_size)
      throw krolib::ValueError(fmt::format("larger than {} bytes", max_launch_record_size));
    // The record is written whole, so every line of it is one object: the JSON-lines reader's
    // leniency (it skips a line without "{...}") would take a damaged record for a shorter one.
    std::size_t lines = 0;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const auto end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      if (line.front() != '{' || line.back() != '}')
        throw krolib::ValueError(fmt::format("line {} is not one JSON object", lines + 1));
      if (++lines > max_launch_record_entries)
        throw krolib::ValueError(fmt::format("more than {} programs", max_launch_record_entries));
    }
    std::istringstream in{std::string(bytes)};
    for (const krolib::Map& line : krolib::read_jsons_raw(in)) {
      if (out.entries.size() == max_launch_record_entries)
        throw krolib::ValueError(fmt::format("more than {} programs", max_launch_record_entries));
      out.entries.push_back(entry_of(line));
    }
    if (out.entries.size() != lines) throw krolib::ValueError("a line is not one JSON object");
  } catch (const std::exception& e) {
    out.entries.clear();
    out.error = e.what();
  }
  return out;
}

std::optional<std::string> confined_quit_file(const std::optional<std::string>& quitfile) {
  if (!quitfile || quitfile->empty() || quitfile->find('\0') != std::string::npos) return std::nullopt;
  const fs::path p = krolib::path_from_utf8(*quitfile);
  if (p.has_root_name() || p.has_root_directory() || p.is_absolute()) return std::nullopt;
  for (const fs::path& part : p)
    if (part == "..") return std::nullopt;
  // A backslash is a separator on Windows, where "..\x" leads out as well.
  if (quitfile->find("..\\") != std::string::npos || quitfile->find("\\..") != std::string::npos) return std::nullopt;
  return quitfile;
}

}  // namespace davirezar
