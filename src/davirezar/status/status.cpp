#include "davirezar/status/status.h"

#include <fmt/format.h>

#include <cmath>

#include "davirezar/version.h"
#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/records.h"

namespace davirezar {

namespace {

const std::chrono::system_clock::time_point process_start = std::chrono::system_clock::now();

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
krolib::Value or_null(const std::optional<T>& v) {
  return v ? krolib::Value(*v) : krolib::Value();
}

// How long the start took, or has taken so far while the program waits for its status.
std::optional<std::chrono::steady_clock::duration> start_duration(const ProgramFacts::Copy& f,
                                                                  std::chrono::steady_clock::time_point now) {
  if (f.start_duration) return f.start_duration;
  if (f.state == ProgramState::starting && f.started_steady) return now - *f.started_steady;
  return std::nullopt;
}

// "2 s", "3 min", "5 h".
std::string span(std::chrono::system_clock::duration d) {
  const double s = std::max(0.0, std::chrono::duration<double>(d).count());
  if (std::lround(s) < 120) return fmt::format("{} s", std::lround(s));
  if (std::lround(s / 60) < 120) return fmt::format("{} min", std::lround(s / 60));
  return fmt::format("{} h", std::lround(s / 3600));
}

// "ended with exit code 3 after 2 s", "ended by signal 9", "ended".
std::string end_text(const ProgramFacts::Copy& f, bool with_run) {
  std::string out = f.signal ? fmt::format("ended by signal {}", *f.signal)
                    : f.exit_code ? fmt::format("ended with exit code {}", *f.exit_code)
                                  : std::string("ended");
  if (with_run && f.ended_at && f.started_at && *f.ended_at >= *f.started_at)
    out += " after " + span(*f.ended_at - *f.started_at);
  return out;
}

// An error's words may carry what the page never shows: the program's command lines, directory.
void mask(std::string& text, std::string_view secret) {
  // Shorter ones would mask ordinary words.
  if (secret.size() < 4) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "…");
}

}  // namespace

std::optional<std::string> reason(const ProgramFacts::Copy& f, std::chrono::system_clock::time_point now) {
  switch (f.state) {
    case ProgramState::failed:
      return f.start_failure ? "failed to start: " + *f.start_failure : std::string("failed to start");
    case ProgramState::restarting:
      return end_text(f, true) + (f.next_start_at ? ", restarting in " + span(*f.next_start_at - now) : ", restarting");
    case ProgramState::dropped:
      if (f.ended_at) return end_text(f, true);
      return std::nullopt;
    case ProgramState::stalled:
      return f.stalled_since ? "stalled for " + span(now - *f.stalled_since) : std::string("stalled");
    case ProgramState::stopping:
    case ProgramState::stopped:
      // The stop phase that a failed start brings on: why the station did not come up.
      if (f.start_result == false)
        return f.start_failure ? "failed to start: " + *f.start_failure : std::string("failed to start");
      return std::nullopt;
    case ProgramState::starting:
    case ProgramState::running:
      if (f.restarts > 0)
        return fmt::format("restarted {} {}, last {}", f.restarts, f.restarts == 1 ? "time" : "times",
                           end_text(f, false));
      return std::nullopt;
    case ProgramState::not_started:
      return std::nullopt;
  }
  return std::nullopt;
}

std::chrono::system_clock::time_point process_started_at() noexcept { return process_start; }

StatusSnapshot take_snapshot(const ProgramSet& progs, const PhaseTracker& phase, const RunHistory* history,
                             const ProgramLog* log) {
  StatusSnapshot s;
  s.phase = phase.copy();
  const auto known = progs.known();
  s.taken_at = std::chrono::system_clock::now();
  s.taken_steady = std::chrono::steady_clock::now();
  s.programs.reserve(known.size());
  std::size_t in_set = 0;
  std::size_t running = 0;
  for (const auto& k : known) {
    ProgramRow row;
    row.key = k.key;
    // fn is datadir + "/" + key: the name is what follows the last separator.
    row.definition = k.prog->fn.substr(k.prog->fn.find_last_of("/\\") + 1);
    row.facts = k.prog->facts().copy();
    row.facts.starts += k.earlier_starts;
    row.start_timeout = k.prog->starttimeout;
    if (log) {
      row.log = log->recent(k.prog->fn);
      for (ProgramLog::Entry& e : row.log) {
        mask(e.text, k.prog->commandline);
        if (k.prog->exitcommandline) mask(e.text, *k.prog->exitcommandline);
        mask(e.text, k.prog->directory);
      }
    }
    // From the recorded state alone: asking 50 children whether they ended costs 50 waitpid
    // calls, each of which walks all the children in the kernel. A child that died shows as
    // running until the next pass drops it (at most a second).
    const ProgramState st = row.facts.state;
    if (st == ProgramState::starting || st == ProgramState::running || st == ProgramState::failed ||
        st == ProgramState::stopping)
      row.pid = k.prog->pid();
    // A program the sweep has just dropped may still be in the set for a moment: it is leaving it.
    if (k.in_set && st != ProgramState::dropped) {
      ++in_set;
      if (is_up(row.facts)) ++running;
    }
    s.programs.push_back(std::move(row));
  }
  s.progress = in_set == 0 ? 0.0 : static_cast<double>(running) / static_cast<double>(in_set);
  if (history) s.runs = history->recent();
  return s;
}

krolib::Map to_value(const StatusSnapshot& s) {
  krolib::List programs;
  programs.reserve(s.programs.size());
  for (const ProgramRow& p : s.programs) {
    const ProgramFacts::Copy& f = p.facts;
    krolib::Map m;
    m.append_unique("key", krolib::json_text(p.key));
    m.append_unique("definition", krolib::json_text(p.definition));
    m.append_unique("state", state_name(f.state));
    m.append_unique("pid", or_null(p.pid));
    m.append_unique("started_at", f.started_at ? krolib::Value(unix_seconds(*f.started_at)) : krolib::Value());
    const auto d = start_duration(f, s.taken_steady);
    m.append_unique("start_duration", d ? krolib::Value(seconds(*d)) : krolib::Value());
    m.append_unique("start_timeout", krolib::Value(static_cast<long long>(p.start_timeout)));
    m.append_unique("start_result", !f.start_result ? krolib::Value() : krolib::Value(*f.start_result ? "ready" : "failed"));
    m.append_unique("last_status", f.last_status ? krolib::Value(static_cast<long long>(*f.last_status)) : krolib::Value());
    m.append_unique("starts", f.starts);
    m.append_unique("exit_code", or_null(f.exit_code));
    m.append_unique("signal", or_null(f.signal));
    m.append_unique("ended_at", f.ended_at ? krolib::Value(unix_seconds(*f.ended_at)) : krolib::Value());
    m.append_unique("restarts", f.restarts);
    m.append_unique("next_start_at", f.next_start_at ? krolib::Value(unix_seconds(*f.next_start_at)) : krolib::Value());
    m.append_unique("stalled_since", f.stalled_since ? krolib::Value(unix_seconds(*f.stalled_since)) : krolib::Value());
    const auto why = reason(f, s.taken_at);
    m.append_unique("reason", why ? krolib::Value(krolib::json_text(*why)) : krolib::Value());
    krolib::List log;
    log.reserve(p.log.size());
    for (const ProgramLog::Entry& e : p.log)
      log.emplace_back(krolib::Map{{"t", unix_seconds(e.t)},
                                   {"level", std::string(krolib::level_name(e.level))},
                                   {"text", krolib::json_text(e.text)}});
    m.append_unique("log", std::move(log));
    programs.emplace_back(std::move(m));
  }
  krolib::List runs;
  runs.reserve(s.runs.size());
  for (const RunSummary& r : s.runs)
    runs.emplace_back(krolib::Map{{"t", r.t}, {"duration", r.duration}, {"outcome", r.all_started ? "started" : "failed"}});

  const bool stepping = s.phase.phase == Phase::starting || s.phase.phase == Phase::stopping;
  krolib::Map out;
  out.append_unique("version", std::string(version));
  out.append_unique("build", build_version());
  out.append_unique("started_at", unix_seconds(process_start));
  out.append_unique("now", unix_seconds(s.taken_at));
  out.append_unique("phase", phase_name(s.phase.phase));
  // Program i of n while starting or stopping, counted from 1 as the operator reads it.
  out.append_unique("step", stepping && s.phase.count > 0 ? krolib::Value(static_cast<long long>(s.phase.index + 1))
                                                         : krolib::Value());
  out.append_unique("steps", stepping ? krolib::Value(static_cast<long long>(s.phase.count)) : krolib::Value());
  out.append_unique("run_started_at",
                    s.phase.run_started_at ? krolib::Value(unix_seconds(*s.phase.run_started_at)) : krolib::Value());
  out.append_unique("progress", s.progress);
  out.append_unique("programs", std::move(programs));
  out.append_unique("runs", std::move(runs));
  return out;
}

std::string status_json(const StatusSnapshot& snapshot) { return krolib::to_json(to_value(snapshot)); }

}  // namespace davirezar
