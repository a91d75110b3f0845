// What the rooms of loader-check share: the state that the check's thread and its caller hold
// together, and `Findings`, through which a room reports each finding as it finds it and marks
// each step as it begins, so that a check cut off by its time limit says where it stopped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "davirezar/check.h"

namespace davirezar::check {

// What a check's thread and its caller share. The check may outlive the call (a step held in the
// system past the time limit, a share that does not answer), so it owns its inputs, and the
// findings pass to the caller under the lock.
struct CheckState {
  CheckState(const Args& a, const CheckSettings& s) : args(a), settings(s) {}
  const Args args;
  const CheckSettings settings;
  std::mutex mutex;
  std::condition_variable ended;
  // Guarded by `mutex`:
  CheckResult result;
  std::string step;  // what the check looks at, for the error when its time runs out
  bool done = false;
  bool over = false;  // the caller has taken the result: the check stops at its next step
};

// The check's side of the state; each call takes the lock for as long as it writes.
class Findings {
 public:
  explicit Findings(CheckState& state) : _state(state) {}
  // Each step begins here: false once the caller has given up waiting, so that a check cut off
  // does no more than the step it was in.
  bool at(std::string step);
  // `file` as the administrator finds it (`shown`).
  void add(Severity severity, const std::string& file, std::size_t line, std::string message);
  void error(const std::string& file, std::size_t line, std::string message) {
    add(Severity::error, file, line, std::move(message));
  }
  void warning(const std::string& file, std::size_t line, std::string message) {
    add(Severity::warning, file, line, std::move(message));
  }
  void set_datadir(const std::string& datadir);
  void count_definition();

 private:
  CheckState& _state;
};

}  // namespace davirezar::check
