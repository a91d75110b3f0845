// Windows has no glob(3), and FindFirstFile takes wildcards in the last component only, so the
// expansion walks the pattern component by component over std::filesystem listings. Letter case is
// compared as NTFS compares names, without regard to case; "/" and "\" both separate components.
#include "platform/wildcard.h"

#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/path.h"

namespace krolib::platform {

namespace {

namespace fs = std::filesystem;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_magic(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

char fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// One "[...]" set at pattern[p] (p at the "["): sets `matched` and returns the index after "]",
// or npos when the set is not closed (the "[" is then an ordinary character).
std::size_t match_set(std::string_view pattern, std::size_t p, char c, bool& matched) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == '!') {
    negate = true;
    ++i;
  }
  const std::size_t first = i;
  bool hit = false;
  // A "]" right after "[" or "[!" belongs to the set.
  while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
    char lo = fold(pattern[i]);
    char hi = lo;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = fold(pattern[i + 2]);
      i += 2;
    }
    if (fold(c) >= lo && fold(c) <= hi) hit = true;
    ++i;
  }
  if (i >= pattern.size()) return std::string_view::npos;
  matched = hit != negate;
  return i + 1;
}

// Names are UTF-8: "?" and the backtracking of "*" step over whole letters, not single bytes.
std::size_t next_letter(std::string_view name, std::size_t n) {
  ++n;
  while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// fnmatch of one name against one component, case-insensitive, with backtracking over "*".
bool match_component(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_n = n;
        continue;
      }
      if (pc == '?') {
        ++p;
        n = next_letter(name, n);
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        const std::size_t after = match_set(pattern, p, name[n], matched);
        if (after != std::string_view::npos) {
          if (matched) {
            p = after;
            ++n;
            continue;
          }
        } else if (fold(name[n]) == '[') {
          ++p;
          ++n;
          continue;
        }
      } else if (fold(pc) == fold(name[n])) {
        ++p;
        ++n;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    n = star_n = next_letter(name, star_n);
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path_from_utf8(path), ec);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (is_separator(dir.back()) || dir.back() == ':') return dir + name;
  return dir + '\\' + name;
}

void expand_into(const std::string& pattern, std::vector<std::string>& out) {
  if (!has_magic(pattern)) {
    if (exists(pattern)) out.push_back(pattern);
    return;
  }
  std::size_t cut = pattern.size();
  while (cut > 0 && !is_separator(pattern[cut - 1])) --cut;
  std::string dir = pattern.substr(0, cut);
  const std::string base = pattern.substr(cut);
  // The directory part without its trailing separators, unless that would change its meaning
  // ("/" and "C:/" stay as they are).
  while (dir.size() > 1 && is_separator(dir.back()) && !is_separator(dir[dir.size() - 2]) &&
         dir[dir.size() - 2] != ':') {
    dir.pop_back();
  }

  std::vector<std::string> dirs;
  if (has_magic(dir)) {
    expand_into(dir, dirs);
  } else {
    dirs.push_back(dir);
  }
  for (const std::string& d : dirs) {
    if (!has_magic(base)) {
      if (base.empty()) {
        std::error_code ec;
        if (fs::is_directory(path_from_utf8(d), ec)) out.push_back(d + pattern.substr(pattern.size() - 1));
      } else if (exists(join(d, base))) {
        out.push_back(join(d, base));
      }
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(d.empty() ? fs::path(".") : path_from_utf8(d), ec);
    if (ec) continue;
    for (const fs::directory_iterator end{}; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = path_to_utf8(it->path().filename());
      if (!name.empty() && name.front() == '.' && base.front() != '.') continue;
      if (match_component(base, name)) out.push_back(join(d, name));
    }
  }
}

}  // namespace

std::vector<std::string> expand_wildcard(const std::string& pattern) {
  std::vector<std::string> matches;
  try {
    expand_into(pattern, matches);
  } catch (const std::exception&) {
    // A listing that fails half-way, say: no matches rather than an error.
    matches.clear();
  }
  return matches;
}

}  // namespace krolib::platform
