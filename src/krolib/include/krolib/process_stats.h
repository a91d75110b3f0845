// This process's own resource figures, for monitoring: CPU time, resident and virtual memory,
// open descriptors (handles on Windows) and its start time. Read afresh at each call from
// /proc/self on Linux and from the process APIs on Windows. Never throws: a figure the system
// does not give is absent.
#pragma once

#include <cstdint>
#include <optional>

namespace krolib {

struct ProcessStats {
  std::optional<double> cpu_seconds;  // user and system time
  std::optional<std::uint64_t> resident_memory_bytes;
  std::optional<std::uint64_t> virtual_memory_bytes;
  std::optional<std::uint64_t> open_fds;  // on Windows, the open handles
  std::optional<std::uint64_t> max_fds;   // the soft limit; Windows has none
  std::optional<double> start_time_seconds;  // Unix time
};

ProcessStats process_stats() noexcept;

}  // namespace krolib
