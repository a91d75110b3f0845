// The platform's wildcard expansion of one path pattern: "*" any run of characters within one
// path component, "?" one character, "[...]" one character of a set; no recursion across
// directories. Names beginning with "." match only a pattern component that begins with ".".
// Matches come in directory-listing order (unsorted), each the pattern's directory part joined to
// the name. Never fails: an unreadable directory or a bad pattern gives no matches.
#pragma once

#include <string>
#include <vector>

namespace krolib::platform {

std::vector<std::string> expand_wildcard(const std::string& pattern);

}  // namespace krolib::platform
