#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "krolib/error.h"

namespace krolib::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int err) {
  throw OsError(std::string(what) + " " + path + ": " + std::strerror(err), err);
}

}  // namespace

bool may_write(const std::string& path) noexcept { return ::access(path.c_str(), W_OK) == 0; }

bool deleted_file_may_linger() noexcept { return false; }

FileStamp stamp_of(const std::string& path) noexcept {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  constexpr std::int64_t ns_per_s = 1'000'000'000;
  return FileStamp{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * ns_per_s + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_size)};
}

std::optional<RegularFileReader> RegularFileReader::open(const std::string& path) {
  // The test before opening keeps devices from being opened at all (opening some has effects);
  // the test on the descriptor closes the gap in which the path may be replaced.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // O_NONBLOCK: a FIFO put there meanwhile opens at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("cannot open", path, errno);
  }
  RegularFileReader reader(fd, 0, path);
  if (::fstat(fd, &st) != 0) fail("cannot open", path, errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  reader._size = static_cast<std::uint64_t>(st.st_size);
  return reader;
}

void RegularFileReader::_close() noexcept {
  if (_handle != no_handle) ::close(static_cast<int>(std::exchange(_handle, no_handle)));
}

std::size_t RegularFileReader::read(char* buf, std::size_t n) {
  const int fd = static_cast<int>(_handle);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", _path, errno);
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::optional<std::uint64_t> file_size(std::FILE* f) noexcept {
  struct stat st{};
  if (::fstat(::fileno(f), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool truncate_file(std::FILE* f, std::uint64_t size) noexcept {
  int rc = 0;
  do {
    rc = ::ftruncate(::fileno(f), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

namespace {

// Appends share this lock and a cut-back takes it alone, so that no append is under way while
// the file's end is read and moved back.
std::shared_mutex append_repair;

}  // namespace

bool append_whole(std::FILE* f, const char* data, std::size_t size) noexcept {
  const int fd = ::fileno(f);
  ssize_t written = 0;
  {
    std::shared_lock lock(append_repair);
    do {
      written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(size)) return true;
  }
  if (written <= 0) return false;
  // A short write stops at the size or space limit, so its bytes are the file's last ones: a
  // later append has hit the same limit and written nothing.
  std::unique_lock lock(append_repair);
  const auto end = file_size(f);
  if (end && *end >= static_cast<std::uint64_t>(written)) truncate_file(f, *end - static_cast<std::uint64_t>(written));
  return false;
}

}  // namespace krolib::platform
