// The files the installation writes as text get CR LF line ends on Windows (INI files, record
// files; the log file is checked in gui_test), read back as written; Windows-1250 needs no iconv;
// the quit-file watcher works on Windows paths.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>

#include "krolib/codec.h"
#include "krolib/configparser.h"
#include "krolib/error.h"
#include "krolib/quitfile.h"
#include "krolib/records.h"
#include "support.h"

namespace {

using namespace kro_wintest;

// Every line end of `bytes` is CR LF, and there are `lines` of them.
void expect_crlf_lines(const std::string& bytes, std::size_t lines) {
  std::size_t crlf = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at byte " << i << " of:\n" << bytes;
      ++crlf;
    } else if (bytes[i] == '\r') {
      EXPECT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at byte " << i;
    }
  }
  EXPECT_EQ(crlf, lines) << bytes;
}

TEST(WindowsText, IniFileIsWrittenInWindows1250WithCrLfAndReadsBack) {
  TempDir dir;
  const std::string fn = utf8(dir / "status.ini");
  krolib::KroConfigParser ini;
  ini.add_section("General");
  ini.set("General", "Status", 2);
  ini.set("General", "Name", "Příliš žluťoučký kůň");
  ini.write_file(fn);

  const std::string bytes = read_file(fn);
  expect_crlf_lines(bytes, 4);  // header, two entries, the blank line after the section
  EXPECT_NE(bytes.find("Name=P\xf8\xed" "li\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\r\n"), std::string::npos)
      << "not Windows-1250";
  EXPECT_FALSE(fs::exists(fn + "_"));

  krolib::KroConfigParser back(fn);
  EXPECT_EQ(back.getint("General", "Status"), 2);
  EXPECT_EQ(back.get("General", "Name"), "Příliš žluťoučký kůň");
}

// Notepad's "UTF-8 with BOM": the letters read as they were meant, although the active code page
// and the dialect's are Windows-1250.
TEST(WindowsText, IniFileThatStartsWithAByteOrderMarkIsReadAsUtf8) {
  TempDir dir;
  const std::string fn = utf8(dir / "mixer.ini");
  write_file(fn, "\xEF\xBB\xBF[General]\r\nDirectory=C:/kro7/míchačka žlutá\r\n");
  EXPECT_EQ(krolib::KroConfigParser(fn).get("General", "Directory"), "C:/kro7/míchačka žlutá");
}

TEST(WindowsText, IniWrittenToATextModeStreamGetsCrLf) {
  TempDir dir;
  const fs::path fn = dir / "plant.ini";
  krolib::KroConfigParser ini;
  ini.add_section("io");
  ini.set("io", "a", "1");
  {
    std::ofstream out(fn);  // text mode, as a caller of write(fp) opens it
    ini.write(out);
  }
  expect_crlf_lines(read_file(fn), 3);
}

TEST(WindowsText, Windows1250IsBuiltInAndOtherEncodingsAreUnknownWithoutIconv) {
  EXPECT_EQ(krolib::decode("\x8a\xe8", "cp1250"), "Šč");
  EXPECT_EQ(krolib::encode("Šč", "windows-1250"), "\x8a\xe8");
  EXPECT_THROW(krolib::decode("abc", "iso-8859-2"), krolib::UnknownEncodingError);
  EXPECT_THROW(krolib::encode("abc", "koi8-r"), krolib::UnknownEncodingError);
}

TEST(WindowsText, RecordFilesAreWrittenWithCrLfAndReadBack) {
  TempDir dir;
  const std::string saved = utf8(dir / "saved.jsonl");
  const std::string appended = utf8(dir / "appended.jsonl");
  for (int t = 1; t <= 3; ++t) {
    krolib::Map m;
    m["t"] = t;
    m["name"] = "řez";
    krolib::append_to_jsons(appended, m);
  }
  // Copy the appended records through the saving stage, which writes "{fn}_" and renames it.
  int passed = 0;
  for (krolib::Map& r : krolib::save_to_jsons(saved, krolib::read_jsons(appended))) {
    (void)r;
    ++passed;
  }
  EXPECT_EQ(passed, 3);
  for (const auto& fn : {appended, saved}) {
    SCOPED_TRACE(fn);
    const std::string bytes = read_file(fn);
    expect_crlf_lines(bytes, 3);
    EXPECT_EQ(bytes.substr(0, bytes.find('\r')), R"({"t": 1, "name": "\u0159ez"})");
    int t = 0;
    for (krolib::Map& r : krolib::read_jsons(fn)) EXPECT_EQ(krolib::to_json(r["t"]), std::to_string(++t));
    EXPECT_EQ(t, 3);
  }
  EXPECT_FALSE(fs::exists(saved + "_"));
}

// Reading xz files themselves is records_xz_test's; here the error of one cut short names its path.
TEST(WindowsText, XzRecordFileCutShortFailsNamingItsPath) {
  TempDir dir;
  write_file(dir / "r.jsonl.xz", "\xfd" "7zXZ");
  auto ds = krolib::read_jsons_xz(utf8(dir / "r.jsonl.xz"));
  try {
    ds.next();
    ADD_FAILURE() << "no error";
  } catch (const krolib::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), utf8(dir / "r.jsonl.xz") + ": truncated xz data");
  }
}

TEST(WindowsText, QuitFileWatcherFindsDeletesAndReports) {
  TempDir dir;
  const fs::path quit = dir / "quit";
  krolib::QuitFile watcher(utf8(quit));
  std::atomic<int> calls{0};
  watcher.start_checking([&] { ++calls; }, std::chrono::milliseconds(20));
  // Created the way `loader -u` does: an empty "q_" renamed to "quit".
  write_file(dir / "q_", "");
  fs::rename(dir / "q_", quit);
  EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(quit); }));
  watcher.stop_checking();
  EXPECT_EQ(calls.load(), 1);

  fs::create_directory(quit);
  EXPECT_FALSE(watcher.check_and_delete()) << "a directory is left alone";
  EXPECT_TRUE(fs::is_directory(quit));
}

// A maker that holds its quit file open (shared for deletion) keeps it in the folder after the
// watcher deleted it, until it lets go: one request all the same, and the next file is a new one.
TEST(WindowsText, QuitFileItsMakerStillHoldsIsTakenOnceAndTheNextOneAgain) {
  TempDir dir;
  const fs::path quit = dir / "quit";
  krolib::QuitFile watcher(utf8(quit));
  std::atomic<int> calls{0};
  watcher.start_checking([&] { ++calls; }, std::chrono::milliseconds(20));
  const HANDLE held = CreateFileW(quit.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
  Sleep(300);  // 15 looks at the lingering file
  EXPECT_EQ(calls.load(), 1);
  CloseHandle(held);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(quit); }));
  write_file(quit, "");
  EXPECT_TRUE(wait_until([&] { return calls.load() == 2; }));
  watcher.stop_checking();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
