// What the status view costs the real supervisor, monitoring 50 reference programs, on loopback:
//  1. The latency of GET /status.json (median and p99 over one kept connection) beside its peer,
//     GET /favicon.ico of the same server (an empty answer: the server's own floor).
//  2. The supervisor's CPU (all threads of the loader process, its children not counted) as a
//     share of one core over a window without requests, one with 100 requests/s of
//     /status.json and, as the peer, one with 100 requests/s of /favicon.ico.
//  3. The same for GET /metrics: its latency beside the favicon's, and the supervisor's CPU while
//     it is scraped once a second (Prometheus' shortest usual interval) against the idle window.
//  4. The monitoring pass's period in both windows, seen from outside: each pass answers (and
//     deletes) a `stop` file naming no program, which this benchmark writes anew at once; the
//     period's spread around its median is the jitter.
// The loader serves on its fixed port 7782, which must be free.
//
// status_bench --loader PATH --refprog PATH [--programs N] [--seconds S] [--requests N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t endpoint_port = 7782;
constexpr int requests_per_second = 100;
// How often the pass watcher looks whether the worker took its stop file.
constexpr auto marker_poll = 500us;
constexpr auto settle_timeout = 120s;

struct Options {
  std::string loader;
  std::string refprog;
  int programs = 50;
  double seconds = 20;
  int requests = 2000;
};

constexpr kro_bench::CommandLine command_line{
    "status_bench", "--loader PATH --refprog PATH [--programs N] [--seconds S] [--requests N]"};

Options parse(int argc, char** argv) {
  Options o;
  command_line.parse(argc, argv, [&](const std::string& arg, const std::string& v) {
    if (arg == "--loader") o.loader = v;
    else if (arg == "--refprog") o.refprog = v;
    else if (arg == "--programs") o.programs = std::stoi(v);
    else if (arg == "--seconds") o.seconds = std::stod(v);
    else if (arg == "--requests") o.requests = std::stoi(v);
    else return false;
    return true;
  });
  if (o.loader.empty() || o.refprog.empty()) command_line.fail("--loader and --refprog are needed");
  // The loader runs in a directory of its own.
  o.loader = fs::absolute(o.loader).string();
  o.refprog = fs::absolute(o.refprog).string();
  return o;
}

// One kept HTTP/1.1 connection to the loopback endpoint; answers are read by Content-Length.
class Connection {
 public:
  Connection() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(endpoint_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (_fd < 0 || ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (_fd >= 0) ::close(_fd);
      throw std::runtime_error("cannot connect to port 7782");
    }
    int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(_fd); }

  // The body of the answer to one request.
  std::string request(const std::string& raw) {
    if (::send(_fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size()))
      throw std::runtime_error("send failed");
    std::size_t head_end;
    while ((head_end = _buf.find("\r\n\r\n")) == std::string::npos) _fill();
    const std::string head = _buf.substr(0, head_end);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("answer: " + head);
    const auto cl = head.find("Content-Length: ");
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    while (_buf.size() < head_end + 4 + length) _fill();
    std::string body = _buf.substr(head_end + 4, length);
    _buf.erase(0, head_end + 4 + length);
    return body;
  }

 private:
  void _fill() {
    char chunk[65536];
    const ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    _buf.append(chunk, static_cast<std::size_t>(n));
  }
  int _fd = -1;
  std::string _buf;
};

const std::string status_request = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string favicon_request = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string metrics_request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// CPU time of all the process's threads, in seconds, from the scheduler's own count
// (nanoseconds; the ticks of /proc/PID/stat are 10 ms and alias with a request rate of 100/s).
// Threads that end inside a window are lost: the windows keep their one connection open.
double process_cpu_seconds(pid_t pid) {
  double total = 0;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

pid_t spawn_loader(const Options& o, const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const std::string data = (dir / "data").string();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(o.loader.c_str(), o.loader.c_str(), "-d", data.c_str(), "-s", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

struct Window {
  double cpu_share = 0;
  std::vector<double> periods_ms;
  int requests = 0;
};

// One measuring window: the pass watcher on this thread, and the requests (if any) on another.
Window measure(pid_t loader, const fs::path& dir, double seconds, const std::string* request,
               int per_second = requests_per_second) {
  Window w;
  const fs::path marker = dir / "stop";
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread client;
  if (request) {
    client = std::thread([&] {
      Connection c;
      auto next = Clock::now();
      while (!done.load()) {
        c.request(*request);
        ++sent;
        next += std::chrono::microseconds(1000000 / per_second);
        std::this_thread::sleep_until(next);
      }
    });
  }
  const auto write_marker = [&] {
    std::ofstream(dir / "stop_") << "bench-marker-key\n";
    fs::rename(dir / "stop_", marker);
  };
  write_marker();
  // The first take only aligns the watcher with the passes.
  while (fs::exists(marker)) std::this_thread::sleep_for(marker_poll);
  write_marker();
  const double cpu0 = process_cpu_seconds(loader);
  const auto t0 = Clock::now();
  auto last_take = t0;
  const auto end = t0 + std::chrono::duration<double>(seconds);
  bool first = true;
  while (Clock::now() < end) {
    if (fs::exists(marker)) {
      std::this_thread::sleep_for(marker_poll);
      continue;
    }
    const auto now = Clock::now();
    if (!first) w.periods_ms.push_back(std::chrono::duration<double, std::milli>(now - last_take).count());
    first = false;
    last_take = now;
    write_marker();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  w.cpu_share = (process_cpu_seconds(loader) - cpu0) / elapsed;
  done.store(true);
  if (client.joinable()) client.join();
  w.requests = sent.load();
  while (fs::exists(marker)) std::this_thread::sleep_for(marker_poll);
  return w;
}

void print_periods(const char* name, const std::vector<double>& periods) {
  if (periods.size() < 2) {
    fmt::print("  {:<22} too few passes\n", name);
    return;
  }
  const double median = percentile(periods, 0.5);
  std::vector<double> dev;
  for (const double p : periods) dev.push_back(std::abs(p - median));
  fmt::print("  {:<22} {:>4} passes, median {:8.2f} ms, |deviation| p50 {:5.2f} ms, p90 {:5.2f} ms, max {:5.2f} ms\n",
             name, periods.size(), median, percentile(dev, 0.5), percentile(dev, 0.9),
             *std::max_element(dev.begin(), dev.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so a long run shows its figures as they come.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options o = parse(argc, argv);
  kro_bench::TempDir tmp("kro-status-bench");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "data");
  std::string load_list;
  for (int i = 0; i < o.programs; ++i) {
    const std::string key = fmt::format("prog{:02}.ini", i);
    const fs::path home = dir / ("home_" + key);
    fs::create_directories(home);
    std::ofstream(dir / "data" / key) << fmt::format(
        "[General]\nCommandLine={} --status status.ini --quitfile quit\nDirectory={}\n"
        "StatusFilePath={}\nQuitFile=quit\nStartTimeout=30\nStopTimeout=5\n",
        o.refprog, home.string(), (home / "status.ini").string());
    load_list += key + "\n";
  }
  std::ofstream(dir / "data" / "load.list") << load_list;

  // Requests meant for this benchmark's loader must not reach another process.
  try {
    Connection probe;
    std::cerr << "status_bench: port 7782 is taken by another process; it must be free\n";
    return 1;
  } catch (const std::exception&) {
  }
  const pid_t loader = spawn_loader(o, dir);
  int rc = 0;
  try {
    // Monitoring: the status says so once the settle period is over.
    const auto deadline = Clock::now() + settle_timeout;
    std::string body;
    for (;;) {
      if (Clock::now() > deadline) throw std::runtime_error("the loader did not reach monitoring");
      try {
        Connection c;
        body = c.request(status_request);
        if (body.find("\"phase\": \"monitoring\"") != std::string::npos) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(100ms);
    }
    fmt::print("status_bench: the loader (pid {}) monitors {} programs; /status.json is {} bytes\n", loader,
               o.programs, body.size());

    // 1. Latency, the two routes taking turns on one kept connection.
    std::vector<double> status_us, favicon_us, metrics_us;
    std::size_t metrics_size = 0;
    {
      Connection c;
      for (int i = 0; i < 100; ++i)  // warm-up
        c.request(status_request), c.request(favicon_request), metrics_size = c.request(metrics_request).size();
      const auto timed = [&](const std::string& request, std::vector<double>& into) {
        const auto t = Clock::now();
        c.request(request);
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      };
      for (int i = 0; i < o.requests; ++i) {
        timed(status_request, status_us);
        timed(favicon_request, favicon_us);
        timed(metrics_request, metrics_us);
      }
    }
    const double status_median = percentile(status_us, 0.5);
    const double favicon_median = percentile(favicon_us, 0.5);
    fmt::print("latency over {} requests each (one kept connection, loopback):\n", o.requests);
    fmt::print("  {:<22} median {:7.1f} us, p99 {:7.1f} us\n", "GET /status.json", status_median,
               percentile(status_us, 0.99));
    fmt::print("  {:<22} median {:7.1f} us, p99 {:7.1f} us\n", "GET /favicon.ico (peer)", favicon_median,
               percentile(favicon_us, 0.99));
    const double metrics_median = percentile(metrics_us, 0.5);
    fmt::print("  {:<22} median {:7.1f} us, p99 {:7.1f} us  ({} bytes)\n", "GET /metrics", metrics_median,
               percentile(metrics_us, 0.99), metrics_size);
    fmt::print("  ratio status/favicon at the median: {:.2f}\n", status_median / favicon_median);
    fmt::print("  ratio metrics/favicon at the median: {:.2f}\n", metrics_median / favicon_median);

    // 2 and 3. CPU and pass period, without requests and with 100 requests/s.
    fmt::print("supervisor over {:.0f} s each (all its threads, share of one core):\n", o.seconds);
    const Window idle = measure(loader, dir, o.seconds, nullptr);
    const Window busy = measure(loader, dir, o.seconds, &status_request);
    const Window peer = measure(loader, dir, o.seconds, &favicon_request);
    const Window scraped = measure(loader, dir, o.seconds, &metrics_request, 1);
    fmt::print("  {:<30} {:6.3f} %\n", "without requests", idle.cpu_share * 100);
    fmt::print("  {:<30} {:6.3f} %  ({} requests)\n", "100 /status.json per second", busy.cpu_share * 100,
               busy.requests);
    fmt::print("  {:<30} {:6.3f} %  ({} requests)\n", "100 /favicon.ico per second", peer.cpu_share * 100,
               peer.requests);
    fmt::print("  extra CPU of the status requests: {:+.3f} % of a core ({:+.3f} % beyond the favicon's)\n",
               (busy.cpu_share - idle.cpu_share) * 100, (busy.cpu_share - peer.cpu_share) * 100);
    fmt::print("  {:<30} {:6.3f} %  ({} requests)\n", "1 /metrics per second (scrape)", scraped.cpu_share * 100,
               scraped.requests);
    fmt::print("  extra CPU of scraping every second: {:+.3f} % of a core\n",
               (scraped.cpu_share - idle.cpu_share) * 100);
    fmt::print("monitoring pass period:\n");
    print_periods("without requests", idle.periods_ms);
    print_periods("with 100 requests/s", busy.periods_ms);
    const double shift = percentile(busy.periods_ms, 0.5) - percentile(idle.periods_ms, 0.5);
    fmt::print("  median period shift with requests: {:+.2f} ms\n", shift);
  } catch (const std::exception& e) {
    std::cerr << "status_bench: " << e.what() << "\n";
    rc = 1;
  }
  try {
    Connection c;
    c.request("POST /quit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  } catch (const std::exception&) {
    ::kill(loader, SIGTERM);
  }
  // Bounded: the stop of 50 programs takes a few seconds; past a minute the loader is killed.
  const auto stop_deadline = Clock::now() + 60s;
  int status = 0;
  while (::waitpid(loader, &status, WNOHANG) == 0) {
    if (Clock::now() > stop_deadline) {
      ::kill(loader, SIGKILL);
      ::waitpid(loader, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return rc;
}
