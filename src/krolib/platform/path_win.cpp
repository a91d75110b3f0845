#include "platform/path.h"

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

}  // namespace krolib::platform
