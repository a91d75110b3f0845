// Paths are UTF-8 text throughout krolib and the supervisor; these are the only places where such
// a text meets the system's own form of a path. POSIX takes the bytes as they are; Windows goes
// through UTF-16, since the narrow calls there (fopen, CreateFileA, std::filesystem::path of a
// std::string) would read the text in the ANSI code page.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace krolib::platform {

// A UTF-8 text as a path. Bytes that are not UTF-8 become U+FFFD on Windows (a name no file has),
// never an exception.
std::filesystem::path path_from_utf8(std::string_view utf8);

// The path in its native format as UTF-8; `generic` gives "/" as the separator.
std::string path_to_utf8(const std::filesystem::path& path, bool generic = false);

// std::fopen of a UTF-8 path: nullptr with errno set when it fails.
std::FILE* open_file(const std::string& path, const char* mode) noexcept;

// A new file at `path` open for writing (binary, or text: "\n" written as the platform's line
// end), created only when nothing is there, not even a link (O_CREAT | O_EXCL | O_NOFOLLOW on
// POSIX, CREATE_NEW on Windows): nullptr with errno set (EEXIST) otherwise, so that what another
// user placed at the name is never written through.
std::FILE* open_new_file(const std::string& path, bool text_mode) noexcept;

}  // namespace krolib::platform
