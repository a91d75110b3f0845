#include "davirezar/kept_file.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/files.h"
#include "krolib/fs.h"
#include "krolib/logging.h"

namespace davirezar {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view damaged_suffix = ".damaged";

// Renames a file that cannot be read to "{fn}.damaged" (replacing an earlier one) and says how
// that went, for the WARNING that reports it: "set aside as {aside}" or "cannot set it aside: ...".
std::string set_aside_damaged(const std::string& fn) {
  const std::string aside = fn + std::string(damaged_suffix);
  try {
    krolib::rename_replacing(fn, aside);
    return fmt::format("set aside as {}", aside);
  } catch (const std::exception& e) {
    return fmt::format("cannot set it aside: {}", e.what());
  }
}

}  // namespace

bool KeptFile::exists() const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(krolib::path_from_utf8(_fn), ec));
}

void KeptFile::set_aside(const std::string& reason) {
  warn_once(fmt::format("{} {} cannot be read ({}), {}", _what, _fn, reason, set_aside_damaged(_fn)));
}

bool KeptFile::rewrite(std::string_view text, bool text_mode, std::string_view verb) {
  try {
    std::error_code ec;
    fs::create_directories(krolib::path_from_utf8(_fn).parent_path(), ec);
    krolib::write_file_atomically(_fn, text, _fn + "_", text_mode);
    return true;
  } catch (const std::exception& e) {
    warn_once(fmt::format("{} {} cannot be {}: {}", _what, _fn, verb, e.what()));
    return false;
  }
}

bool KeptFile::remove() {
  std::error_code ec;
  fs::remove(krolib::path_from_utf8(_fn), ec);
  if (!ec) return true;
  const krolib::OsError error(fmt::format("cannot remove {}", _fn), ec.value());
  warn_once(fmt::format("{} {} cannot be written: {}", _what, _fn, error.what()));
  return false;
}

void KeptFile::warn_once(const std::string& message) {
  if (std::exchange(_warned, true)) return;
  krolib::log::warning(message);
}

}  // namespace davirezar
