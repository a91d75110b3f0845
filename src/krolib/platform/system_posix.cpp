#include "platform/system.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "krolib/error.h"

namespace krolib::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

bool has_stderr() noexcept { return fcntl(STDERR_FILENO, F_GETFD) != -1; }

std::tm local_time(std::time_t t) noexcept {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void rename_no_replace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(SYS_renameat2)
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw OsError("cannot rename " + from + " to " + to, errno);
#endif
  // File systems without renameat2: link fails when the target exists, so nothing is replaced.
  if (::link(from.c_str(), to.c_str()) != 0) throw OsError("cannot rename " + from + " to " + to, errno);
  if (::unlink(from.c_str()) != 0) throw OsError("cannot remove " + from, errno);
}

std::string_view narrow_encoding() noexcept { return "utf-8"; }

std::string to_ansi_code_page(std::string_view text) { return std::string(text); }

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool write_console(std::FILE*, std::string_view) { return false; }

}  // namespace krolib::platform
