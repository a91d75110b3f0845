// The supervisor's version: reported by --version, written in the banner, and stamped into the
// Windows version resource.
#pragma once

#include <string_view>

namespace davirezar {

inline constexpr std::string_view version = "12.3";

}  // namespace davirezar
