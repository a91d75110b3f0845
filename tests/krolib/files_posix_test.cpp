// read_regular_file against what a hostile installation can put at a path on POSIX: FIFOs with
// and without a writer, devices that never end, sockets, directories, links to each of them.
#include "krolib/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "krolib/error.h"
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

}  // namespace
