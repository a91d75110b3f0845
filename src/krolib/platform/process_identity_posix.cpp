// What tells a process from any other on POSIX (Linux's /proc): its executable, and the boot.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "krolib/process.h"

namespace krolib {

namespace {

// "8f7e...-..." and a line end: 37 bytes.
constexpr std::size_t boot_id_read_size = 64;
constexpr std::string_view deleted_suffix = " (deleted)";

}  // namespace

std::optional<std::string> process_executable(long pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) == buf.size()) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // A program whose file was replaced while it ran (an upgrade) still runs what was at the path.
  if (path.ends_with(deleted_suffix)) path.resize(path.size() - deleted_suffix.size());
  return path;
}

std::optional<std::string> boot_id() {
  std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  if (f == nullptr) return std::nullopt;
  std::array<char, boot_id_read_size> buf{};
  const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  std::string id(buf.data(), n);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty() || n == buf.size()) return std::nullopt;
  return id;
}

bool is_current_boot(std::string_view recorded) {
  const auto now = boot_id();
  return now && !recorded.empty() && *now == recorded;
}

long current_pid() { return static_cast<long>(::getpid()); }

std::optional<long> parent_pid() { return static_cast<long>(::getppid()); }

}  // namespace krolib
