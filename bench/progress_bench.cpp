// What watching programs costs the supervisor.
//  1. One get_progress over 50 programs that have a status file and no child handle (the window
//     calls it ten times a second, on its paint thread), beside its floor: 50 plain file reads.
//  2. The supervisor's own CPU time (getrusage of this process; its children are not counted)
//     while the worker monitors 50 running reference programs, first alone and then with the
//     window's ten progress reads a second, as a share of one core. Goal: below 0.5 %.
//
// progress_bench --refprog PATH [--programs N] [--seconds S] [--calls N]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "davirezar/program_set.h"
#include "davirezar/worker.h"
#include "krolib/logging.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The window repaints (and reads the progress) every 100 ms.
constexpr auto window_tick = 100ms;
// The worker's settle period after the start phase, before its first pass.
constexpr auto settle_period = davirezar::WorkerSettings{}.settle_period;

struct Options {
  std::string refprog;
  int programs = 50;
  double seconds = 60;
  int calls = 2000;
};

constexpr kro_bench::CommandLine command_line{"progress_bench",
                                             "--refprog PATH [--programs N] [--seconds S] [--calls N]"};

Options parse(int argc, char** argv) {
  Options o;
  command_line.parse(argc, argv, [&](const std::string& arg, const std::string& value) {
    if (arg == "--refprog") o.refprog = fs::absolute(value).string();
    else if (arg == "--programs") o.programs = std::stoi(value);
    else if (arg == "--seconds") o.seconds = std::stod(value);
    else if (arg == "--calls") o.calls = std::stoi(value);
    else return false;
    return true;
  });
  if (o.refprog.empty()) command_line.fail("--refprog is required");
  return o;
}

using kro_bench::TempDir;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// The floor of a status read: open, read whole, close, with nothing parsed.
std::size_t read_plain(const std::string& fn) {
  char buf[4096];
  const int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

void bench_progress(const Options& o) {
  TempDir dir("kro-progress");
  std::vector<std::string> keys, status_fns;
  for (int i = 0; i < o.programs; ++i) {
    const std::string key = fmt::format("prog{:02}.ini", i);
    const auto st = (dir.path() / fmt::format("prog{:02}.status", i)).string();
    write_file(st, "[General]\nStatus=2\n");
    write_file(dir.path() / key, fmt::format("[General]\nCommandLine=x\nDirectory={}\nStatusFilePath={}\n"
                                             "QuitFile=quit\nStartTimeout=10\nStopTimeout=10\n",
                                             dir.path().string(), st));
    keys.push_back(key);
    status_fns.push_back(st);
  }
  const auto progs = davirezar::load_programs(dir.path().string(), keys);

  volatile double sink = 0;
  for (int i = 0; i < o.calls / 10; ++i) sink = sink + davirezar::get_progress(*progs);  // warm-up
  auto t0 = Clock::now();
  for (int i = 0; i < o.calls; ++i) sink = sink + davirezar::get_progress(*progs);
  const double progress_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / o.calls;
  if (davirezar::get_progress(*progs) != 1.0) throw std::runtime_error("progress is not 1");

  volatile std::size_t bytes = 0;
  t0 = Clock::now();
  for (int i = 0; i < o.calls; ++i)
    for (const auto& fn : status_fns) bytes = bytes + read_plain(fn);
  const double floor_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / o.calls;

  fmt::print("get_progress, {} programs with status files, no child: {:9.1f} us per call\n", o.programs, progress_us);
  fmt::print("{} plain file reads (open, read, close):               {:9.1f} us\n", o.programs, floor_us);
  fmt::print("ratio get_progress / plain reads:                        {:9.2f}\n", progress_us / floor_us);
  fmt::print("share of the window's 100 ms tick:                       {:9.3f} %\n\n",
             100.0 * progress_us / std::chrono::duration<double, std::micro>(window_tick).count());
}

bool log_has(const fs::path& log_fn, const std::string& text) {
  std::ifstream in(log_fn);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// CPU share of this process over `seconds` of wall time; `tick` runs every 100 ms when set.
double cpu_share(double seconds, const std::function<void()>& tick) {
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto next = t0 + window_tick; next < end; next += window_tick) {
    if (tick) tick();
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_until(end);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return (cpu_seconds() - c0) / wall;
}

void bench_monitoring(const Options& o) {
  TempDir dir("kro-progress");
  std::vector<std::string> keys;
  for (int i = 0; i < o.programs; ++i) {
    const std::string key = fmt::format("prog{:02}.ini", i);
    const auto pdir = dir.path() / fmt::format("prog{:02}.d", i);
    fs::create_directory(pdir);
    const auto st = (pdir / "status.ini").string();
    write_file(dir.path() / key,
               fmt::format("[General]\nCommandLine='{}' --status '{}' --quitfile quit\nDirectory={}\n"
                           "StatusFilePath={}\nQuitFile=quit\nStartTimeout=30\nStopTimeout=10\n",
                           o.refprog, st, pdir.string(), st));
    keys.push_back(key);
  }
  const auto log_fn = dir.path() / "loader.log";
  krolib::logging_setup(krolib::Level::debug, log_fn.string(), false);

  // The worker runs in the working directory, where it looks for signal files.
  const auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto progs = davirezar::load_programs(dir.path().string(), keys);
  davirezar::WorkerThread worker(progs, keys, dir.path().string());
  worker.start();
  while (!log_has(log_fn, "all programs started, entering monitoring loop")) {
    if (!worker.is_alive()) {
      std::ifstream in(log_fn);
      std::cerr << in.rdbuf();
      throw std::runtime_error("the worker ended before monitoring");
    }
    std::this_thread::sleep_for(window_tick);
  }
  std::this_thread::sleep_for(settle_period + 500ms);  // into the once-a-second passes

  const double alone = cpu_share(o.seconds, nullptr);
  volatile double sink = 0;
  const double with_window = cpu_share(o.seconds, [&] { sink = sink + worker.get_progress(); });
  const double progress = worker.get_progress();

  davirezar::quit_callback();
  worker.join();
  fs::current_path(old_cwd);
  krolib::logging_reset();

  fmt::print("monitoring {} running programs, {:.0f} s each (progress {:.2f}):\n", o.programs, o.seconds, progress);
  fmt::print("supervisor CPU, worker alone:                 {:7.3f} % of one core\n", 100 * alone);
  fmt::print("supervisor CPU, worker + window at 10 Hz:     {:7.3f} % of one core\n", 100 * with_window);
  fmt::print("goal:                                         {:7.3f} %  -> {}\n", 0.5,
             with_window < 0.005 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    bench_progress(o);
    bench_monitoring(o);
  } catch (const std::exception& e) {
    std::cerr << "progress_bench: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
