// Helpers of the definition, status file, waits, program, program-set and worker tests: definition files written into a fresh
// directory, reference programs (refprog) laid out with their own directory, status file and quit
// file, and a guard that kills whatever child a failed test leaves behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "davirezar/program.h"
#include "davirezar/status_file.h"
#include "support/testing.h"

namespace programs_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string refprog = KRO_REFPROG_BIN;

// The waits of the tests poll every 10 ms instead of every 100 ms.
constexpr std::chrono::milliseconds test_poll_period{10};
inline constexpr davirezar::ProgramSettings quick_polls{test_poll_period};

using Entries = std::vector<std::pair<std::string, std::string>>;

// "[General]" and one "key=value" line per entry, in order.
inline void write_definition(const fs::path& path, const Entries& entries,
                             const std::string& section = "General") {
  std::string text = "[" + section + "]\n";
  for (const auto& [k, v] : entries) text += k + "=" + v + "\n";
  kro_testing::write_file(path, text);
}

inline void write_status(const fs::path& path, int status) {
  kro_testing::write_file(path, fmt::format("[General]\nStatus={}\n", status));
}

// A refprog under `root`/`key`.d: it keeps `status` there and answers `quit` there. `args` are
// added to its command line (misbehaviour options). The definition file is `root`/`key`.
struct RefProgram {
  std::string key;
  std::string def_fn;
  fs::path dir;
  fs::path status;
  fs::path quit;
  fs::path pid_file;
};

// RefOptions().args("--never-report").stop_timeout("0")
struct RefOptions {
  std::string extra_args;            // refprog's misbehaviour options
  bool has_status = true;            // StatusFilePath (and refprog --status)
  bool has_quitfile = true;          // QuitFile (and refprog --quitfile)
  std::string start_limit = "10";
  std::string stop_limit = "10";
  Entries entries;                   // further definition entries

  RefOptions& args(std::string a) { extra_args = std::move(a); return *this; }
  RefOptions& no_status() { has_status = false; return *this; }
  RefOptions& no_quitfile() { has_quitfile = false; return *this; }
  RefOptions& start_timeout(std::string t) { start_limit = std::move(t); return *this; }
  RefOptions& stop_timeout(std::string t) { stop_limit = std::move(t); return *this; }
  RefOptions& entry(std::string k, std::string v) { entries.emplace_back(std::move(k), std::move(v)); return *this; }
};

inline RefProgram make_refprog(const fs::path& root, const std::string& key,
                               const RefOptions& o = {}) {
  RefProgram p;
  p.key = key;
  p.def_fn = (root / key).string();
  p.dir = root / (key + ".d");
  p.status = p.dir / "status.ini";
  p.quit = p.dir / "quit";
  p.pid_file = p.dir / "pid";
  fs::create_directories(p.dir);
  std::string cmd = fmt::format("'{}' --poll 0.02 --pid-file '{}'", refprog, p.pid_file.string());
  if (o.has_status) cmd += fmt::format(" --status '{}'", p.status.string());
  if (o.has_quitfile) cmd += " --quitfile quit";
  if (!o.extra_args.empty()) cmd += " " + o.extra_args;
  Entries e{{"CommandLine", cmd}, {"Directory", p.dir.string()}};
  if (o.has_status) e.emplace_back("StatusFilePath", p.status.string());
  if (o.has_quitfile) e.emplace_back("QuitFile", "quit");
  e.emplace_back("StartTimeout", o.start_limit);
  e.emplace_back("StopTimeout", o.stop_limit);
  for (const auto& x : o.entries) e.push_back(x);
  write_definition(p.def_fn, e);
  return p;
}

// A process that has ended but waits to be reaped by its adoptive parent (a zombie) counts as
// gone: a container's init may take a second or more to reap it.
inline bool pid_alive(pid_t pid) {
  // kill() takes 0 and below for process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::error_code ec;
  const auto stat = fs::path("/proc") / std::to_string(pid) / "stat";
  if (!fs::exists(stat, ec)) return true;
  const std::string text = kro_testing::read_file(stat);
  const auto close = text.rfind(')');  // the command name may hold blanks and parentheses
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The process id that refprog wrote to its pid file (with --fork, the copy's), or 0.
inline pid_t read_pid(const fs::path& pid_file) {
  std::error_code ec;
  if (!fs::is_regular_file(pid_file, ec)) return 0;
  try {
    return static_cast<pid_t>(std::stol(kro_testing::read_file(pid_file)));
  } catch (const std::exception&) {
    return 0;
  }
}

// Kills, at the end of a test, the children of the programs it watches and the processes named
// by the pid files it watches, so that a failing test leaves nothing running.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    for (const auto& prog : _programs)
      if (const auto child = prog->proc()) {
        child->kill();
        child->wait();
      }
    for (const auto& pid_file : _pid_files)
      if (const pid_t pid = read_pid(pid_file); pid > 0) ::kill(pid, SIGKILL);
  }
  std::shared_ptr<davirezar::Program> watch(std::shared_ptr<davirezar::Program> prog) {
    _programs.push_back(prog);
    return prog;
  }
  void watch(const fs::path& pid_file) { _pid_files.push_back(pid_file); }

 private:
  std::vector<std::shared_ptr<davirezar::Program>> _programs;
  std::vector<fs::path> _pid_files;
};

// The records of `log` (see LogCapture::records) that begin with `prefix`, in order.
inline std::vector<std::string> records_with(const kro_testing::LogCapture& log,
                                             const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// Position of the first record equal to `record`, or -1.
inline long index_of(const std::vector<std::string>& records, const std::string& record) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i] == record) return static_cast<long>(i);
  return -1;
}

// The smallest definition that loads.
inline Entries minimal(const std::string& dir = "d") {
  return {{"CommandLine", "prog.exe"}, {"Directory", dir}, {"StartTimeout", "1"}, {"StopTimeout", "1"}};
}

inline Entries with(Entries e, const std::string& key, const std::string& value) {
  for (auto& [k, v] : e)
    if (k == key) {
      v = value;
      return e;
    }
  e.emplace_back(key, value);
  return e;
}

inline Entries without(Entries e, const std::string& key) {
  std::erase_if(e, [&](const auto& kv) { return kv.first == key; });
  return e;
}

// A fresh directory, the log captured, and the children a failed test leaves reaped; `def`
// writes the definition file prog.ini there.
class ProgramFixture : public ::testing::Test {
 protected:
  std::string def(const Entries& e) {
    const auto fn = (tmp / "prog.ini").string();
    write_definition(fn, e);
    return fn;
  }
  kro_testing::TempDir tmp;
  kro_testing::LogCapture log;
  Reaper reaper;
};

}  // namespace programs_testing
