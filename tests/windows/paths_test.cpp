// Paths with Czech letters: every std::string path is UTF-8, and files, listings, renames, status
// and quit files and loader.exe's data folder work under a folder whose name the ANSI code page
// cannot hold. What was written is checked through the UTF-16 names Windows keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "davirezar/launch.h"
#include "davirezar/program.h"
#include "davirezar/signal_files.h"
#include "davirezar/status_file.h"
#include "krolib/codec.h"
#include "krolib/files.h"
#include "krolib/fs.h"
#include "krolib/process.h"
#include "krolib/quitfile.h"
#include "support.h"

namespace {

using namespace kro_wintest;

// "ť" and "ů" are in no Western code page, "ž" is in no Cyrillic one.
const std::string czech_folder = "dáta/žluťoučký";

// A TempDir with the Czech folder in it.
class CzechFolder : public ::testing::Test {
 protected:
  CzechFolder() : folder(krolib::path_from_utf8(utf8(dir.path()) + "/" + czech_folder)) {
    fs::create_directories(folder);
  }
  // The UTF-8 text krolib is given for `name` in the folder.
  std::string at(const std::string& name) const { return utf8(folder) + "/" + name; }
  fs::path wide(const std::string& name) const { return folder / krolib::path_from_utf8(name); }

  TempDir dir;
  fs::path folder;
};

TEST_F(CzechFolder, PathTextsConvertBothWaysAndNameTheFoldersWindowsKeeps) {
  EXPECT_EQ(krolib::path_from_utf8(czech_folder).native(), L"d\u00e1ta/\u017elu\u0165ou\u010dk\u00fd");
  EXPECT_EQ(krolib::path_to_utf8(krolib::path_from_utf8(czech_folder)), czech_folder);
  EXPECT_EQ(krolib::path_to_utf8(fs::path(L"d\u00e1ta\\x"), /*generic=*/true), "dáta/x");
  EXPECT_TRUE(fs::is_directory(dir.path() / L"d\u00e1ta" / L"\u017elu\u0165ou\u010dk\u00fd"));
  // Bytes that are no UTF-8 name no file, and fail no caller.
  EXPECT_FALSE(krolib::try_file({at("\xff\xfe")}));
}

TEST_F(CzechFolder, FilesAreWrittenReadRenamedAndCopiedUnderTheirUtf8Names) {
  struct Row {
    const char* what;
    std::function<void()> act;
    const char* name;  // the file that must then hold `bytes`
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"File", [&] { krolib::File(at("kůň.txt"), "wb").write("kůň"); }, "kůň.txt", "kůň"},
      {"create_empty", [&] { krolib::create_empty(at("prázdný")); }, "prázdný", ""},
      {"write_file_atomically",
       [&] { krolib::write_file_atomically(at("řádek.ini"), "a=1", at("řádek.in_"), false); },
       "řádek.ini", "a=1"},
      // The temporary is created anew (CREATE_NEW) once what lay at its name is gone.
      {"write_file_atomically over a leftover temporary",
       [&] {
         write_file(wide("zbytek.in_"), "left by a crash, longer than the new");
         krolib::write_file_atomically(at("zbytek.ini"), "b=2", at("zbytek.in_"), false);
       },
       "zbytek.ini", "b=2"},
      {"write_file_atomically in text mode",
       [&] { krolib::write_file_atomically(at("text.ini"), "a=1\n", at("text.in_"), true); }, "text.ini", "a=1\r\n"},
      {"rename_no_replace",
       [&] {
         write_file(wide("před"), "x");
         krolib::rename_no_replace(at("před"), at("po"));
       },
       "po", "x"},
      {"rename_replacing",
       [&] {
         write_file(wide("nový"), "new");
         write_file(wide("starý"), "old");
         krolib::rename_replacing(at("nový"), at("starý"));
       },
       "starý", "new"},
      {"create_by_rename", [&] { krolib::create_by_rename(at("q_ú"), at("quit_ú")); }, "quit_ú", ""},
      {"copy_safe",
       [&] {
         write_file(wide("zdroj"), "copied");
         krolib::copy_safe(at("zdroj"), at("cíl"));
       },
       "cíl", "copied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_NO_THROW(row.act());
    ASSERT_TRUE(fs::is_regular_file(wide(row.name)));
    EXPECT_EQ(read_file(wide(row.name)), row.bytes);
    const auto head = krolib::read_regular_file(at(row.name), 1024);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->bytes, row.bytes);
  }
  EXPECT_FALSE(fs::exists(wide("před")));
  EXPECT_FALSE(fs::exists(wide("řádek.in_")));
  EXPECT_FALSE(fs::exists(wide("q_ú")));
  EXPECT_FALSE(fs::exists(wide("cí_")));
  EXPECT_THROW(krolib::rename_no_replace(at("po"), at("cíl")), krolib::OsError);
  // A name that cannot be cleared is never opened.
  fs::create_directories(wide("složka_") / L"x");
  EXPECT_THROW(krolib::File::create_new(at("složka_")), krolib::OsError);
}

TEST_F(CzechFolder, CandidatesWildcardsAndListingsGiveUtf8Names) {
  write_file(wide("kůň.ini"), "");
  write_file(wide("čáp.ini"), "");
  fs::create_directory(wide("složka"));

  EXPECT_EQ(krolib::try_file({at("chybí"), at("kůň.ini")}), at("kůň.ini"));
  EXPECT_EQ(krolib::try_dir({at("kůň.ini"), at("složka")}), at("složka"));

  // The matches as paths: Windows joins a match to its folder with a backslash.
  auto matches = [](const std::string& pattern) {
    std::vector<fs::path> out;
    for (const std::string& m : krolib::try_file_glob({pattern}).value_or(std::vector<std::string>{}))
      out.push_back(krolib::path_from_utf8(m));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(matches(at("*.ini")), (std::vector<fs::path>{wide("kůň.ini"), wide("čáp.ini")}));
  // "?" stands for one letter, however many bytes it takes.
  EXPECT_EQ(matches(at("k?ň.ini")), (std::vector<fs::path>{wide("kůň.ini")}));
  EXPECT_EQ(matches(utf8(dir.path()) + "/d?ta/*luťoučký/č*"), (std::vector<fs::path>{wide("čáp.ini")}));

  const krolib::Map listed = krolib::find_files_with_age(utf8(folder), 1.0);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_NE(listed.find("kůň.ini"), nullptr);
  EXPECT_NE(listed.find("čáp.ini"), nullptr);
}

TEST_F(CzechFolder, StatusSignalAndQuitFilesWorkThere) {
  write_file(wide("status.ini"), "[General]\r\nStatus = 2\r\n");
  EXPECT_EQ(davirezar::get_status(at("status.ini")), 2);
  EXPECT_TRUE(davirezar::definition_file_exists(at("status.ini")));

  write_file(wide("start"), "kůň.ini\r\n");
  ASSERT_TRUE(davirezar::signal_file_exists(at("start")));
  EXPECT_EQ(davirezar::read_signal_key(at("start")), "kůň.ini");
  davirezar::remove_signal_file(at("start"));
  EXPECT_FALSE(fs::exists(wide("start")));

  davirezar::create_quit_file(at("quit"), utf8(folder));
  EXPECT_TRUE(fs::is_regular_file(wide("quit")));
  EXPECT_FALSE(fs::exists(wide("q_")));
  krolib::QuitFile watcher(at("quit"));
  EXPECT_TRUE(watcher.check_and_delete());
  EXPECT_FALSE(fs::exists(wide("quit")));
}

// A load list and a start file name a definition with Czech letters whether an editor wrote them
// in UTF-8 or, as it did before, in the code page (Windows-1250).
TEST_F(CzechFolder, LoadListAndStartFileNameTheirDefinitionInEitherEncoding) {
  write_file(wide("kůň.ini"), "[General]\r\n");
  const struct {
    const char* name;
    std::string line;
  } rows[] = {{"utf-8", "KŮŇ.ini"}, {"windows-1250", krolib::encode("KŮŇ.ini", "cp1250")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(wide("load.list"), row.line + "\r\n");
    const std::vector<std::string> keys = davirezar::read_load_list(utf8(folder), "load.list");
    ASSERT_EQ(keys, std::vector<std::string>{"kůň.ini"});
    EXPECT_TRUE(davirezar::definition_file_exists(at(keys[0])));
    write_file(wide("start"), row.line + "\r\n");
    EXPECT_EQ(davirezar::read_signal_key(at("start")), "KŮŇ.ini");
  }
}

// Definition files are Windows-1250 text; forward slashes, since their command lines are split by
// POSIX shell rules.
void write_definition(const fs::path& fn, const std::string& home) {
  const std::string text = "[General]\r\nCommandLine = \"" KRO_REFPROG_EXE
                           "\" --status status.ini --quitfile quit --poll 0.05\r\nDirectory = " + home +
                           "\r\nStatusFilePath = " + home + "/status.ini\r\nQuitFile = " + home +
                           "/quit\r\nStartTimeout = 20\r\nStopTimeout = 10\r\n";
  write_file(fn, krolib::encode(text, "cp1250"));
}

TEST_F(CzechFolder, LoaderRunsTheLoadListOfADataFolderNamedWithCzechLetters) {
  const std::string slashed = krolib::path_to_utf8(folder, /*generic=*/true);
  fs::create_directories(wide("domov"));
  write_definition(wide("kůň.ini"), slashed + "/domov");
  write_file(wide("load.list"), "kůň.ini\r\n");

  // The loader's signal files live in its working directory: the Czech folder too.
  const TestRoot root;
  const auto loader = krolib::Process::spawn({KRO_LOADER_EXE, "-d", slashed}, utf8(folder));
  // A failed test leaves no loader behind.
  const std::unique_ptr<krolib::Process, void (*)(krolib::Process*)> ender(
      loader.get(), [](krolib::Process* p) {
        if (!p->poll()) p->kill();
      });
  const fs::path status = wide("domov") / "status.ini";
  const bool started = wait_until(
      [&] { return loader->poll() || davirezar::get_status(utf8(status)) == 2; }, 60s);
  ASSERT_TRUE(started && !loader->poll()) << "loader ended, or refprog reported no status 2";

  const auto unload = krolib::Process::spawn({KRO_LOADER_EXE, "-u"}, utf8(folder));
  EXPECT_TRUE(wait_until([&] { return unload->poll(); }, 30s));
  EXPECT_EQ(unload->returncode(), 0);
  ASSERT_TRUE(wait_until([&] { return loader->poll(); }, 60s)) << "loader did not end on unload";
  EXPECT_EQ(loader->returncode(), 0);
  // refprog saw the loader's quit file in its own folder and said so.
  EXPECT_EQ(davirezar::get_status(utf8(status)), 4);
  EXPECT_FALSE(fs::exists(wide("domov") / "quit"));
  EXPECT_FALSE(fs::exists(wide("quit")));
}

}  // namespace
