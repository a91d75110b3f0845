#include "platform/wildcard.h"

#include <glob.h>

#include <string_view>

namespace krolib::platform {

namespace {

// Owns the result list of one glob(3) call.
class GlobResult {
 public:
  GlobResult() = default;
  ~GlobResult() { globfree(&_g); }
  GlobResult(const GlobResult&) = delete;
  GlobResult& operator=(const GlobResult&) = delete;
  glob_t* get() noexcept { return &_g; }

 private:
  glob_t _g{};
};

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0;;) {
    const std::size_t end = path.find('/', begin);
    parts.push_back(path.substr(begin, end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

// glob(3) lets a wildcard match the entries "." and ".." (".*" does), which no directory listing
// holds: such a match names the directory itself or its parent, not a file found.
bool names_dot_entry(std::string_view pattern, std::string_view match) {
  const auto wanted = components(pattern);
  const auto found = components(match);
  if (wanted.size() != found.size()) return false;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if ((found[i] == "." || found[i] == "..") && wanted[i].find_first_of("*?[") != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> expand_wildcard(const std::string& pattern) {
  GlobResult result;
  // GLOB_NOSORT: listing order, as the directory returns it. GLOB_NOESCAPE: a backslash is an
  // ordinary character, as in the installation's Windows paths. No GLOB_ERR: an unreadable
  // directory on the way is passed over, not a failure. No GLOB_NOCHECK: a pattern that matches
  // nothing gives nothing, not itself.
  const int status = glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, result.get());
  std::vector<std::string> matches;
  if (status != 0) return matches;
  matches.reserve(result.get()->gl_pathc);
  for (std::size_t i = 0; i < result.get()->gl_pathc; ++i) {
    const std::string_view match = result.get()->gl_pathv[i];
    if (!names_dot_entry(pattern, match)) matches.emplace_back(match);
  }
  return matches;
}

}  // namespace krolib::platform
