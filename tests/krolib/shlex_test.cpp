#include "krolib/shlex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string input;
  Args expected;
};

const SplitCase split_cases[] = {
    {"blanks separate arguments", "mixer.exe  -a", {"mixer.exe", "-a"}},
    {"tabs and line breaks separate arguments", "a\tb\nc\r\nd", {"a", "b", "c", "d"}},
    {"leading and trailing blanks make nothing", "  \t a  ", {"a"}},
    {"empty line gives no arguments", "", {}},
    {"only blanks give no arguments", " \t\n", {}},
    {"single quotes keep backslashes", R"('C:\kro7\mixer.exe')", {R"(C:\kro7\mixer.exe)"}},
    {"single quotes keep double quotes and blanks", R"('a "b" c')", {R"(a "b" c)"}},
    {"single quotes keep a backslash before the closing quote", R"('a\')", {R"(a\)"}},
    {"double quotes keep other backslashes", R"("C:\kro7\mixer.exe")", {R"(C:\kro7\mixer.exe)"}},
    {"double quotes: backslash escapes a double quote", R"("a\"b")", {R"(a"b)"}},
    {"double quotes: backslash escapes a backslash", R"("a\\b")", {R"(a\b)"}},
    {"double quotes: backslash before a single quote stays", R"("a\'b")", {R"(a\'b)"}},
    {"double quotes keep single quotes", R"("it's")", {"it's"}},
    {"unquoted backslashes are dropped", R"(C:\kro7\mixer.exe -a)", {"C:kro7mixer.exe", "-a"}},
    {"unquoted backslash makes a blank literal", R"(a\ b)", {"a b"}},
    {"unquoted backslash makes a quote literal", R"(a\"b \'c)", {R"(a"b)", "'c"}},
    {"unquoted double backslash gives one", R"(a\\b)", {R"(a\b)"}},
    {"forward slashes are ordinary", "C:/kro7/mixer.exe -a", {"C:/kro7/mixer.exe", "-a"}},
    {"touching pieces form one argument", R"(a"b c"d)", {"ab cd"}},
    {"touching single and double quotes", R"('a'"b"c)", {"abc"}},
    {"empty double quotes give an empty argument", R"(x "" y)", {"x", "", "y"}},
    {"empty single quotes give an empty argument", "''", {""}},
    {"empty quotes touching text add nothing", "a''b", {"ab"}},
    {"hash is ordinary", "x # y", {"x", "#", "y"}},
    {"hash inside a word is ordinary", "a#b #c", {"a#b", "#c"}},
    {"no expansion of variables or globs", "$HOME *.txt ~ a;b", {"$HOME", "*.txt", "~", "a;b"}},
    {"bytes beyond ASCII pass through", "p\xC5\x99\xC3\xADkaz \xE8", {"p\xC5\x99\xC3\xADkaz", "\xE8"}},
};

TEST(ShlexSplit, SplitsByTheShellRules) {
  for (const auto& c : split_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(krolib::shlex_split(c.input), c.expected);
  }
}

TEST(ShlexSplit, UnclosedQuoteOrFinalBackslashFailsToSplit) {
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"unclosed double quote", R"(mixer.exe "a b)"},
      {"unclosed single quote", "mixer.exe 'a b"},
      {"lone double quote", "\""},
      {"escaped closing double quote", R"("a\")"},
      {"final backslash", R"(mixer.exe a\)"},
      {"final backslash alone", "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(krolib::shlex_split(c.input), krolib::ShellSplitError);
  }
}

TEST(ShlexSplit, SplitErrorIsAValueError) {
  EXPECT_THROW(krolib::shlex_split("'"), krolib::ValueError);
}

// The Microsoft C run-time's own reading of a command line (the rules since 2008): the program
// name up to the next quote or blank with no escapes, then arguments where 2n backslashes before
// a quote give n and toggle quoting, 2n+1 give n and a literal quote, and "" inside quotes gives
// a literal quote.
Args parse_windows_command_line(const std::string& line) {
  Args args;
  std::size_t i = 0;
  std::string program;
  bool quoted = false;
  while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
    if (line[i] == '"')
      quoted = !quoted;
    else
      program.push_back(line[i]);
    ++i;
  }
  args.push_back(program);

  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
          arg.push_back(line[i]);
          ++i;
        }
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(QuoteWindowsArgv, RuntimeSplitsTheLineBackIntoTheSameArguments) {
  const struct {
    const char* name;
    Args argv;
  } cases[] = {
      {"plain words", {"mixer.exe", "-a", "b"}},
      {"program path with backslashes", {R"(C:\kro7\mixer.exe)", "-a"}},
      {"program path with a blank", {R"(C:\Program Files\kro\mixer.exe)", "x"}},
      {"program path ending in a backslash", {R"(C:\my dir\)", "x"}},
      {"argument with a blank", {"p", "a b"}},
      {"empty argument", {"p", "", "x"}},
      {"embedded quote", {"p", R"(a"b)"}},
      {"backslashes before a quote", {"p", R"(a\"b)", R"(a\\"b)"}},
      {"trailing backslash with a blank", {"p", R"(C:\my dir\)"}},
      {"trailing backslashes without a blank", {"p", R"(C:\dir\\)"}},
      {"only backslashes", {"p", R"(\\\)"}},
      {"only a quote", {"p", "\""}},
      {"tab and newline", {"p", "a\tb", "c\nd"}},
      {"unc path", {"p", R"(\\server\share\file)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = krolib::quote_windows_argv(c.argv);
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_windows_command_line(line), c.argv);
  }
}

TEST(QuoteWindowsArgv, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(krolib::quote_windows_argv({R"(C:\kro7\mixer.exe)", "-a", R"(C:\dir\)"}),
            R"(C:\kro7\mixer.exe -a C:\dir\)");
  EXPECT_EQ(krolib::quote_windows_argv({R"(C:\Program Files\m.exe)", "a b", ""}),
            R"("C:\Program Files\m.exe" "a b" "")");
  EXPECT_EQ(krolib::quote_windows_argv({"p", R"(C:\a b\)"}), R"(p "C:\a b\\")");
  EXPECT_EQ(krolib::quote_windows_argv({}), "");
}

TEST(QuoteWindowsArgv, ProgramNameWithADoubleQuoteIsRefused) {
  EXPECT_THROW(krolib::quote_windows_argv({R"(a"b.exe)", "x"}), krolib::ValueError);
}

}  // namespace
