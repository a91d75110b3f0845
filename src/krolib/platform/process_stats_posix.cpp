#include "krolib/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace krolib {

namespace {

// The fields of /proc/self/stat after the command name, which may itself hold blanks and
// parentheses: "412 (a b) S 1 ..." => {"S", "1", ...}; field n of proc(5) is at n - 3.
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// The system's boot time, Unix seconds ("btime" of /proc/stat).
std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word)
    if (word == "btime") {
      double t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
  return std::nullopt;
}

}  // namespace

ProcessStats process_stats() noexcept {
  ProcessStats s;
  try {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const long page = sysconf(_SC_PAGESIZE);
    const auto f = stat_fields();
    // utime 14, stime 15, starttime 22 (ticks after boot), vsize 23 (bytes), rss 24 (pages).
    if (f.size() > 21 && ticks > 0) {
      s.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      if (const auto boot = boot_time()) s.start_time_seconds = *boot + std::stod(f[19]) / ticks;
      s.virtual_memory_bytes = std::stoull(f[20]);
      s.resident_memory_bytes = std::stoull(f[21]) * static_cast<std::uint64_t>(page);
    }
    std::error_code ec;
    std::uint64_t fds = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
    // The iterator's own descriptor is among them.
    if (!ec && fds > 0) s.open_fds = fds - 1;
    // In microseconds, where /proc counts clock ticks (10 ms): an idle supervisor's figure would
    // otherwise read 0 or one tick per window.
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
      s.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) s.max_fds = lim.rlim_cur;
  } catch (...) {
    // A /proc that reads oddly leaves the figures it did not give absent.
  }
  return s;
}

}  // namespace krolib
