// What tells a process from any other on POSIX (Linux's /proc): its executable, and the boot.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "krolib/files.h"
#include "krolib/process.h"

namespace krolib {

namespace {

// "8f7e...-..." and a line end: 37 bytes.
constexpr std::size_t boot_id_read_size = 64;
constexpr std::string_view deleted_suffix = " (deleted)";
// Linux reads this much of a script for its "#!" line (BINPRM_BUF_SIZE).
constexpr std::size_t script_head_size = 256;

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

std::optional<std::vector<std::string>> process_arguments(long pid) {
  if (pid <= 0) return std::nullopt;
  std::optional<FileHead> head;
  try {
    head = read_regular_file(fmt::format("/proc/{}/cmdline", pid), max_process_arguments_size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Empty for a zombie or a kernel thread: nothing that was started with arguments.
  if (!head || !head->complete || head->bytes.empty()) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = head->bytes;
  if (rest.back() == '\0') rest.remove_suffix(1);
  for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1))
    args.emplace_back(rest.substr(0, nul));
  args.emplace_back(rest);
  return args;
}

std::optional<std::string> script_interpreter(const std::string& path, const std::string& directory) {
  std::optional<FileHead> head;
  try {
    head = read_regular_file(path, script_head_size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!head || !head->bytes.starts_with("#!")) return std::nullopt;
  std::string_view line = std::string_view(head->bytes).substr(2);
  line = line.substr(0, line.find('\n'));
  const auto next_word = [&line]() {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::string_view();
    line.remove_prefix(start);
    const std::string_view word = line.substr(0, line.find_first_of(" \t"));
    line.remove_prefix(word.size());
    return word;
  };
  const std::string interpreter(next_word());
  if (interpreter.empty()) return std::nullopt;
  if (std::filesystem::path(interpreter).filename() != "env") return interpreter;
  // env runs the program it names in its own place; an option (-S, -i ...) makes it another case.
  const std::string name(next_word());
  if (name.empty() || name.starts_with('-') || name.find('=') != std::string::npos) return interpreter;
  return find_program(name, directory);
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
