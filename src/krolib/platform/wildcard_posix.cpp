#include "platform/wildcard.h"

#include <glob.h>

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
  for (std::size_t i = 0; i < result.get()->gl_pathc; ++i) matches.emplace_back(result.get()->gl_pathv[i]);
  return matches;
}

}  // namespace krolib::platform
