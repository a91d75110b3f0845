#include "platform/path.h"

namespace krolib::platform {

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string path_to_utf8(const std::filesystem::path& path, bool generic) {
  return generic ? path.generic_string() : path.string();
}

std::FILE* open_file(const std::string& path, const char* mode) noexcept { return std::fopen(path.c_str(), mode); }

}  // namespace krolib::platform
