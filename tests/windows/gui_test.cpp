// The GUI-subsystem build: started detached, as in the field, it has no standard error stream,
// and its log still reaches the file with CR LF line ends. Its version resource, read back through
// the Windows version API, carries the fields of loader.exe, and its icon the loader's.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>

#include "support.h"

namespace {

using namespace kro_wintest;

std::wstring quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every line of the log is a record in the installation's layout or a continuation of one, and
// every line ends with CR LF.
void expect_log_layout(const std::string& text) {
  const std::regex record(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: (DEBUG|INFO|WARNING|ERROR|CRITICAL): .*)");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(std::regex_search(text, record, std::regex_constants::match_continuous)) << text;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "last line without its line end";
    EXPECT_TRUE(lf > start && text[lf - 1] == '\r') << "bare LF after: " << text.substr(start, lf - start);
    start = lf + 1;
  }
}

TEST(GuiSubsystem, DetachedProgramHasNoStderrAndItsLogAndRequestErrorsReachTheFile) {
  TempDir dir;
  const fs::path log = dir / "log" / "loader.log";  // the folder is created by the set-up
  const fs::path report = dir / "report.txt";
  const std::wstring cmd =
      quoted(sibling_program("gui_logger")) + L" " + quoted(log) + L" " + quoted(report);
  ASSERT_EQ(run_detached(cmd), 0);

  EXPECT_EQ(read_file(report), "stderr=0\nHTTP/1.1 500 Internal Server Error");
  const std::string text = read_file(log);
  expect_log_layout(text);
  EXPECT_TRUE(has(text, ": INFO: gui program started\r\n")) << text;
  EXPECT_TRUE(has(text, ": WARNING: still logging after writing to stderr\r\n")) << text;
  // Without a standard error stream the request's error output is the log.
  EXPECT_TRUE(has(text, ": ERROR: wsgi: error in the application answering \"GET /fail HTTP/1.1\":\r\n"))
      << text;
  EXPECT_TRUE(has(text, ": ERROR: wsgi: std::runtime_error: application failed on purpose\r\n")) << text;
}

TEST(GuiSubsystem, ProgramGivenAStderrStreamWritesTheConsoleRecordsAndRequestErrorsThere) {
  // The opposite case, so that the test above cannot pass for a wrong reason: the same executable
  // handed a standard error stream sees it; its console handler and request errors go there.
  TempDir dir;
  const fs::path log = dir / "loader.log";
  const fs::path report = dir / "report.txt";
  const fs::path err = dir / "stderr.txt";
  const std::wstring cmd =
      quoted(sibling_program("gui_logger")) + L" " + quoted(log) + L" " + quoted(report);
  ASSERT_EQ(run_detached(cmd, err), 0);
  EXPECT_EQ(read_file(report), "stderr=1\nHTTP/1.1 500 Internal Server Error");
  const std::string console = read_file(err);
  EXPECT_TRUE(has(console, ": INFO: gui program started")) << console;
  EXPECT_TRUE(has(console, "error in the application answering \"GET /fail HTTP/1.1\":")) << console;
  const std::string text = read_file(log);
  EXPECT_TRUE(has(text, ": INFO: gui program started\r\n")) << text;
  EXPECT_FALSE(has(text, "wsgi:")) << text;
}

std::wstring string_value(const std::vector<char>& info, const std::wstring& name) {
  void* value = nullptr;
  UINT len = 0;
  const std::wstring key = L"\\StringFileInfo\\040904B0\\" + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &len)) return L"<missing>";
  return len == 0 ? L"" : std::wstring(static_cast<const wchar_t*>(value));
}

TEST(VersionResource, WindowsReadsTheVersionOfLoaderFromTheExecutable) {
  const std::wstring exe = sibling_program("gui_logger").wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));

  // "12,3,0,N" with N the build's number, the build tree's last, in every field.
  const std::string file_version = narrow(string_value(info, L"FileVersion"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(file_version, m, std::regex(R"(12,3,0,(\d+))"))) << file_version;
  const std::string number = read_file(KRO_BUILD_NUMBER_FILE);
  EXPECT_EQ(m[1].str(), number.substr(0, number.find('\n'))) << "not the build's number";
  const DWORD low = static_cast<DWORD>(std::stoul(m[1]));

  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, (12u << 16) | 3u);
  EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | low);
  EXPECT_EQ(fixed->dwProductVersionMS, (12u << 16) | 3u);
  EXPECT_EQ(fixed->dwProductVersionLS, (0u << 16) | low);
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, 0x40004u);
  EXPECT_EQ(fixed->dwFileType, 1u);
  EXPECT_EQ(fixed->dwFileSubtype, 0u);
  EXPECT_EQ(fixed->dwFileDateMS, 0u);
  EXPECT_EQ(fixed->dwFileDateLS, 0u);

  EXPECT_EQ(narrow(string_value(info, L"ProductVersion")), "12.3.0." + m[1].str());
  EXPECT_FALSE(string_value(info, L"CompanyName").empty());
  EXPECT_EQ(narrow(string_value(info, L"FileDescription")), "loader 12.3.0." + m[1].str());
  EXPECT_EQ(string_value(info, L"InternalName"), L"loader");
  EXPECT_EQ(string_value(info, L"OriginalFilename"), L"loader.exe");
  EXPECT_EQ(string_value(info, L"ProductName"), L"loader");

  struct Translation {
    WORD language;
    WORD code_page;
  }* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &len));
  EXPECT_EQ(translation->language, 0x0409);
  EXPECT_EQ(translation->code_page, 1200);
}

TEST(VersionResource, TheExecutableCarriesTheLoadersIcon) {
  const std::wstring exe = sibling_program("gui_logger").wstring();
  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  // The icon group 1 (the first, which the shell and the shortcut show), of four sizes.
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr) << "no icon group";
  const auto* header = static_cast<const WORD*>(LockResource(LoadResource(module, group)));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header[1], 1) << "not an icon group";
  EXPECT_EQ(header[2], 4) << "sizes";
  FreeLibrary(module);
}

}  // namespace
