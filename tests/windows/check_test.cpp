// loader-check's Windows rules under Wine: a CommandLine's program found as CreateProcessW finds
// it (the caller's folder, the current folder, the system folders, PATH, ".exe" appended, a
// relative folder taken from the current folder and not from Directory), backslashes that the
// shell-style splitter keeps only in quotes, the load list in the Windows-1250 code page, and
// loader-check.exe's output in a console and redirected.
#include <gtest/gtest.h>

#include <cstdio>

#include "davirezar/check.h"
#include "krolib/port_probe.h"
#include "krolib/shlex.h"
#include "support.h"

namespace {

using namespace kro_wintest;
using davirezar::Severity;

class CheckWin : public ::testing::Test {
 protected:
  CheckWin() {
    fs::create_directories(home);
    fs::create_directories(cwd / "data");
    fs::create_directories(dir / "log");
    write_file(cwd / "splash.bmp", std::string("BM") + std::string(16, '\0') + std::string("\x10\0\0\0\x10\0\0\0", 8));
    write_file(cwd / "data" / "load.list", "mixer.ini\r\n");
  }

  void define(const std::string& commandline) {
    write_file(cwd / "data" / "mixer.ini", "[General]\r\nCommandLine=" + commandline + "\r\nDirectory=" + utf8(home) +
                                               "\r\nQuitFile=quit\r\nStartTimeout=5\r\nStopTimeout=5\r\n");
  }

  davirezar::CheckResult check() {
    const fs::path old = fs::current_path();
    fs::current_path(cwd);
    std::vector<std::string> argv{"loader-check", "-d", "data"};
    std::vector<char*> c_argv;
    for (auto& a : argv) c_argv.push_back(a.data());
    davirezar::CheckSettings settings;
    settings.log_dir = utf8(dir / "log");
    settings.port = 0;  // binds whichever port is free: the control port is not under test here
    auto r = davirezar::check_installation(
        davirezar::parse_command_line(davirezar::check_usage.c_str(), static_cast<int>(c_argv.size()), c_argv.data()),
        settings);
    fs::current_path(old);
    return r;
  }

  TempDir dir;
  const fs::path cwd = dir / "loader";
  const fs::path home = dir / "mixer";
  const std::string child = utf8(sibling_program("argv_dump"));
};

TEST_F(CheckWin, ProgramsFoundAsCreateProcessFindsThemGiveNoFinding) {
  const std::string forward = sibling_program("argv_dump").generic_string();
  for (const std::string& commandline : {
           "'" + child + "' --sleep",                          // backslashes kept in single quotes
           "\"" + child + "\"",                                 // and in double quotes
           forward,                                             // forward slashes
           forward.substr(0, forward.size() - 4),               // ".exe" appended
           std::string("cmd /c exit"),                          // the system folder
           std::string("argv_dump"),                            // the caller's own folder
       }) {
    SCOPED_TRACE(commandline);
    define(commandline);
    const auto r = check();
    EXPECT_TRUE(r.findings.empty()) << davirezar::render_text(r);
  }
}

TEST_F(CheckWin, UnquotedBackslashesAndMissingProgramsAreErrorsOnTheCommandLinesLine) {
  struct Row {
    std::string commandline;
    std::string message;
  };
  std::string dropped = child;
  std::erase(dropped, '\\');
  for (const Row& row : {
           Row{child + " -a", "program " + dropped + " not found"},
           Row{"no-such-program -a", "program no-such-program not found"},
           Row{"'" + utf8(home / "absent.exe") + "'", "absent.exe not found"},
       }) {
    SCOPED_TRACE(row.commandline);
    define(row.commandline);
    const auto r = check();
    ASSERT_EQ(r.findings.size(), 1u) << davirezar::render_text(r);
    EXPECT_EQ(r.findings[0].file, "data\\mixer.ini");
    EXPECT_EQ(r.findings[0].line, 2u);
    EXPECT_EQ(r.findings[0].severity, Severity::error);
    EXPECT_NE(r.findings[0].message.find(row.message), std::string::npos) << r.findings[0].message;
    EXPECT_EQ(r.exit_status(), 1);
  }
}

// CreateProcessW takes at most 32,767 characters with the NUL: the quoted command line, counted
// in UTF-16 units.
TEST_F(CheckWin, CommandLineLongerThanWindowsStartsIsAnErrorOnItsLine) {
  const std::string quoted = "'" + child + "' ";
  // The program's path as the command line has it, and a blank.
  const std::size_t fits = 32767 - 1 - (krolib::quote_windows_argv({child}).size() + 1);
  struct Row {
    std::string commandline;
    const char* message;  // nullptr: no finding
  };
  for (const Row& row : {
           Row{quoted + std::string(fits, 'a'), nullptr},
           Row{quoted + std::string(fits + 1, 'a'), "the command line is 32768 characters with its NUL, more than the 32767"},
           Row{quoted + std::string(40000, 'a'), "CommandLine: the command line is"},
       }) {
    SCOPED_TRACE(row.commandline.size());
    define(row.commandline);
    const auto r = check();
    if (row.message == nullptr) {
      EXPECT_TRUE(r.findings.empty()) << davirezar::render_text(r);
      continue;
    }
    ASSERT_EQ(r.findings.size(), 1u) << davirezar::render_text(r);
    EXPECT_EQ(r.findings[0].line, 2u);
    EXPECT_EQ(r.findings[0].severity, Severity::error);
    EXPECT_NE(r.findings[0].message.find(row.message), std::string::npos) << r.findings[0].message;
  }
}

TEST_F(CheckWin, RelativeProgramIsTakenFromTheCurrentFolderNotFromDirectory) {
  define("tools/argv_dump.exe");
  fs::create_directories(home / "tools");
  fs::copy_file(sibling_program("argv_dump"), home / "tools" / "argv_dump.exe");
  auto r = check();
  ASSERT_EQ(r.findings.size(), 1u) << davirezar::render_text(r);
  EXPECT_NE(r.findings[0].message.find("program tools\\argv_dump.exe not found"), std::string::npos);

  fs::create_directories(cwd / "tools");
  fs::copy_file(sibling_program("argv_dump"), cwd / "tools" / "argv_dump.exe");
  r = check();
  EXPECT_TRUE(r.findings.empty()) << davirezar::render_text(r);
}

TEST_F(CheckWin, LoadListKeyWithAByteWindows1250LacksIsAWarningOnItsLine) {
  define("'" + child + "'");
  write_file(cwd / "data" / "load.list", "mixer.ini\r\nx\x81.ini\r\n");
  const auto r = check();
  ASSERT_GE(r.findings.size(), 1u) << davirezar::render_text(r);
  EXPECT_EQ(r.findings[0].file, "data\\load.list");
  EXPECT_EQ(r.findings[0].line, 2u);
  EXPECT_EQ(r.findings[0].severity, Severity::warning);
  EXPECT_NE(r.findings[0].message.find("is not cp1250 text"), std::string::npos) << r.findings[0].message;
}

TEST_F(CheckWin, MissingDefinitionIsReportedOnItsLoadListLineWithThePathsTheWindowsWay) {
  write_file(cwd / "data" / "load.list", "\r\ndávkování.ini\r\n");
  const auto r = check();
  ASSERT_EQ(r.findings.size(), 1u) << davirezar::render_text(r);
  EXPECT_EQ(davirezar::render_finding(r.findings[0]),
            "data\\load.list:2: error: dávkování.ini is listed, but data\\dávkování.ini does not exist");
  EXPECT_EQ(r.definitions, 0u);
}

struct ExeRun {
  int status = -1;
  std::string out;
};

// loader-check.exe's command line, with a free control port: the check of it is not under test,
// and other loaders may hold 7782.
std::wstring check_command_line(const std::string& args) {
  std::uint16_t port = 40000;
  while (!krolib::port_is_free(port)) ++port;
  return L"\"" + widen(KRO_LOADER_CHECK_EXE) + L"\" " + widen(args) + L" --port=" + std::to_wstring(port);
}

// Runs `run` with `cwd` as the current folder, the folder in which the children start.
template <typename Run>
auto in_folder(const fs::path& cwd, Run run) {
  const fs::path old = fs::current_path();
  fs::current_path(cwd);
  auto r = run();
  fs::current_path(old);
  return r;
}

// loader-check.exe run in `cwd` through the C run-time's pipe (cmd.exe /c), its standard output
// read whole.
ExeRun run_check_exe(const fs::path& cwd, const std::string& args) {
  return in_folder(cwd, [&] {
    ExeRun r;
    if (FILE* pipe = _wpopen((L"\"" + check_command_line(args) + L"\"").c_str(), L"rb")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
      r.status = _pclose(pipe);
    }
    return r;
  });
}

// loader-check.exe run in `cwd` in a console of its own (programs/console_screen), as an
// administrator runs it in cmd's window: what the console's screen then shows, as UTF-8.
ExeRun run_check_exe_in_console(const fs::path& cwd, const std::string& args) {
  TempDir out;
  const fs::path screen = out / "screen.txt";
  return in_folder(cwd, [&] {
    ExeRun r;
    r.status = run_detached(widen(krolib::quote_windows_argv(
        {utf8(sibling_program("console_screen")), utf8(screen), narrow(check_command_line(args))})));
    if (fs::exists(screen)) r.out = read_file(screen);
    return r;
  });
}

// Through WriteConsoleW: UTF-8 bytes written to the console would be read in its code page, and
// the name would show as "dÃ¡vkovÃ¡nÃ­" (under Wine). What is redirected stays UTF-8.
TEST_F(CheckWin, LoaderCheckExeShowsCzechNamesReadablyInAConsoleAndWritesUtf8WhenRedirected) {
  write_file(cwd / "data" / "load.list", "dávkování.ini\r\n");
  const std::string finding = "data\\load.list:1: error: dávkování.ini is listed, but data\\dávkování.ini does not exist";
  const std::string summary = "loader-check: 1 error, 0 warnings (0 definitions in data)";

  const ExeRun console = run_check_exe_in_console(cwd, "-d data");
  EXPECT_EQ(console.status, 1) << console.out;
  EXPECT_EQ(console.out, finding + "\n" + summary + "\n\n");

  const ExeRun piped = run_check_exe(cwd, "-d data");
  EXPECT_EQ(piped.status, 1) << piped.out;
  EXPECT_EQ(piped.out, finding + "\r\n" + summary + "\r\n");
}

TEST_F(CheckWin, LoaderCheckExePrintsTheFindingWithItsLineAndExitsOneThenZeroOnceFixed) {
  define(child + " -a");
  ExeRun r = run_check_exe(cwd, "-d data");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("data\\mixer.ini:2: error: CommandLine: program "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("loader-check: 1 error, 0 warnings (1 definition in data)\r\n"), std::string::npos) << r.out;

  define("'" + child + "'");
  r = run_check_exe(cwd, "-d data");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "loader-check: 0 errors, 0 warnings (1 definition in data)\r\n");

  EXPECT_EQ(run_check_exe(cwd, "--bogus").status, 2);
}

}  // namespace
