#include "davirezar/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "krolib/logging.h"
#include "krolib/root.h"

namespace davirezar {

namespace {

void warn_unguarded(const std::string& path, int error) {
  krolib::log::warning(fmt::format("cannot lock {} ({}), running without single-instance guard", path,
                                   std::strerror(error)));
}

}  // namespace

Mutex::Mutex(const std::string& name) {
  const std::string path = krolib::kro_path("loader/" + name + ".lock");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // Read-only is enough for flock, and lets instances of other users lock a file one of them
  // made. O_CLOEXEC: a child that kept the descriptor would hold the lock after a crash of the
  // supervisor and refuse the next one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    lasterror = static_cast<std::uint32_t>(errno);
    warn_unguarded(path, errno);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    lasterror = static_cast<std::uint32_t>(error);
    if (error != EWOULDBLOCK) warn_unguarded(path, error);
    return;
  }
  lock_fd = fd;
}

Mutex::~Mutex() {
  if (lock_fd >= 0) ::close(lock_fd);
}

bool Mutex::is_ok() const noexcept { return lasterror != EWOULDBLOCK; }

bool Mutex::handle_valid() const noexcept { return lock_fd >= 0; }

std::string_view Mutex::platform_note() noexcept { return {}; }

}  // namespace davirezar
