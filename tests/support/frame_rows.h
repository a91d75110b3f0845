// The rows that the window tests of both backends run (tests/davirezar/gui_test on Qt,
// tests/windows/frame_test on Win32), so that one table says what either window logs for a splash
// image it cannot use; each backend checks its own pixels beside.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/core.h"

namespace kro_frame_rows {

struct UnusableImageRow {
  std::string name;
  std::optional<std::string> bitmap_fn;
  std::vector<std::string> records;  // in this order, in the log of the window's construction
};

// Writes the row's unreadable file into `dir`.
inline std::vector<UnusableImageRow> unusable_image_rows(const kro_test_core::TempDir& dir) {
  kro_test_core::write_file(dir / "garbage.png", "this is not a picture");
  const std::string missing = kro_test_core::utf8(dir / "missing.png");
  const std::string garbage = kro_test_core::utf8(dir / "garbage.png");
  return {
      {"no image path", std::nullopt, {"INFO: no bitmap path specified!"}},
      {"a missing file", missing, {"INFO: loading bitmap from " + missing, "ERROR: failed to load bitmap!"}},
      {"a file that is not a picture", garbage,
       {"INFO: loading bitmap from " + garbage, "ERROR: failed to load bitmap!"}},
  };
}

}  // namespace kro_frame_rows
