#include "davirezar/program_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/logging.h"

namespace davirezar {

namespace {

// The set holds a few dozen programs: a linear scan beats any index at that size and keeps the
// insertion order for free.
template <class Entries>
auto find_entry(Entries& entries, const std::string& key) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
}

}  // namespace

void ProgramSet::insert(const std::string& key, std::shared_ptr<Program> prog) {
  std::shared_ptr<Program> old;
  {
    std::lock_guard lock(_mutex);
    _remember(key, prog);
    if (auto it = find_entry(_entries, key); it != _entries.end())
      old = std::exchange(it->second, std::move(prog));
    else
      _entries.emplace_back(key, std::move(prog));
  }
  // A replaced program is let go of outside the lock.
}

bool ProgramSet::erase(const std::string& key) {
  std::shared_ptr<Program> old;
  std::lock_guard lock(_mutex);
  auto it = find_entry(_entries, key);
  if (it == _entries.end()) return false;
  old = std::move(it->second);
  _entries.erase(it);
  for (Known& k : _known)
    if (k.key == key) k.in_set = false;
  return true;
}

void ProgramSet::_remember(const std::string& key, const std::shared_ptr<Program>& prog) {
  auto it = std::find_if(_known.begin(), _known.end(), [&](const Known& k) { return k.key == key; });
  if (it == _known.end()) {
    _known.push_back(Known{key, prog, true, 0});
    return;
  }
  // Starts are counted by the program; they are read outside the start, so this takes no wait.
  if (it->prog && it->prog != prog) it->earlier_starts += it->prog->facts().copy().starts;
  it->prog = prog;
  it->in_set = true;
}

std::vector<ProgramSet::Known> ProgramSet::known() const {
  std::lock_guard lock(_mutex);
  return _known;
}

std::shared_ptr<Program> ProgramSet::find(const std::string& key) const {
  std::lock_guard lock(_mutex);
  auto it = find_entry(_entries, key);
  return it == _entries.end() ? nullptr : it->second;
}

std::vector<ProgramSet::Entry> ProgramSet::snapshot() const {
  std::lock_guard lock(_mutex);
  return _entries;
}

std::vector<std::shared_ptr<Program>> ProgramSet::programs() const {
  std::lock_guard lock(_mutex);
  std::vector<std::shared_ptr<Program>> out;
  out.reserve(_entries.size());
  for (const auto& e : _entries) out.push_back(e.second);
  return out;
}

std::vector<std::string> ProgramSet::keys() const {
  std::lock_guard lock(_mutex);
  std::vector<std::string> out;
  out.reserve(_entries.size());
  for (const auto& e : _entries) out.push_back(e.first);
  return out;
}

std::size_t ProgramSet::size() const {
  std::lock_guard lock(_mutex);
  return _entries.size();
}

void set_result(ResultMap& results, const std::string& key, bool value) {
  if (auto it = find_entry(results, key); it != results.end())
    it->second = value;
  else
    results.emplace_back(key, value);
}

bool has_result(const ResultMap& results, const std::string& key) {
  return find_entry(results, key) != results.end();
}

bool all_true(const ResultMap& results) {
  return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.second; });
}

std::string render_keys(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (const auto& key : keys) {
    if (out.size() > 1) out += ' ';
    out += render_key(key);
  }
  return out + "]";
}

std::string render_results(const ResultMap& results) {
  std::string out = "{";
  for (const auto& [key, ok] : results) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": {}", render_key(key), ok ? "true" : "false");
  }
  return out + "}";
}

std::shared_ptr<ProgramSet> load_programs(const std::string& datadir,
                                          const std::vector<std::string>& fns,
                                          ProgramSettings settings) {
  auto progs = std::make_shared<ProgramSet>(settings);
  for (const auto& key : fns)
    progs->insert(key, std::make_shared<Program>(datadir + "/" + key, settings));
  return progs;
}

ResultMap start_all(ProgramSet& progs, const std::vector<std::string>& lst, const StepCallback& step) {
  krolib::log::info(fmt::format("starting all programs {}", render_keys(lst)));
  ResultMap results;
  std::size_t index = 0;
  for (const auto& key : lst) {
    const auto prog = progs.find(key);
    if (!prog) throw krolib::LookupError(fmt::format("program {} is not in the program set", key));
    if (step) step(index++, lst.size());
    const bool ok = prog->start();
    if (!ok && !prog->required)
      krolib::log::error(
          fmt::format("{}: failed to start, going on without it: it is not required (Required=0)", render_key(prog->fn)));
    set_result(results, key, ok);
  }
  return results;
}

bool required_started(const ProgramSet& progs, const ResultMap& results) {
  return std::all_of(results.begin(), results.end(), [&](const auto& r) {
    if (r.second) return true;
    const auto prog = progs.find(r.first);
    return prog && !prog->required;
  });
}

namespace {

// One program's error must not keep the programs after it running.
bool stop_one(Program& prog) {
  try {
    return prog.stop();
  } catch (const std::exception&) {
    krolib::log::exception(fmt::format("{}: stop failed, going on with the next program", prog.fn));
    return false;
  }
}

}  // namespace

ResultMap stop_all(ProgramSet& progs, const std::vector<std::string>& lst, const StepCallback& step) {
  krolib::log::info(fmt::format("stopping all programs {}", render_keys(lst)));
  ResultMap results;
  const auto in_lst = [&](const std::string& key) { return std::find(lst.begin(), lst.end(), key) != lst.end(); };
  // The worker is the only writer of the set and is inside this call: the count holds to the end.
  std::size_t count = 0;
  for (auto it = lst.begin(); it != lst.end(); ++it)
    if (progs.contains(*it) && std::find(lst.begin(), it, *it) == it) ++count;
  for (const auto& entry : progs.snapshot())
    if (!in_lst(entry.first)) ++count;
  std::size_t index = 0;
  for (const auto& key : lst) {
    const auto prog = progs.find(key);
    if (!prog) {
      krolib::log::debug(fmt::format("{} not found in progs - it probably died", key));
      continue;
    }
    // A key listed twice names one program, and a second stop would only wait out its limits.
    if (has_result(results, key)) continue;
    if (step) step(index++, count);
    set_result(results, key, stop_one(*prog));
  }
  for (const auto& [key, prog] : progs.snapshot()) {
    if (in_lst(key)) continue;
    if (step) step(index++, count);
    set_result(results, key, stop_one(*prog));
  }
  return results;
}

double get_progress(const ProgramSet& progs) {
  // The copy shares the programs, so one that the worker drops meanwhile stays valid here; the
  // status reads happen after the lock is released.
  const auto programs = progs.programs();
  if (programs.empty()) return 0.0;
  std::size_t running = 0;
  for (const auto& prog : programs)
    if (prog->is_running()) ++running;
  return static_cast<double>(running) / static_cast<double>(programs.size());
}

bool is_up(const ProgramFacts::Copy& facts) noexcept {
  return facts.state == ProgramState::running ||
         (facts.state == ProgramState::stopping && facts.start_result == true);
}

}  // namespace davirezar
