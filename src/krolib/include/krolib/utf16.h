// UTF-8 and the UTF-16 of the Windows API, for Windows sources alone (krolib's own, the
// supervisor's entry, window and single-instance guard, and other programs'): the one place where
// the two meet. Defined, and installed, on Windows only. Nothing throws but an allocation.
// Examples: widen("běží") => L"běží"; widen("a\xff") => L"a\uFFFD"; widen_exact("a\xff") =>
// nullopt; narrow(L"Ωμέγα") => "Ωμέγα".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krolib {

// Bytes that are not UTF-8 become U+FFFD: a name no file has, a box that still says something.
// A text longer than Windows converts in one call (2 GiB) gives "".
std::wstring widen(std::string_view utf8);

// The same, for a text that must reach its reader exactly (a child's command line): nullopt when
// it is not valid UTF-8 (or longer than 2 GiB).
std::optional<std::wstring> widen_exact(std::string_view utf8);

// A lone surrogate becomes U+FFFD. A text longer than 2 GiB gives "".
std::string narrow(std::wstring_view wide);

}  // namespace krolib
