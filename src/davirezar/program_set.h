// The program set: the supervisor's managed programs by program key, in insertion order, with
// one lock held only while the set is read or changed (never across a start, stop or wait), so
// the window's thread can count running programs while the worker changes the set.
// load_programs lets a definition file's error through; start_all lets an error of a program's
// start through (the programs after it are left alone); both record false results. stop_all logs
// an error of one program's stop, records false for it and goes on with the others.
// Fixed by the installation's interface, kept as they are: `load_programs`, `start_all`,
// `stop_all`, `get_progress`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "davirezar/program.h"

namespace davirezar {

class ProgramSet {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Program>>;

  // `settings`: those of the set's programs, for programs made to join it later.
  explicit ProgramSet(ProgramSettings settings = {}) : _program_settings(settings) {}
  ProgramSet(const ProgramSet&) = delete;
  ProgramSet& operator=(const ProgramSet&) = delete;

  // A new key goes to the end; a present key keeps its place and takes the new program.
  void insert(const std::string& key, std::shared_ptr<Program> prog);
  // Drops the entry; false when there was none.
  bool erase(const std::string& key);
  // nullptr when the key is not in the set.
  std::shared_ptr<Program> find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }

  // A copy of the entries in set order; it shares the programs, which stay valid for its holder
  // even after the worker has removed them from the set.
  std::vector<Entry> snapshot() const;
  // The same without the keys, for the progress (no string copies under the lock).
  std::vector<std::shared_ptr<Program>> programs() const;
  std::vector<std::string> keys() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Every key the set has held in this run, in the order of its first insertion, with the
  // program it holds or last held and whether it is still in the set: the status view's rows,
  // copied under the lock. `earlier_starts` counts the starts of the programs the key held
  // before (a key dropped and started again by a `start` file gets a new program).
  struct Known {
    std::string key;
    std::shared_ptr<Program> prog;
    bool in_set = false;
    int earlier_starts = 0;
  };
  std::vector<Known> known() const;
  const ProgramSettings& program_settings() const noexcept { return _program_settings; }

 private:
  // Under the lock: records `key` as holding `prog` now.
  void _remember(const std::string& key, const std::shared_ptr<Program>& prog);

  const ProgramSettings _program_settings;
  mutable std::mutex _mutex;
  std::vector<Entry> _entries;
  std::vector<Known> _known;
};

// Per program key, in the order in which each key first received a result; a key that gets a
// second result keeps its place and takes the new value.
using ResultMap = std::vector<std::pair<std::string, bool>>;
void set_result(ResultMap& results, const std::string& key, bool value);
bool has_result(const ResultMap& results, const std::string& key);
bool all_true(const ResultMap& results);

// [a b c]
std::string render_keys(const std::vector<std::string>& keys);
// {"a": true, "b": false}
std::string render_results(const ResultMap& results);

// Builds one Program per key from `datadir` + "/" + key, in order, all with `settings`.
std::shared_ptr<ProgramSet> load_programs(const std::string& datadir,
                                          const std::vector<std::string>& fns,
                                          ProgramSettings settings = {});

// Told before each program's start or stop: its place (from 0) and how many the call handles.
using StepCallback = std::function<void(std::size_t index, std::size_t count)>;

// Starts the programs of `lst` one after the other. A key not in the set raises LookupError. A
// program with Required=0 that fails to start gets ERROR "{fn}: failed to start, going on
// without it: it is not required (Required=0)".
ResultMap start_all(ProgramSet& progs, const std::vector<std::string>& lst, const StepCallback& step = {});

// True when every program of `results` started or is not required (Required=0): the start
// phase then goes on to monitoring.
bool required_started(const ProgramSet& progs, const ResultMap& results);

// Stops the programs of `lst` in its order (keys no longer in the set, and keys already stopped
// by this call, are passed over), then the set's other programs in set order. The set is not
// changed. A stop that raises an error is logged (ERROR "{fn}: stop failed, going on with the
// next program" with the trace) and gives false.
ResultMap stop_all(ProgramSet& progs, const std::vector<std::string>& lst, const StepCallback& step = {});

// Is a program up? The window's bar asks each program itself, on the GUI thread: is_running(),
// its child lives, else its status file reads 2, else it has nothing to ask; so the operator sees
// each program count from the moment its child exists until it has ended. The status view and
// the metrics, read on connection threads that must not wait on a child or a file per request,
// answer from what the worker recorded instead (is_up): the start read status 2 (or had none to
// wait for) and the stop has not ended; a child that died counts until the next pass drops it,
// at most a second later.

// The share of the set's programs that run (is_running()), 0 for an empty set.
double get_progress(const ProgramSet& progs);

// Up by the recorded facts: ready, or being stopped after a ready start.
bool is_up(const ProgramFacts::Copy& facts) noexcept;

}  // namespace davirezar
