// A kept file on real files: rewritten whole by write-then-rename, removed when nothing is left,
// set aside as "{fn}.damaged", and one WARNING at the most for all that goes wrong with it.
#include "davirezar/kept_file.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace {

using namespace kro_testing;
using davirezar::KeptFile;

TEST(KeptFile, RewriteReplacesTheWholeFileThroughATemporaryOneAndMakesItsFolder) {
  TempDir tmp;
  const fs::path fn = tmp / "sub" / "kept.jsonl";
  KeptFile file(fn.string(), "record");
  EXPECT_FALSE(file.exists());
  EXPECT_TRUE(file.rewrite("one\ntwo\n"));
  EXPECT_TRUE(file.rewrite("three\n"));
  EXPECT_EQ(read_file(fn), "three\n");
  EXPECT_FALSE(fs::exists(fn.string() + "_"));
  EXPECT_TRUE(file.exists());
  EXPECT_TRUE(file.remove());
  EXPECT_FALSE(file.exists());
  EXPECT_TRUE(file.remove());
}

TEST(KeptFile, DamagedFileIsSetAsideAndEveryTroubleAfterTheFirstIsSilent) {
  TempDir tmp;
  LogCapture log;
  const fs::path fn = tmp / "kept.jsonl";
  write_file(fn, "not a record");
  KeptFile file(fn.string(), "record");
  file.set_aside("line 1 is not one JSON object");
  EXPECT_FALSE(file.exists());
  EXPECT_EQ(read_file(fn.string() + ".damaged"), "not a record");
  // A folder where the file should be: it cannot be written, and nobody is told again.
  fs::create_directories(fn / "x");
  EXPECT_FALSE(file.rewrite("a\n"));
  EXPECT_FALSE(file.remove());
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"WARNING: record " + fn.string() + " cannot be read (line 1 is not one JSON object), "
                                     "set aside as " + fn.string() + ".damaged"});
}

TEST(KeptFile, FirstTroubleIsTheOneWarnedOf) {
  TempDir tmp;
  LogCapture log;
  const fs::path fn = tmp / "kept.jsonl";
  fs::create_directories(fn / "x");
  KeptFile file(fn.string(), "record");
  EXPECT_FALSE(file.rewrite("a\n", false, "rewritten"));
  file.set_aside("unreadable");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.records()[0].starts_with("WARNING: record " + fn.string() + " cannot be rewritten: "))
      << log.records()[0];
}

}  // namespace
