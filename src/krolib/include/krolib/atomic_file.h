// Files handed to other programs appear whole or not at all: they are written under a temporary
// name and renamed into place. Throws OsError (with the OS error code) when a step fails.
#pragma once

#include <string>

namespace krolib {

// Creates `path` empty, truncating an existing file.
void create_empty(const std::string& path);

// Renames `from` to `to` in one step, failing (EEXIST) rather than replacing an existing `to`,
// on every platform. A POSIX rename(2) would replace silently.
void rename_no_replace(const std::string& from, const std::string& to);

}  // namespace krolib
