#include "davirezar/history.h"

#include <utility>

#include <fmt/format.h>

#include "krolib/codec.h"
#include "krolib/records.h"

namespace davirezar {

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<RunSummary> summary_of(const krolib::Map& record) {
  const krolib::Value* t = record.find("t");
  const krolib::Value* duration = record.find("duration");
  const krolib::Value* outcome = record.find("outcome");
  // A record of another shape (a later version's, say) stays in the file but not in the chart.
  if (!t || !t->is_number() || !duration || !duration->is_number()) return std::nullopt;
  return RunSummary{t->as_double(), duration->as_double(),
                    outcome && outcome->is_text() && outcome->as_text() == "started"};
}

}  // namespace

double unix_seconds(std::chrono::system_clock::time_point t) noexcept {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

krolib::Map make_run_record(std::chrono::system_clock::time_point t, std::chrono::steady_clock::duration duration,
                            bool all_started, const std::vector<ProgramSet::Known>& programs) {
  krolib::List rows;
  rows.reserve(programs.size());
  for (const auto& known : programs) {
    const ProgramFacts::Copy f = known.prog->facts().copy();
    krolib::Map row;
    row.append_unique("key", krolib::json_text(known.key));
    row.append_unique("ready_after",
                      f.start_result == true && f.start_duration ? krolib::Value(seconds(*f.start_duration))
                                                                  : krolib::Value());
    row.append_unique("outcome", !f.start_result ? "not_started" : *f.start_result ? "running" : "failed");
    rows.emplace_back(std::move(row));
  }
  krolib::Map record;
  record.append_unique("t", unix_seconds(t));
  record.append_unique("duration", seconds(duration));
  record.append_unique("outcome", all_started ? "started" : "failed");
  record.append_unique("programs", std::move(rows));
  return record;
}

RunHistory::RunHistory(std::string fn, HistorySettings settings)
    : _settings(settings), _file(std::move(fn), "run history") {}

void RunHistory::load() {
  if (_file.exists()) _read(nullptr, 0);
}

bool RunHistory::_read(std::deque<krolib::Map>* keep, std::size_t keep_count) {
  std::size_t count = 0;
  std::deque<RunSummary> recent;
  try {
    for (krolib::Map& record : krolib::read_jsons(_file.fn())) {
      ++count;
      if (const auto s = summary_of(record)) {
        recent.push_back(*s);
        if (recent.size() > _settings.recent_runs) recent.pop_front();
      }
      if (keep) {
        keep->push_back(std::move(record));
        if (keep->size() > keep_count) keep->pop_front();
      }
    }
  } catch (const std::exception& e) {
    _set_aside(e.what());
    return false;
  }
  _count = count;
  std::lock_guard lock(_mutex);
  _recent = std::move(recent);
  return true;
}

void RunHistory::_set_aside(const std::string& reason) {
  _file.set_aside(reason);
  _count = 0;
  std::lock_guard lock(_mutex);
  _recent.clear();
}

void RunHistory::_remember(const krolib::Map& record) {
  const auto s = summary_of(record);
  if (!s) return;
  std::lock_guard lock(_mutex);
  _recent.push_back(*s);
  if (_recent.size() > _settings.recent_runs) _recent.pop_front();
}

void RunHistory::append(const krolib::Map& record) {
  _remember(record);
  try {
    krolib::append_to_jsons(_file.fn(), record);
  } catch (const std::exception& e) {
    _file.warn_once(fmt::format("run history {} cannot be written: {}", _file.fn(), e.what()));
    return;
  }
  if (++_count <= _settings.max_records) return;

  std::deque<krolib::Map> kept;
  if (!_read(&kept, _settings.keep_records)) return;
  std::string text;
  for (const krolib::Map& r : kept) text += krolib::to_json(r) + "\n";
  // Text mode: the same line ends as append_to_jsons writes.
  if (_file.rewrite(text, true, "rewritten")) _count = kept.size();
}

std::vector<RunSummary> RunHistory::recent() const {
  std::lock_guard lock(_mutex);
  return {_recent.begin(), _recent.end()};
}

}  // namespace davirezar
