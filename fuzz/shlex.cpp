// The splitter and its inverse: any text splits or fails cleanly; arguments quoted back (for a
// POSIX shell here, for the Microsoft C run-time by quote_windows_argv) split into themselves.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "krolib/shlex.h"

namespace {

void require(bool ok, const char* what, std::string_view line) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n  line: [%.*s]\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

std::string quote_posix(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    if (!out.empty()) out.push_back(' ');
    out.push_back('\'');
    for (const char c : arg) {
      if (c == '\'') out.append("'\\''");
      else out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}

// The Microsoft C run-time's reading of a command line (the rules since 2008): the program name
// up to a blank outside quotes, quotes dropped, no escapes; then arguments where 2n backslashes
// before a quote are n backslashes and the quote toggles quoting, 2n+1 are n and a literal quote,
// "" inside quotes is a literal quote, and other backslashes are themselves.
std::vector<std::string> split_windows(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    else if (!quoted && (c == ' ' || c == '\t')) break;
    else program.push_back(c);
  }
  argv.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> split;
  try {
    split = krolib::shlex_split(bytes);
  } catch (const krolib::ShellSplitError&) {
  }
  if (!split.empty()) {
    // What split into these arguments, quoted back for a shell, splits into them again.
    require(krolib::shlex_split(quote_posix(split)) == split, "a POSIX-quoted split splits back", bytes);
  }

  // Arguments of any bytes but NUL (which no command line holds): the input cut at its NULs.
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = bytes.find('\0', start);
    argv.emplace_back(bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  require(krolib::shlex_split(quote_posix(argv)) == argv, "POSIX-quoted arguments split back", bytes);
  std::string line;
  try {
    line = krolib::quote_windows_argv(argv);
  } catch (const krolib::ValueError&) {
    require(argv.front().find('"') != std::string::npos, "only a program name with a quote is refused", bytes);
    return 0;
  }
  require(split_windows(line) == argv, "quote_windows_argv splits back in the C run-time", line);
  return 0;
}
