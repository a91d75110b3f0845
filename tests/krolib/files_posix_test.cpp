// read_regular_file against what a hostile installation can put at a path on POSIX: FIFOs with
// and without a writer, devices that never end, sockets, directories, links to each of them; and
// the file stamps that tell a file written since a first look; temporary files that nothing placed
// at their name is written through.
#include "krolib/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "krolib/error.h"
#include "krolib/records.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using kro_testing::TempDir;
using kro_testing::write_file;

constexpr std::size_t limit = 8;

// Owns a descriptor the test opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(ReadRegularFile, GivesTheFileUpToTheLimitAndTellsWhetherThatIsAll) {
  TempDir dir;
  const struct {
    const char* name;
    std::string content;
    std::string bytes;
    bool complete;
  } rows[] = {
      {"empty", "", "", true},
      {"shorter than the limit", "abc", "abc", true},
      {"exactly the limit", "abcdefgh", "abcdefgh", true},
      {"one byte more", "abcdefghi", "abcdefgh", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto fn = dir / "f";
    write_file(fn, row.content);
    const auto head = krolib::read_regular_file(fn.string(), limit);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->bytes, row.bytes);
    EXPECT_EQ(head->complete, row.complete);
    EXPECT_EQ(head->size, row.content.size());
  }
}

TEST(ReadRegularFile, LargeFileIsReadOnlyUpToTheLimit) {
  TempDir dir;
  write_file(dir / "big", std::string(2 * 1024 * 1024, 'x'));
  const auto head = krolib::read_regular_file((dir / "big").string(), 1024 * 1024);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->bytes.size(), 1024u * 1024u);
  EXPECT_FALSE(head->complete);
  EXPECT_EQ(head->size, 2u * 1024u * 1024u);
}

TEST(ReadRegularFile, WhatIsNoRegularFileGivesNothingAtOnce) {
  TempDir dir;
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "fed_fifo").c_str(), 0600), 0);
  // A FIFO that a writer holds open and has put data into.
  Fd writer{::open((dir / "fed_fifo").c_str(), O_RDWR | O_NONBLOCK)};
  ASSERT_GE(writer.fd, 0);
  ASSERT_EQ(::write(writer.fd, "[General]\nStatus=2\n", 19), 19);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "fifo", dir / "fifo_link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  Fd sock{::socket(AF_UNIX, SOCK_STREAM, 0)};
  ASSERT_GE(sock.fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  for (const char* name : {"missing", "dir", "fifo", "fed_fifo", "zero", "fifo_link", "dangling", "sock"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(krolib::read_regular_file((dir / name).string(), limit).has_value());
  }
  for (const char* device : {"/dev/zero", "/dev/null", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    EXPECT_FALSE(krolib::read_regular_file(device, limit).has_value());
  }
}

TEST(ReadRegularFile, LinkToARegularFileIsFollowed) {
  TempDir dir;
  write_file(dir / "f", "abc");
  fs::create_symlink(dir / "f", dir / "link");
  const auto head = krolib::read_regular_file((dir / "link").string(), limit);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->bytes, "abc");
}

TEST(ReadRegularFile, RegularFileThatCannotBeOpenedIsAnOsError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  write_file(dir / "locked", "abc");
  fs::permissions(dir / "locked", fs::perms::none);
  EXPECT_THROW(krolib::read_regular_file((dir / "locked").string(), limit), krolib::OsError);
}

// Every way a program writes its status file gives another stamp, the same bytes in place too.
TEST(FileStamp, EveryWriteSinceASettledLookGivesAnotherStamp) {
  TempDir tmp;
  const std::string fn = (tmp / "status.ini").string();
  const std::string bytes = "[General]\nStatus=2\n";
  EXPECT_EQ(krolib::file_stamp(fn), krolib::FileStamp{});
  write_file(fn, bytes);
  const auto first = krolib::settled_file_stamp(fn);
  ASSERT_TRUE(first.present);
  EXPECT_EQ(first.size, bytes.size());
  EXPECT_EQ(krolib::file_stamp(fn), first) << "a look changes nothing";

  // At once after the look: within the tick of the look's own write, were it not settled.
  std::ofstream(fn, std::ios::binary | std::ios::trunc) << bytes;
  const auto in_place = krolib::file_stamp(fn);
  EXPECT_NE(in_place, first);
  EXPECT_EQ(in_place.file_id, first.file_id);
  EXPECT_EQ(in_place.size, first.size);

  write_file(fn + "_", bytes);
  fs::rename(fn + "_", fn);
  const auto renamed = krolib::file_stamp(fn);
  EXPECT_NE(renamed, in_place);
  EXPECT_NE(renamed.file_id, in_place.file_id);

  fs::remove(fn);
  EXPECT_FALSE(krolib::file_stamp(fn).present);
}

// The look returns once a tick has passed since the file's last write: a fine one, or two
// seconds for a write time of whole seconds, as a file system with coarse times keeps them.
TEST(FileStamp, SettledLookComesATickAfterTheLastWrite) {
  TempDir tmp;
  const std::string fn = (tmp / "status.ini").string();
  using std::chrono::system_clock;
  const auto whole_second = std::chrono::floor<std::chrono::seconds>(system_clock::now()) - std::chrono::seconds(1);
  struct Row {
    const char* name;
    std::optional<system_clock::time_point> written;  // nullopt: just now, as the system stamps it
    std::chrono::milliseconds tick;
  };
  const Row rows[] = {{"fine", std::nullopt, krolib::fine_time_stamp_tick},
                      {"whole seconds", whole_second, krolib::coarse_time_stamp_tick}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(fn, "x");
    if (row.written) fs::last_write_time(fn, fs::file_time_type::clock::from_sys(*row.written));
    const auto stamp = krolib::settled_file_stamp(fn);
    const system_clock::time_point written{std::chrono::duration_cast<system_clock::duration>(
        std::chrono::nanoseconds(stamp.write_time_ns))};
    EXPECT_GE(system_clock::now(), written + row.tick);
    EXPECT_EQ(stamp, krolib::file_stamp(fn));
  }
}

}  // namespace

// A temporary name is the writer's own: what another user placed there (a link to a file to
// overwrite, a dangling link to a file to create, a leftover) is removed as itself, and the
// temporary is created anew, never written through.
TEST(TemporaryFile, WhatLiesAtTheTemporaryNameIsRemovedNeverWrittenThrough) {
  const struct {
    const char* name;
    const char* temp;    // in the folder
    const char* target;  // what appears
    std::function<void(const fs::path& dir)> write;
    std::string expected;
  } writers[] = {
      {"write_file_atomically", "kept.jsonl_", "kept.jsonl",
       [](const fs::path& d) { krolib::write_file_atomically((d / "kept.jsonl").string(), "new\n", (d / "kept.jsonl_").string()); },
       "new\n"},
      {"write_file_atomically in text mode", "kept.jsonl_", "kept.jsonl",
       [](const fs::path& d) {
         krolib::write_file_atomically((d / "kept.jsonl").string(), "new\n", (d / "kept.jsonl_").string(), true);
       },
       "new\n"},
      {"create_by_rename", "q_", "quit",
       [](const fs::path& d) { krolib::create_by_rename((d / "q_").string(), (d / "quit").string()); }, ""},
      {"save_to_jsons", "saved.jsonl_", "saved.jsonl",
       [](const fs::path& d) {
         write_file(d / "in.jsonl", "{\"t\": 1}\n");
         krolib::RecordStream saving = krolib::save_to_jsons((d / "saved.jsonl").string(), krolib::read_jsons((d / "in.jsonl").string()));
         while (saving.next()) {
         }
       },
       "{\"t\": 1}\n"},
  };
  const struct {
    const char* name;
    std::function<void(const fs::path& temp, const fs::path& outside)> plant;
  } plants[] = {
      {"a link to another's file", [](const fs::path& t, const fs::path& o) {
         write_file(o / "victim", "precious");
         fs::create_symlink(o / "victim", t);
       }},
      {"a dangling link", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o / "created", t); }},
      {"a link to a folder", [](const fs::path& t, const fs::path& o) {
         fs::create_directory(o / "folder");
         fs::create_directory_symlink(o / "folder", t);
       }},
      {"a leftover file", [](const fs::path& t, const fs::path&) { write_file(t, "left by a crash, longer than the new"); }},
  };
  for (const auto& w : writers) {
    for (const auto& p : plants) {
      SCOPED_TRACE(std::string(w.name) + ", " + p.name);
      TempDir dir;
      TempDir outside;
      p.plant(dir / w.temp, outside.path());
      w.write(dir.path());
      EXPECT_EQ(kro_testing::read_file(dir / w.target), w.expected);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / w.temp)));
      if (fs::exists(outside / "victim")) {
        EXPECT_EQ(kro_testing::read_file(outside / "victim"), "precious");
      }
      EXPECT_FALSE(fs::exists(outside / "created"));
      if (fs::exists(outside / "folder")) {
        EXPECT_TRUE(fs::is_empty(outside / "folder"));
      }
    }
  }
}

// What cannot be removed stays, and the create fails rather than open it: the same outcome as for
// a name taken again between the removal and the create.
TEST(TemporaryFile, FolderAtTheTemporaryNameIsAnErrorAndIsLeftAsItIs) {
  TempDir dir;
  fs::create_directories(dir / "kept_" / "x");
  EXPECT_THROW(krolib::File::create_new((dir / "kept_").string()), krolib::OsError);
  EXPECT_THROW(krolib::write_file_atomically((dir / "kept").string(), "new", (dir / "kept_").string()), krolib::OsError);
  EXPECT_TRUE(fs::is_directory(dir / "kept_" / "x"));
  EXPECT_FALSE(fs::exists(dir / "kept"));
}
