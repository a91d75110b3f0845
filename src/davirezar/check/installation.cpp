#include "davirezar/check/installation.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>

#include "davirezar/check/image_size.h"
#include "davirezar/check/paths.h"
#include "davirezar/gui/frame_layout.h"
#include "krolib/files.h"
#include "krolib/fs.h"

namespace davirezar::check {

namespace fs = std::filesystem;

namespace {

void check_image(Findings& out, const std::string& fn) {
  std::optional<krolib::FileHead> head;
  try {
    head = krolib::read_regular_file(fn, image_head_size);
  } catch (const krolib::OsError& e) {
    return out.warning(fn, 0, fmt::format("failed to load bitmap! ({})", e.what()));
  }
  if (!head) return out.warning(fn, 0, "failed to load bitmap! (no regular file)");
  const auto size = image_size(head->bytes);
  if (!size) return out.warning(fn, 0, "failed to load bitmap! (no BMP, PNG or JPEG image)");
  const auto pixels = static_cast<std::uint64_t>(size->width) * static_cast<std::uint64_t>(size->height);
  if (size->width <= 0 || size->height <= 0 || pixels > frame_layout::max_image_pixels)
    out.warning(fn, 0,
                fmt::format("failed to load bitmap! ({} x {} pixels, the window takes at most {})", size->width,
                            size->height, frame_layout::max_image_pixels));
}

}  // namespace

void check_log_folder(Findings& out, const std::string& dir) {
  const std::string file = dir + "/loader.log";
  if (is_present(dir)) {
    if (!is_dir(dir))
      return out.error(dir, 0, fmt::format("the log folder {}: the loader cannot set up its log", not_a_folder(dir)));
    if (!krolib::is_writable(dir))
      return out.error(dir, 0, "the log folder is not writable: the loader cannot set up its log");
    if (!is_present(file)) return;
    if (const std::string kind = kind_of(file); !kind.empty())
      return out.error(
          file, 0, fmt::format("the log file is {}, not a regular file: the loader would fail or wait on it", kind));
    if (!krolib::is_writable(file))
      out.error(file, 0, "the log file is not writable: the loader cannot set up its log");
    return;
  }
  // The folders the loader would make, up to the first that is there.
  fs::path existing = native(dir).parent_path();
  std::error_code ec;
  while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec)) && existing != existing.parent_path())
    existing = existing.parent_path();
  if (existing.empty()) existing = ".";
  const std::string there = krolib::path_to_utf8(existing);
  if (!is_dir(there) || !krolib::is_writable(there))
    out.error(dir, 0,
              fmt::format("the log folder is missing and cannot be created in {}: the loader cannot set up its log",
                          shown(there)));
}

std::optional<std::string> check_datadir(Findings& out, const Args& args) {
  if (auto given = given_datadir(args)) {
    out.set_datadir(*given);
    if (is_dir(*given)) return given;
    // The supervisor takes a given folder unchecked and fails at its load list (or, with
    // --start, at the first definition).
    out.error(*given, 0, fmt::format("the data directory {}", not_a_folder(*given)));
    return std::nullopt;
  }
  if (auto found = detect_datadir()) {
    out.set_datadir(*found);
    return found;
  }
  std::string looked;
  for (const auto& c : datadir_candidates()) looked += (looked.empty() ? "" : ", ") + shown(c);
  out.error("", 0, fmt::format("no datadir (none of {} is a folder)", looked));
  return std::nullopt;
}

bool check_generation(Findings& out) {
  for (const auto& marker : kro8_marker_candidates()) {
    if (!is_present(marker)) continue;
    const std::string kind = kind_of(marker);
    if (kind.empty()) return true;
    out.warning(marker, 0,
                fmt::format("the KRO8 marker is {} and does not count: the installation runs as KRO7", kind));
  }
  return false;
}

void check_splash(Findings& out, bool is_kro8) {
  const auto candidates = splash_candidates(is_kro8);
  for (const auto& c : candidates) {
    if (!is_present(c)) continue;
    const std::string kind = kind_of(c);
    if (kind.empty()) return check_image(out, c);
    out.warning(c, 0, fmt::format("the splash image is {} and is passed over", kind));
  }
  // As the supervisor has it: a KRO8 window without its image says nothing.
  if (!is_kro8) out.warning(candidates.front(), 0, "no bitmap found! (the window shows no image)");
}

}  // namespace davirezar::check
