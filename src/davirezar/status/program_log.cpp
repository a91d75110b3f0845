#include "davirezar/status/program_log.h"

#include <utility>

#include "davirezar/definition.h"
#include "krolib/codec.h"

namespace davirezar {

namespace {

constexpr std::string_view started_with = "started ";
constexpr std::string_view with_pid = " with pid ";
constexpr std::string_view exit_commandline = "running exit commandline";

}  // namespace

std::string without_command_line(std::string_view text) {
  if (text.starts_with(started_with)) {
    const auto pid = text.rfind(with_pid);
    if (pid != std::string_view::npos && pid >= started_with.size() - 1)
      return "started" + std::string(text.substr(pid));
  }
  if (text.starts_with(exit_commandline)) return std::string(exit_commandline);
  return std::string(text);
}

ProgramLog::ProgramLog(const std::string& datadir) : _prefix(render_key(datadir + "/")) {}

void ProgramLog::add(krolib::Level level, std::chrono::system_clock::time_point t, std::string_view msg) {
  if (level < krolib::Level::info || !msg.starts_with(_prefix)) return;
  msg = msg.substr(0, msg.find('\n'));
  const auto colon = msg.find(": ", _prefix.size());
  if (colon == std::string_view::npos) return;
  const std::string_view path = msg.substr(0, colon);
  const std::string text = without_command_line(msg.substr(colon + 2));
  Entry entry{t, level, std::string(krolib::utf8_without_cut_end(std::string_view(text).substr(0, program_log_text_size)))};
  std::lock_guard lock(_mutex);
  auto ring = _rings.find(std::string(path));
  if (ring == _rings.end()) {
    if (_rings.size() >= program_log_programs) return;
    ring = _rings.emplace(std::string(path), std::deque<Entry>()).first;
  }
  if (ring->second.size() == program_log_size) ring->second.pop_front();
  ring->second.push_back(std::move(entry));
}

std::vector<ProgramLog::Entry> ProgramLog::recent(const std::string& fn) const {
  const std::string path = render_key(fn);
  std::lock_guard lock(_mutex);
  const auto ring = _rings.find(path);
  if (ring == _rings.end()) return {};
  return {ring->second.begin(), ring->second.end()};
}

void attach_program_log(std::shared_ptr<ProgramLog> log) {
  krolib::add_log_handler(krolib::Level::info,
                          [log = std::move(log)](krolib::Level level, std::chrono::system_clock::time_point t,
                                                 std::string_view msg) { log->add(level, t, msg); });
}

}  // namespace davirezar
