#include "davirezar/check/paths.h"

#include "krolib/codec.h"
#include "krolib/fs.h"

namespace davirezar::check {

namespace fs = std::filesystem;

fs::path native(const std::string& path) { return krolib::path_from_utf8(path); }

// Control bytes escaped: a path is data from a file, and goes to a terminal.
std::string shown(const std::string& path) { return krolib::printable(krolib::path_as_opened(path)); }

std::string kind_of(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(native(path), ec);
  switch (st.type()) {
    case fs::file_type::regular: return "";
    case fs::file_type::directory: return "a folder";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::not_found:
      return fs::is_symlink(fs::symlink_status(native(path), ec)) ? "a broken link" : "nothing";
    default: return "no regular file";
  }
}

std::string not_a_folder(const std::string& path) {
  // The system would take the path as far as the NUL, a folder that may well be there.
  if (path.find('\0') != std::string::npos) return "holds a NUL byte";
  const std::string kind = kind_of(path);
  if (kind == "nothing") return "does not exist";
  return "is " + (kind.empty() ? std::string("a file") : kind);
}

bool is_dir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && path.find('\0') == std::string::npos && fs::is_directory(native(path), ec);
}

bool is_present(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(native(path), ec));
}

}  // namespace davirezar::check
