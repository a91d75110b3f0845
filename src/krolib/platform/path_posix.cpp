#include "platform/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace krolib::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string path_to_utf8(const std::filesystem::path& path, bool generic) {
  return generic ? path.generic_string() : path.string();
}

std::FILE* open_file(const std::string& path, const char* mode) noexcept { return std::fopen(path.c_str(), mode); }

std::FILE* open_new_file(const std::string& path, bool /*text_mode*/) noexcept {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return nullptr;
  std::FILE* f = ::fdopen(fd.get(), "w");
  if (f == nullptr) {
    const int err = errno;
    fd.reset();
    errno = err;
    return nullptr;
  }
  static_cast<void>(fd.release());  // the stream closes it now
  return f;
}

}  // namespace krolib::platform
