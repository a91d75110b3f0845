// The supervisor's start-up and its window, beside a bare Qt Widgets program that only opens a
// window (tools/gui_bare, the floor):
//  - time from the start of `loader` to the spawn of its first managed program, and the process's
//    peak memory (VmHWM) over a whole run with 20 reference programs; goal: within 1.5x of the
//    bare window's time to open and its peak memory;
//  - the main thread's CPU share while the window repaints ten times a second with 50 programs
//    (measured during the start phase, when the window is shown and each paint asks all programs
//    whether they run), beside the bare window repainting as often.
// The moment of the spawn is the time stamp of the loader's own log line "{fn}: started ... with
// pid N", written right after the child exists (read from its console output); the bare window
// stamps the moment its show() has returned. Both are wall-clock times, compared with the time
// taken just before the fork. Linux only (fork/exec, /proc). Usage:
//   gui_bench LOADER REFPROG BARE [RUNS]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr int startup_programs = 20;
constexpr int cpu_programs = 50;
// Slow enough that 50 programs keep the start phase (window shown) going for over 5 s.
constexpr double cpu_start_delay = 0.1;
// The CPU window: from this long after the first spawn, for this long.
constexpr auto cpu_lead_in = 500ms;
constexpr auto cpu_window = 3000ms;
constexpr auto sample_period = 5ms;
constexpr auto run_deadline = 180s;
// How long the bare window stays open in the start-up/memory runs: about as long as the
// supervisor's window is up before all 20 programs run.
constexpr double bare_seconds = 1.0;
constexpr double bare_cpu_seconds = 4.5;
constexpr double goal_ratio = 1.5;
// Each CPU run lasts about 15 s (50 starts, then 50 stops).
constexpr int cpu_runs = 3;

// Wall-clock nanoseconds: the loader's log lines carry the wall-clock time.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch())
      .count();
}

// "2031-04-07 06:05:04.003002: INFO: ..." (local time) => nanoseconds since the epoch.
std::optional<std::int64_t> log_line_time_ns(const std::string& line) {
  std::tm tm{};
  const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest || *rest != '.') return std::nullopt;
  tm.tm_isdst = -1;
  const std::time_t secs = mktime(&tm);
  const long micros = std::atol(rest + 1);
  return static_cast<std::int64_t>(secs) * 1000000000 + static_cast<std::int64_t>(micros) * 1000;
}

using kro_bench::TempDir;

// Output goes to `console_fn` when given, else nowhere.
pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd,
            const std::optional<fs::path>& console_fn = std::nullopt) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int out = console_fn ? open(console_fn->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                               : open("/dev/null", O_RDWR);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// VmHWM of a live process in KiB, 0 once it is gone (or a zombie).
long peak_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Time the process's main thread has spent on a CPU, in nanoseconds (the scheduler's own count,
// far finer than the 10 ms ticks of /proc/.../stat).
std::int64_t main_thread_cpu_ns(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/schedstat", pid, pid));
  std::int64_t ns = -1;
  in >> ns;
  return ns;
}

// The bare window's stamp file: wall-clock nanoseconds.
std::optional<std::int64_t> read_stamp(const fs::path& fn) {
  std::ifstream in(fn);
  std::int64_t ns = 0;
  if (in >> ns) return ns;
  return std::nullopt;
}

// The time of the loader's line "{first_fn}: started ... with pid N" in its console output.
std::optional<std::int64_t> read_spawn_time(const fs::path& console_fn, const std::string& first_fn) {
  std::ifstream in(console_fn);
  const std::string marker = ": INFO: " + first_fn + ": started ";
  std::string line;
  while (std::getline(in, line))
    if (line.find(marker) != std::string::npos && line.find(" with pid ") != std::string::npos)
      return log_line_time_ns(line);
  return std::nullopt;
}

bool reports_running(const fs::path& status_fn) {
  std::ifstream in(status_fn);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::remove_if(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c) != 0; }), line.end());
    if (line == "Status=2") return true;
  }
  return false;
}

struct Figures {
  double startup_ms = 0;
  double peak_mib = 0;
  double cpu_share = -1;  // of one core, 0 to 1
};

// Watches a child until it exits: its peak memory, the time of its stamp after `t0`, and the
// main thread's CPU over the window after the stamp. `poll` runs on each sample and may ask the
// child to end.
Figures watch(pid_t pid, std::int64_t t0, const std::function<std::optional<std::int64_t>()>& read,
              bool measure_cpu, const std::function<void()>& poll) {
  Figures f;
  long peak = 0;
  std::optional<std::int64_t> stamp;
  std::optional<std::int64_t> cpu_at_start;
  std::int64_t cpu_t0 = 0;
  const auto deadline = Clock::now() + run_deadline;
  for (;;) {
    peak = std::max(peak, peak_kib(pid));
    if (!stamp) {
      stamp = read();
      if (stamp) f.startup_ms = static_cast<double>(*stamp - t0) / 1e6;
    }
    if (measure_cpu && stamp && f.cpu_share < 0) {
      const std::int64_t t = now_ns();
      const auto lead = std::chrono::nanoseconds(cpu_lead_in).count();
      const auto window = std::chrono::nanoseconds(cpu_window).count();
      if (!cpu_at_start && t >= *stamp + lead) {
        cpu_at_start = main_thread_cpu_ns(pid);
        cpu_t0 = t;
      } else if (cpu_at_start && t >= cpu_t0 + window) {
        f.cpu_share = static_cast<double>(main_thread_cpu_ns(pid) - *cpu_at_start) /
                      static_cast<double>(t - cpu_t0);
      }
    }
    poll();
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      throw std::runtime_error("child did not end in time");
    }
    std::this_thread::sleep_for(sample_period);
  }
  if (!stamp) throw std::runtime_error("child ended without a stamp");
  f.peak_mib = static_cast<double>(peak) / 1024.0;
  return f;
}

Figures run_loader(const std::string& loader, const std::string& refprog, int programs,
                   double start_delay, bool measure_cpu) {
  TempDir tmp("kro-gui-bench");
  const fs::path& w = tmp.path();
  fs::create_directories(w / "data");
  std::ofstream list(w / "data" / "load.list");
  std::vector<fs::path> status_fns;
  for (int i = 1; i <= programs; ++i) {
    const std::string name = fmt::format("prog{:02}", i);
    const fs::path dir = w / name;
    fs::create_directories(dir);
    status_fns.push_back(dir / "status.ini");
    std::string cmd = fmt::format("\"{}\" --status \"{}\" --quitfile quit --start-delay {}", refprog,
                                  status_fns.back().string(), start_delay);
    std::ofstream(w / "data" / (name + ".ini"))
        << "[General]\n"
        << "CommandLine = " << cmd << "\n"
        << "Directory = " << dir.string() << "\n"
        << "StatusFilePath = " << status_fns.back().string() << "\n"
        << "QuitFile = " << (dir / "quit").string() << "\n"
        << "StartTimeout = 60\nStopTimeout = 10\n";
    list << name << ".ini\n";
  }
  list.close();

  bool quitting = false;
  const std::int64_t t0 = now_ns();
  const fs::path console_fn = w / "console.txt";
  const std::string first_fn = (w / "data" / "prog01.ini").string();
  const pid_t pid = spawn({loader, "-d", (w / "data").string(), "-s"}, w, console_fn);
  auto poll = [&] {
    if (quitting) return;
    if (!std::all_of(status_fns.begin(), status_fns.end(), reports_running)) return;
    // All run: ask the supervisor to quit the way `loader -u` does.
    std::ofstream(w / "q_").close();
    fs::rename(w / "q_", w / "quit");
    quitting = true;
  };
  Figures f = watch(pid, t0, [&] { return read_spawn_time(console_fn, first_fn); }, measure_cpu, poll);
  if (measure_cpu && f.cpu_share < 0) throw std::runtime_error("start phase shorter than the CPU window");
  return f;
}

Figures run_bare(const std::string& bare, double seconds, bool repaint) {
  TempDir tmp("kro-gui-bench");
  std::vector<std::string> args{bare, "--stamp", (tmp.path() / "shown").string(), "--seconds",
                                fmt::format("{}", seconds)};
  if (repaint) args.push_back("--repaint");
  const std::int64_t t0 = now_ns();
  const pid_t pid = spawn(args, tmp.path());
  const fs::path stamp_fn = tmp.path() / "shown";
  return watch(pid, t0, [&] { return read_stamp(stamp_fn); }, repaint, [] {});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_row(const char* what, double loader, double bare, const char* unit, bool goal) {
  const double ratio = bare > 0 ? loader / bare : 0;
  fmt::print("{:<44} loader {:8.2f} {:<4} bare window {:8.2f} {:<4} ratio {:5.2f}{}\n", what, loader,
             unit, bare, unit, ratio,
             goal ? fmt::format("  (goal <= {:.1f}: {})", goal_ratio, ratio <= goal_ratio ? "met" : "MISSED")
                  : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s LOADER REFPROG BARE [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string loader = fs::absolute(argv[1]).string();
  const std::string refprog = fs::absolute(argv[2]).string();
  const std::string bare = fs::absolute(argv[3]).string();
  const int runs = argc == 5 ? std::max(1, std::atoi(argv[4])) : 5;
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  fmt::print("platform {}, {} runs each, medians\n", getenv("QT_QPA_PLATFORM"), runs);

  try {
    std::vector<double> l_start, l_mem, b_start, b_mem;
    for (int i = 0; i < runs; ++i) {
      const Figures b = run_bare(bare, bare_seconds, false);
      const Figures l = run_loader(loader, refprog, startup_programs, 0, false);
      b_start.push_back(b.startup_ms);
      b_mem.push_back(b.peak_mib);
      l_start.push_back(l.startup_ms);
      l_mem.push_back(l.peak_mib);
    }
    print_row(fmt::format("start to first spawn ({} programs)", startup_programs).c_str(),
              median(l_start), median(b_start), "ms", true);
    print_row(fmt::format("peak memory, whole run ({} programs)", startup_programs).c_str(),
              median(l_mem), median(b_mem), "MiB", true);

    std::vector<double> l_cpu, b_cpu;
    for (int i = 0; i < std::min(runs, cpu_runs); ++i) {
      b_cpu.push_back(100 * run_bare(bare, bare_cpu_seconds, true).cpu_share);
      l_cpu.push_back(100 * run_loader(loader, refprog, cpu_programs, cpu_start_delay, true).cpu_share);
    }
    print_row(fmt::format("main-thread CPU, repainting ({} programs)", cpu_programs).c_str(),
              median(l_cpu), median(b_cpu), "%", false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gui_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
