#include "platform/path.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "krolib/utf16.h"

namespace krolib::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string path_to_utf8(const std::filesystem::path& path, bool generic) {
  return narrow(generic ? path.generic_wstring() : path.native());
}

std::FILE* open_file(const std::string& path, const char* mode) noexcept {
  try {
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

std::FILE* open_new_file(const std::string& path, bool text_mode) noexcept {
  int fd = -1;
  try {
    // _O_CREAT | _O_EXCL is CreateFileW's CREATE_NEW, which fails on any name that exists, a
    // link or junction included.
    fd = _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_NOINHERIT | (text_mode ? _O_TEXT : _O_BINARY),
                _S_IREAD | _S_IWRITE);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
  if (fd < 0) return nullptr;
  std::FILE* f = _wfdopen(fd, text_mode ? L"w" : L"wb");
  if (f == nullptr) {
    const int err = errno;
    _close(fd);
    errno = err;
  }
  return f;
}

}  // namespace krolib::platform
