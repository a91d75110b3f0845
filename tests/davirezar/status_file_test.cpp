#include "davirezar/status_file.h"
#include "davirezar/program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "krolib/configparser.h"
#include "krolib/error.h"
#include "krolib/root.h"
#include "krolib/shlex.h"
#include "programs_testing.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using davirezar::Program;
using kro_testing::write_file;
using programs_testing::minimal;
using programs_testing::with;
using programs_testing::records_with;

class StatusFileTest : public programs_testing::ProgramFixture {};

TEST_F(StatusFileTest, GetStatusGivesAWholeNumberOrNothing) {
  const auto fn = tmp / "status.ini";
  const struct {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::int64_t> expected;
  } rows[] = {
      {"running", "[General]\nStatus=2\n", 2},
      {"stopped", "[General]\nStatus=4\n", 4},
      {"other value", "[General]\nStatus=7\n", 7},
      {"no file", std::nullopt, std::nullopt},
      {"not whole", "[General]\nStatus=2.0\n", std::nullopt},
      {"empty value", "[General]\nStatus=\n", std::nullopt},
      {"half written", "[Gene", std::nullopt},
      {"cut after the key", "[General]\nStat", std::nullopt},
      {"lower-case key", "[General]\nstatus=2\n", std::nullopt},
      {"no General", "[Other]\nStatus=2\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(fn);
    if (row.content) write_file(fn, *row.content);
    EXPECT_EQ(davirezar::get_status(fn.string()), row.expected);
  }
}

TEST_F(StatusFileTest, StatusFileThatIsNoRegularFileOrTooLargeGivesNoStatusWithoutWaiting) {
  const auto status = tmp / "status.ini";
  const Program p(def(with(minimal(), "StatusFilePath", status.string())));
  const std::string running = "[General]\nStatus=2\n";
  // Status 2 and then a comment that brings the file to `size` bytes.
  const auto padded = [&](std::size_t size) {
    return running + ";" + std::string(size - running.size() - 2, 'x') + "\n";
  };
  int fifo_writer = -1;
  const struct {
    const char* name;
    std::function<void()> make;
    std::optional<std::int64_t> expected;
  } rows[] = {
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0); }, std::nullopt},
      {"FIFO holding a status",
       [&] {
         ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
         fifo_writer = ::open(status.c_str(), O_RDWR | O_NONBLOCK);
         ASSERT_EQ(::write(fifo_writer, running.data(), running.size()), static_cast<ssize_t>(running.size()));
       },
       std::nullopt},
      {"directory", [&] { fs::create_directory(status); }, std::nullopt},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", status); }, std::nullopt},
      {"2 MiB file", [&] { write_file(status, padded(2 * 1024 * 1024)); }, std::nullopt},
      {"one byte over the limit", [&] { write_file(status, padded(davirezar::max_status_file_size + 1)); },
       std::nullopt},
      {"file of the limit's size", [&] { write_file(status, padded(davirezar::max_status_file_size)); }, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(status);
    row.make();
    EXPECT_EQ(davirezar::get_status(status.string()), row.expected);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.is_running(), row.expected == 2);
    EXPECT_FALSE(p.is_stopped());
    if (fifo_writer >= 0) ::close(std::exchange(fifo_writer, -1));
  }
  // One warning for the program, however often and in whichever form the file is too large.
  EXPECT_EQ(records_with(log, "WARNING: "),
            std::vector<std::string>{fmt::format(
                "WARNING: {}: status file {} is larger than 1048576 bytes, taken as no status", p.fn,
                status.string())});
}

}  // namespace
