#include "krolib/fs.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "krolib/error.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using kro_testing::ChdirGuard;
using kro_testing::read_file;
using kro_testing::TempDir;
using kro_testing::write_file;
using krolib::Map;
using krolib::Value;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> keys_of(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST(TryFile, ReturnsTheFirstCandidateThatIsARegularFile) {
  TempDir dir;
  fs::create_directory(dir / "adir");
  write_file(dir / "afile", "x");
  write_file(dir / "bfile", "x");
  fs::create_symlink(dir / "afile", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  const std::string d = dir.str();
  struct Row {
    const char* name;
    std::vector<std::string> fns;
    std::optional<std::string> file, directory;
  };
  const Row rows[] = {
      {"directory then file", {d + "/adir", d + "/afile"}, d + "/afile", d + "/adir"},
      {"first hit wins", {d + "/bfile", d + "/afile"}, d + "/bfile", std::nullopt},
      {"link to a file", {d + "/link"}, d + "/link", std::nullopt},
      {"dangling link", {d + "/dangling"}, std::nullopt, std::nullopt},
      {"missing", {d + "/nope", d + "/nope/deeper"}, std::nullopt, std::nullopt},
      {"malformed candidate", {std::string("bad\0name", 8), "", d + "/afile"}, d + "/afile", std::nullopt},
      {"path through a file", {d + "/afile/x"}, std::nullopt, std::nullopt},
      {"empty list", {}, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(krolib::try_file(row.fns), row.file);
    EXPECT_EQ(krolib::try_dir(row.fns), row.directory);
  }
}

TEST(TryFile, RelativeCandidatesAreReturnedAsWritten) {
  TempDir dir;
  fs::create_directory(dir / "data");
  write_file(dir / "data/load.list", "");
  ChdirGuard cd(dir.path());
  EXPECT_EQ(krolib::try_file({"./data//load.list"}), "./data//load.list");
  EXPECT_EQ(krolib::try_dir({"nope", "data/"}), "data/");
}

TEST(TryFileGlob, GivesAllMatchesOfTheFirstPatternThatMatches) {
  TempDir dir;
  for (const char* name : {"a.ini", "b.ini", "c.txt", ".hidden.ini", "x1", "x2", "y3"}) write_file(dir / name, "");
  fs::create_directory(dir / "sub.ini");
  fs::create_directory(dir / "s1");
  write_file(dir / "s1/f.log", "");
  const std::string d = dir.str();
  struct Row {
    const char* name;
    std::vector<std::string> patterns;
    std::optional<std::vector<std::string>> matches;
  };
  const Row rows[] = {
      {"first matches nothing", {d + "/*.none", d + "/*.ini"}, std::vector<std::string>{d + "/a.ini", d + "/b.ini", d + "/sub.ini"}},
      {"first pattern wins", {d + "/*.txt", d + "/*.ini"}, std::vector<std::string>{d + "/c.txt"}},
      {"neither matches", {d + "/*.none", d + "/q?"}, std::nullopt},
      {"question mark", {d + "/x?"}, std::vector<std::string>{d + "/x1", d + "/x2"}},
      {"set", {d + "/[xy][13]"}, std::vector<std::string>{d + "/x1", d + "/y3"}},
      {"negated set", {d + "/x[!1]"}, std::vector<std::string>{d + "/x2"}},
      {"dot names only with a dot", {d + "/.*.ini"}, std::vector<std::string>{d + "/.hidden.ini"}},
      {"never the directory or its parent", {d + "/s1/.*", d + "/s1/*"}, std::vector<std::string>{d + "/s1/f.log"}},
      {"a wildcard directory is never . or ..", {d + "/s1/.*/f.log"}, std::nullopt},
      {"no wildcard, exists", {d + "/c.txt"}, std::vector<std::string>{d + "/c.txt"}},
      {"no wildcard, missing", {d + "/zz.txt"}, std::nullopt},
      {"one directory level", {d + "/s*/*.log"}, std::vector<std::string>{d + "/s1/f.log"}},
      {"no recursion", {d + "/*.log"}, std::nullopt},
      {"case as the file system", {d + "/*.INI"}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = krolib::try_file_glob(row.patterns);
    ASSERT_EQ(got.has_value(), row.matches.has_value());
    if (got) {
      EXPECT_EQ(sorted(*got), *row.matches);
    }
  }
}

TEST(TryFileGlob, MatchesKeepTheRelativeDirectoryPartOfThePattern) {
  TempDir dir;
  fs::create_directory(dir / "d");
  write_file(dir / "d/a.ini", "");
  ChdirGuard cd(dir.path());
  EXPECT_EQ(krolib::try_file_glob({"d/*.ini"}), (std::vector<std::string>{"d/a.ini"}));
  EXPECT_EQ(krolib::try_file_glob({"./d/a.*"}), (std::vector<std::string>{"./d/a.ini"}));
}

TEST(CopySafe, TemporaryNameIsTheTargetWithItsLastCharacterReplaced) {
  TempDir dir;
  const std::string d = dir.str();
  write_file(dir / "src.ini", "");
  write_file(dir / "data.in_", "");
  struct Row {
    std::string src, dst, tmp;
  };
  const Row rows[] = {
      {d + "/src.ini", d + "/data.ini", d + "/data.in_"},
      {d + "/src.ini", "x", "_"},
      {d + "/src.ini", d + "/kůň", d + "/ků_"},  // a letter of two bytes
      {d + "/src.ini", d + "/data_", d + "/data__"},       // never the target itself
      {d + "/data.in_", d + "/data.ini", d + "/data.ini_"},  // never the source
      {d + "/./data.in_", d + "/data.ini", d + "/data.ini_"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dst);
    EXPECT_EQ(krolib::copy_safe_temp_name(row.src, row.dst), row.tmp);
  }
}

TEST(CopySafe, CreatesOrReplacesTheTargetWithContentsAndPermissions) {
  TempDir dir;
  write_file(dir / "src.ini", "[General]\nKey=1\n");
  ::chmod((dir / "src.ini").c_str(), 0640);
  krolib::copy_safe((dir / "src.ini").string(), (dir / "new.ini").string());
  EXPECT_EQ(read_file(dir / "new.ini"), "[General]\nKey=1\n");
  EXPECT_EQ(fs::status(dir / "new.ini").permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(dir / "new.in_"));

  write_file(dir / "old.ini", "old contents that are longer than the new ones\n");
  write_file(dir / "old.in_", "stale temporary");
  krolib::copy_safe((dir / "src.ini").string(), (dir / "old.ini").string());
  EXPECT_EQ(read_file(dir / "old.ini"), "[General]\nKey=1\n");
  EXPECT_FALSE(fs::exists(dir / "old.in_"));
}

// A reader that holds the old target open keeps reading the old contents: the target is replaced
// by rename, never rewritten in place.
TEST(CopySafe, OldTargetStaysReadableUntilTheRename) {
  TempDir dir;
  write_file(dir / "src", "new");
  write_file(dir / "dst", "old");
  FILE* reader = std::fopen((dir / "dst").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  krolib::copy_safe((dir / "src").string(), (dir / "dst").string());
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, reader), 3u);
  std::fclose(reader);
  EXPECT_STREQ(buf, "old");
  EXPECT_EQ(read_file(dir / "dst"), "new");
}

TEST(CopySafe, TargetEndingInUnderscoreIsStillReplacedByRename) {
  TempDir dir;
  write_file(dir / "src", "new");
  write_file(dir / "dst_", "old");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "dst_").c_str(), &before), 0);
  krolib::copy_safe((dir / "src").string(), (dir / "dst_").string());
  struct stat after {};
  ASSERT_EQ(::stat((dir / "dst_").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, not an overwrite
  EXPECT_EQ(read_file(dir / "dst_"), "new");
  EXPECT_FALSE(fs::exists(dir / "dst__"));
}

TEST(CopySafe, SourceThatIsTheDefaultTemporaryNameIsNotLost) {
  TempDir dir;
  write_file(dir / "data.in_", "precious");
  krolib::copy_safe((dir / "data.in_").string(), (dir / "data.ini").string());
  EXPECT_EQ(read_file(dir / "data.in_"), "precious");
  EXPECT_EQ(read_file(dir / "data.ini"), "precious");
}

// A link at the temporary name (in a folder others may write) is replaced, never written through.
TEST(CopySafe, LinkAtTheTemporaryNameIsRemovedNeverWrittenThrough) {
  TempDir dir;
  write_file(dir / "src.ini", "new");
  write_file(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "dst.in_");
  krolib::copy_safe((dir / "src.ini").string(), (dir / "dst.ini").string());
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
  EXPECT_EQ(read_file(dir / "dst.ini"), "new");
  EXPECT_FALSE(fs::is_symlink(dir / "dst.ini"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst.in_")));
}

TEST(CopySafe, FailuresRaiseOsErrorAndLeaveTheTargetAlone) {
  TempDir dir;
  write_file(dir / "dst", "old");
  fs::create_directory(dir / "adir");
  write_file(dir / "src", "new");
  struct Row {
    const char* name;
    std::string src, dst;
  };
  const Row rows[] = {
      {"missing source", (dir / "nope").string(), (dir / "dst").string()},
      {"source is a directory", (dir / "adir").string(), (dir / "dst").string()},
      {"target directory missing", (dir / "src").string(), (dir / "no/dst").string()},
      {"empty target", (dir / "src").string(), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(krolib::copy_safe(row.src, row.dst), krolib::OsError);
  }
  EXPECT_EQ(read_file(dir / "dst"), "old");
  EXPECT_FALSE(fs::exists(dir / "ds_"));

  // A failed rename (target is a non-empty directory) leaves the written temporary file.
  fs::create_directory(dir / "full");
  write_file(dir / "full/x", "");
  try {
    krolib::copy_safe((dir / "src").string(), (dir / "full").string());
    FAIL() << "no error";
  } catch (const krolib::OsError& e) {
    EXPECT_NE(e.os_error(), 0);
  }
  EXPECT_EQ(read_file(dir / "ful_"), "new");
}

TEST(FindFilesWithAge, RemembersWhenEachFileWasFirstSeen) {
  TempDir dir;
  write_file(dir / "a", "");
  write_file(dir / "b", "");
  fs::create_directory(dir / "subdir");
  const Map first = krolib::find_files_with_age(dir.str(), 100);
  EXPECT_EQ(first, (Map{{"a", 100.0}, {"b", 100.0}}));

  fs::remove(dir / "b");
  write_file(dir / "c", "");
  const Map first_copy = first;
  const Map second = krolib::find_files_with_age(dir.str(), 160, first);
  EXPECT_EQ(second, (Map{{"a", 100.0}, {"c", 160.0}}));
  EXPECT_EQ(first, first_copy);

  EXPECT_EQ(krolib::find_files_with_t(dir.str(), 200, second), second);
  EXPECT_EQ(krolib::find_files_with_t(dir.str(), 200), (Map{{"a", 200.0}, {"c", 200.0}}));
  EXPECT_EQ(krolib::find_files_with_age(dir.str(), 300, Map{}), (Map{{"a", 300.0}, {"c", 300.0}}));
}

TEST(FindFilesWithAge, ResultFollowsTheListingOrder) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(dir.path())) listing.push_back(e.path().filename().string());
  EXPECT_EQ(keys_of(krolib::find_files_with_age(dir.str(), 1)), listing);
}

TEST(FindFilesWithAge, EmptyDirectoryGivesEmptyMapWhateverWasSeenBefore) {
  TempDir dir;
  EXPECT_TRUE(krolib::find_files_with_age(dir.str(), 5, Map{{"gone", 1.0}}).empty());
}

TEST(FindFilesWithAge, MissingPathOrFileIsAnOsError) {
  TempDir dir;
  write_file(dir / "file", "");
  EXPECT_THROW(krolib::find_files_with_age((dir / "nope").string(), 1), krolib::OsError);
  EXPECT_THROW(krolib::find_files_with_age((dir / "file").string(), 1), krolib::OsError);
}

}  // namespace
