// The supervisor's version and build: the version ("12.3", the project's version in the top
// CMakeLists.txt) is reported by --version and written in the banner; the build number is
// stamped by each build into both executables (cmake/KroBuildNumber.cmake), their version
// resources and the Windows package.
// Fixed by the installation's interface, kept as it is: the version "12.3".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace davirezar {

inline constexpr std::string_view version = KRO_VERSION;

// The build number that the executable's entry stamped; 0 in a program that stamps none (the
// tests).
std::uint32_t build_number();
void set_build_number(std::uint32_t number);

// The version padded to three parts with the build number as the fourth: "12.3.0.N", as the
// version resource's ProductVersion and the package's version read.
std::string build_version();

}  // namespace davirezar
