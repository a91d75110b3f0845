// The command-line splitter works on bytes: every character with a meaning (blanks, quotes, the
// backslash) is ASCII, so UTF-8 and single-byte code pages pass through untouched.
#include "krolib/shlex.h"

#include <fmt/format.h>

#include <optional>

namespace krolib {

namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

//   mixer.exe  -a        => [mixer.exe] [-a]
//   a\ b                 => [a b]
//   "a\"b\c"             => [a"b\c]
//   'it''s'              => [its]
//   ''                   => []  (one empty argument)
//   "abc                 => ShellSplitError
std::vector<std::string> shlex_split(std::string_view s) {
  std::vector<std::string> args;
  // Present from the first character of an argument on, so that a quoted empty piece ("") still
  // makes an argument although it adds no character.
  std::optional<std::string> current;

  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_blank(c)) {
      if (current) {
        args.push_back(std::move(*current));
        current.reset();
      }
      ++i;
      continue;
    }
    if (!current) current.emplace();

    if (c == '\\') {
      if (i + 1 >= s.size())
        throw ShellSplitError(fmt::format("no escaped character after the final backslash in: {}", s));
      current->push_back(s[i + 1]);
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos)
        throw ShellSplitError(fmt::format("no closing quotation in: {}", s));
      current->append(s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char q = s[i];
        if (q == '"') {
          closed = true;
          ++i;
          break;
        }
        // Inside double quotes only \" and \\ are escapes; any other backslash is kept, which is
        // what lets "C:\kro7\mixer.exe" through with its backslashes.
        if (q == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          current->push_back(s[i + 1]);
          i += 2;
        } else {
          current->push_back(q);
          ++i;
        }
      }
      if (!closed) throw ShellSplitError(fmt::format("no closing quotation in: {}", s));
    } else {
      current->push_back(c);
      ++i;
    }
  }
  if (current) args.push_back(std::move(*current));
  return args;
}

namespace {

constexpr bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Quoting of one argument after the first by the Microsoft C run-time rules: backslashes are
// literal unless they come before a double quote, where 2n backslashes and a quote mean n
// backslashes and the closing quote, and 2n+1 backslashes and a quote mean n backslashes and a
// literal quote.
//   a b      => "a b"
//   a"b      => "a\"b"
//   C:\dir\  => C:\dir\      (no blank: left as it is)
//   C:\a b\  => "C:\a b\\"
void append_quoted(std::string& out, std::string_view arg) {
  if (!needs_quotes(arg)) {
    out.append(arg);
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows: every backslash before it is doubled.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
}

}  // namespace

std::string quote_windows_argv(const std::vector<std::string>& argv) {
  std::string out;
  if (argv.empty()) return out;

  // The run-time reads the program name by a rule of its own: up to the next quote when it starts
  // with one, else up to the first blank or tab, and backslashes are never escapes there. So the
  // name is quoted whole, never escaped, and cannot carry a double quote at all.
  const std::string& program = argv.front();
  if (program.find('"') != std::string::npos)
    throw ValueError(fmt::format("a program name cannot contain a double quote: {}", program));
  if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
    out.push_back('"');
    out.append(program);
    out.push_back('"');
  } else {
    out.append(program);
  }

  for (std::size_t i = 1; i < argv.size(); ++i) {
    out.push_back(' ');
    append_quoted(out, argv[i]);
  }
  return out;
}

}  // namespace krolib
