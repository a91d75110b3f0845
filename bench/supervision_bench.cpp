// What supervision costs beyond the programs' own time, with the waits waking on the change
// (folder watch, the child's pidfd, the worker woken by a quit request) beside the same code with
// notification off (every wait a plain poll: 0.1 s in the waits, 1 s in the monitoring pass and
// the quit-file watcher), in one run, on the real supervisor's parts in this process and real
// reference programs:
//  1. start phase of N programs that each report status 2 after a random 0-0.2 s (the same
//     delays for both): the time beyond the sum of their delays, per program;
//  2. stop of the same N (each looks for its quit file every 5 ms): the time per program;
//  3. a quit request (a `quit` file made as `loader -u` makes it) to the first program's quit
//     file, with the worker in its monitoring loop and the request at a random moment of its pass;
//  4. idle: M programs in monitoring: the supervisor's CPU (this process, its children not
//     counted) as a share of one core, and the descriptors (handles on Windows) it holds; then
//     the same M programs each with a HeartbeatTimeout of 1 s, rewriting their status every
//     0.5 s, which the monitoring judges at every pass.
// It runs natively on Linux and, built by the MinGW cross build, as supervision_bench.exe under
// Wine (bench/supervision --wine).
//
// supervision_bench --refprog PATH [--programs N] [--idle-programs M] [--idle-seconds S] [--quit-runs R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "davirezar/program_set.h"
#include "davirezar/signal_files.h"
#include "davirezar/worker.h"
#include "krolib/logging.h"
#include "krolib/process.h"
#include "krolib/process_stats.h"
#include "krolib/quitfile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;
using kro_test_core::utf8;

constexpr double max_start_delay = 0.2;
// The programs of the start and stop phase look for their quit file this often; those of the
// quit and idle phases a little less often, so that 200 of them do not load the machine.
constexpr const char* stop_poll = "0.005";
constexpr const char* idle_poll = "0.05";
// The quit request's first program keeps its quit file this long at most, for us to see it.
constexpr const char* quit_first_poll = "0.05";
constexpr auto appearance_poll = 100us;
constexpr auto phase_timeout = 120s;

struct Options {
  std::string refprog;
  int programs = 50;
  int idle_programs = 200;
  double idle_seconds = 10;
  int quit_runs = 5;
};

constexpr kro_bench::CommandLine command_line{
    "supervision_bench", "--refprog PATH [--programs N] [--idle-programs M] [--idle-seconds S] [--quit-runs R]"};

Options parse(int argc, char** argv) {
  Options o;
  command_line.parse(argc, argv, [&](const std::string& arg, const std::string& v) {
    if (arg == "--refprog") o.refprog = v;
    else if (arg == "--programs") o.programs = std::stoi(v);
    else if (arg == "--idle-programs") o.idle_programs = std::stoi(v);
    else if (arg == "--idle-seconds") o.idle_seconds = std::stod(v);
    else if (arg == "--quit-runs") o.quit_runs = std::stoi(v);
    else return false;
    return true;
  });
  if (o.refprog.empty()) command_line.fail("--refprog is required");
  // Each program starts in a folder of its own.
  o.refprog = utf8(fs::absolute(o.refprog));
  return o;
}

struct Mode {
  const char* name;
  bool notification;
};
constexpr Mode modes[] = {{"polling (before)", false}, {"notification", true}};

// The heartbeat of the idle phase's second figure: the limit, and how often each program rewrites.
constexpr const char* heartbeat_timeout = "1";
constexpr const char* heartbeat_period = "0.5";

// Definition files p0.ini ... in `datadir`, each program in its own folder below it; with
// `heartbeat`, each opts into the heartbeat above.
std::vector<std::string> lay_out(const fs::path& datadir, const std::string& refprog, int n,
                                 const std::vector<double>& delays, const char* poll, const char* first_poll,
                                 bool heartbeat = false) {
  fs::create_directories(datadir);
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    const std::string key = fmt::format("p{}.ini", i);
    const fs::path dir = datadir / fmt::format("p{}.d", i);
    fs::create_directories(dir);
    const char* p = (i == n - 1 && first_poll) ? first_poll : poll;
    // Quoted: shell rules would drop the backslashes of a Windows path.
    std::string cmd = fmt::format("'{}' --status status.ini --quitfile quit --poll {} --start-delay {:.4f}",
                                  refprog, p, delays.empty() ? 0.0 : delays[static_cast<std::size_t>(i)]);
    if (heartbeat) cmd += fmt::format(" --heartbeat {}", heartbeat_period);
    kro_test_core::write_file(datadir / key,
                              fmt::format("[General]\nCommandLine={}\nDirectory={}\nStatusFilePath={}\nQuitFile=quit\n"
                                          "StartTimeout=30\nStopTimeout=30\n{}",
                                          cmd, utf8(dir), utf8(dir / "status.ini"),
                                          heartbeat ? fmt::format("HeartbeatTimeout={}\n", heartbeat_timeout) : ""));
    keys.push_back(key);
  }
  return keys;
}

double process_cpu_seconds() { return krolib::process_stats().cpu_seconds.value_or(0); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The supervisor's watcher of `quit` as the mode has it.
std::unique_ptr<krolib::QuitFile> quit_watcher(bool notification) {
  if (notification) return std::make_unique<davirezar::QuitSignalFile>(davirezar::quit_fn);
  return std::make_unique<krolib::QuitFile>(davirezar::quit_fn);
}

bool wait_for(const std::function<bool()>& cond, Clock::duration timeout, Clock::duration step = 1ms) {
  const auto end = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

struct Figures {
  double start_overhead_ms = 0;  // per program, beyond its own delay
  double stop_ms = 0;            // per program
  double quit_ms = 0;            // median
  double quit_max_ms = 0;
  double idle_cpu_percent = 0;
  std::size_t descriptors = 0;
  double heartbeat_cpu_percent = 0;  // the same idle, each program with a heartbeat
};

// The programs' own floor, without the supervisor's waits: from the spawn call to the status
// file's appearance, of a program that reports at once, looked for in a tight loop.
double spawn_to_status_floor_ms(const Options& o, const fs::path& root) {
  fs::create_directories(root);
  std::vector<double> ms;
  for (int i = 0; i < o.programs; ++i) {
    const fs::path status = root / fmt::format("floor{}.ini", i);
    const auto t0 = Clock::now();
    auto child = krolib::Process::spawn({o.refprog, "--status", utf8(status), "--exit-after", "0"}, utf8(root));
    if (!wait_for([&] { return fs::exists(status); }, 10s, appearance_poll))
      throw std::runtime_error("the floor's program did not report");
    ms.push_back(Seconds(Clock::now() - t0).count() * 1000);
    child->wait();
  }
  return median(ms);
}

void start_and_stop(const Options& o, const Mode& mode, const fs::path& root, const std::vector<double>& delays,
                    Figures& f) {
  const auto keys = lay_out(root / "data", o.refprog, o.programs, delays, stop_poll, nullptr);
  davirezar::ProgramSettings settings;
  settings.change_notification = mode.notification;
  auto progs = davirezar::load_programs(utf8(root / "data"), keys, settings);
  double own = 0;
  for (const double d : delays) own += d;

  const auto t0 = Clock::now();
  const auto started = davirezar::start_all(*progs, keys);
  const double start_s = Seconds(Clock::now() - t0).count();
  if (!davirezar::all_true(started)) throw std::runtime_error("a program failed to start");
  f.start_overhead_ms = (start_s - own) * 1000 / o.programs;

  const std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  const auto t1 = Clock::now();
  const auto stopped = davirezar::stop_all(*progs, reversed);
  f.stop_ms = Seconds(Clock::now() - t1).count() * 1000 / o.programs;
  if (!davirezar::all_true(stopped)) throw std::runtime_error("a program failed to stop");
}

// A worker over `n` programs in its monitoring loop, with the mode's quit-file watcher, in `root`
// as its working directory.
struct Supervisor {
  Supervisor(const Options& o, const Mode& mode, const fs::path& root, int n, const char* first_poll,
             bool heartbeat = false)
      : watcher(quit_watcher(mode.notification)) {
    fs::current_path(root);
    const auto keys = lay_out(root / "data", o.refprog, n, {}, idle_poll, first_poll, heartbeat);
    first_quit = root / "data" / fmt::format("p{}.d", n - 1) / "quit";
    davirezar::_quit_it.store(false);
    // The programs' own waits wake on the change in both modes: only the request's path and
    // the monitoring differ.
    auto progs = davirezar::load_programs(utf8(root / "data"), keys, davirezar::ProgramSettings{});
    davirezar::WorkerSettings settings;
    settings.settle_period = 0ms;
    settings.change_notification = mode.notification;
    worker = std::make_unique<davirezar::WorkerThread>(progs, keys, utf8(root / "data"), settings);
    watcher->start_checking(davirezar::quit_callback);
    worker->start();
    if (!wait_for([&] { return worker->phase().copy().phase == davirezar::Phase::monitoring; }, phase_timeout))
      throw std::runtime_error("the worker did not reach its monitoring loop");
  }
  ~Supervisor() {
    worker->quit();
    worker->join();
    watcher->stop_checking();
    davirezar::_quit_it.store(false);
  }
  std::unique_ptr<krolib::QuitFile> watcher;
  std::unique_ptr<davirezar::WorkerThread> worker;
  fs::path first_quit;
};

void quit_request(const Options& o, const Mode& mode, const fs::path& root, std::mt19937& rng, Figures& f) {
  std::vector<double> ms;
  std::uniform_real_distribution<double> moment(0, 1);
  for (int run = 0; run < o.quit_runs; ++run) {
    const fs::path dir = root / fmt::format("quit{}", run);
    fs::create_directories(dir);
    Supervisor s(o, mode, dir, 3, quit_first_poll);
    std::this_thread::sleep_for(Seconds(moment(rng)));
    davirezar::create_quit_file(davirezar::quit_fn);
    const auto t0 = Clock::now();
    if (!wait_for([&] { return fs::exists(s.first_quit); }, 10s, appearance_poll))
      throw std::runtime_error("the first program's quit file did not appear");
    ms.push_back(Seconds(Clock::now() - t0).count() * 1000);
  }
  f.quit_ms = median(ms);
  f.quit_max_ms = *std::max_element(ms.begin(), ms.end());
}

// The supervisor's CPU over the idle window, as a share of one core.
double idle_cpu_percent(const Options& o) {
  std::this_thread::sleep_for(1s);  // past the first passes
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(Seconds(o.idle_seconds));
  const double cpu = process_cpu_seconds() - cpu0;
  return cpu / Seconds(Clock::now() - t0).count() * 100;
}

void idle(const Options& o, const Mode& mode, const fs::path& root, Figures& f) {
  fs::create_directories(root / "plain");
  fs::create_directories(root / "heartbeat");
  {
    Supervisor s(o, mode, root / "plain", o.idle_programs, nullptr);
    f.idle_cpu_percent = idle_cpu_percent(o);
    f.descriptors = static_cast<std::size_t>(krolib::process_stats().open_fds.value_or(0));
  }
  Supervisor s(o, mode, root / "heartbeat", o.idle_programs, nullptr, true);
  f.heartbeat_cpu_percent = idle_cpu_percent(o);
  if (s.worker->progs->size() != static_cast<std::size_t>(o.idle_programs))
    throw std::runtime_error("a program of the heartbeat phase was dropped");
}

}  // namespace

int run(const Options& o);

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::cerr << "supervision_bench: " << e.what() << "\n";
    return 1;
  }
}

int run(const Options& o) {
  kro_bench::TempDir tmp("kro-bench-supervision");
  // The supervisor's log, as the loader writes it; kept where $SUPERVISION_BENCH_LOG names.
  const char* keep_log = std::getenv("SUPERVISION_BENCH_LOG");
  krolib::logging_setup("DEBUG", keep_log ? std::string(keep_log) : utf8(tmp / "loader.log"), false);
  const fs::path cwd = fs::current_path();

  std::mt19937 rng(20270102);
  std::uniform_real_distribution<double> delay(0, max_start_delay);
  std::vector<double> delays;
  for (int i = 0; i < o.programs; ++i) delays.push_back(delay(rng));

  const double floor_ms = spawn_to_status_floor_ms(o, tmp / "floor");
  Figures figures[2];
  for (int m = 0; m < 2; ++m) {
    const Mode& mode = modes[m];
    const fs::path root = tmp / (mode.notification ? "notified" : "polling");
    std::cerr << "supervision_bench: " << mode.name << "\n";
    start_and_stop(o, mode, root / "phases", delays, figures[m]);
    quit_request(o, mode, root, rng, figures[m]);
    idle(o, mode, root / "idle", figures[m]);
    fs::current_path(cwd);
  }
  krolib::logging_reset();

  const Figures& b = figures[0];
  const Figures& n = figures[1];
  const auto ratio = [](double before, double after) { return after > 0 ? before / after : 0; };
  std::printf("%-58s %16s %16s %8s\n", "", modes[0].name, modes[1].name, "ratio");
  std::printf("%-58s %13.1f ms %13.1f ms %7.1fx\n",
              fmt::format("start of {}, beyond their 0-0.2 s delays, per program", o.programs).c_str(),
              b.start_overhead_ms, n.start_overhead_ms, ratio(b.start_overhead_ms, n.start_overhead_ms));
  std::printf("%-58s %13.1f ms %13.1f ms\n", "  floor: spawn to status of a program that reports at once", floor_ms,
              floor_ms);
  std::printf("%-58s %13.1f ms %13.1f ms %7.1fx\n", "  beyond the floor", b.start_overhead_ms - floor_ms,
              n.start_overhead_ms - floor_ms, ratio(b.start_overhead_ms - floor_ms, n.start_overhead_ms - floor_ms));
  std::printf("%-58s %13.1f ms %13.1f ms %7.1fx\n",
              fmt::format("stop of the {} (their quit poll 5 ms), per program", o.programs).c_str(), b.stop_ms,
              n.stop_ms, ratio(b.stop_ms, n.stop_ms));
  std::printf("%-58s %13.1f ms %13.1f ms %7.1fx\n",
              fmt::format("quit file to first program's quit file, median of {}", o.quit_runs).c_str(), b.quit_ms,
              n.quit_ms, ratio(b.quit_ms, n.quit_ms));
  std::printf("%-58s %13.1f ms %13.1f ms %7.1fx\n", "  the same, slowest", b.quit_max_ms, n.quit_max_ms,
              ratio(b.quit_max_ms, n.quit_max_ms));
  std::printf("%-58s %14.3f %% %14.3f %% %7.2fx\n",
              fmt::format("idle CPU with {} programs in monitoring, of one core", o.idle_programs).c_str(),
              b.idle_cpu_percent, n.idle_cpu_percent, ratio(b.idle_cpu_percent, n.idle_cpu_percent));
  std::printf("%-58s %16zu %16zu\n", "  descriptors held meanwhile", b.descriptors, n.descriptors);
  std::printf("%-58s %14.3f %% %14.3f %% %7.2fx\n",
              fmt::format("  the same, each with a {} s heartbeat", heartbeat_timeout).c_str(), b.heartbeat_cpu_percent,
              n.heartbeat_cpu_percent, ratio(b.heartbeat_cpu_percent, n.heartbeat_cpu_percent));
  std::printf("%-58s %14.2fx %14.2fx\n", "  heartbeat over plain idle", ratio(b.heartbeat_cpu_percent, b.idle_cpu_percent),
              ratio(n.heartbeat_cpu_percent, n.idle_cpu_percent));
  return 0;
}
