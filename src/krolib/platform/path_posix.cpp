#include "platform/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace krolib::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string path_to_utf8(const std::filesystem::path& path, bool generic) {
  return generic ? path.generic_string() : path.string();
}

std::FILE* open_file(const std::string& path, const char* mode) noexcept { return std::fopen(path.c_str(), mode); }

std::FILE* open_new_file(const std::string& path, bool /*text_mode*/) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

}  // namespace krolib::platform
