// The xz record readers of the Windows build read what the Linux build reads: every case the xz
// tool made on the host (tests/data/records/make_xz_cases.sh, run by the fixture xz_cases) decodes
// to the bytes xz -dc wrote or is refused with its reason, damaged and cut copies fail, and the
// readers hand on the records of the plain files.
#include <gtest/gtest.h>

#include <string>

#include "krolib/error.h"
#include "krolib/records.h"
#include "support/xz_cases.h"

namespace {

using namespace kro_xz_cases;
using kro_test_core::read_file;

const fs::path cases_dir = KRO_XZ_CASES_DIR;
const fs::path data_dir = KRO_TEST_DATA_DIR;
constexpr std::size_t file_piece = 64 * 1024;
constexpr std::size_t block_piece = 512 * 1024;

TEST(XzRecordsOnWindows, EveryCaseDecodesToWhatXzWroteOrIsRefusedWithItsReason) {
  const auto cases = read_cases(cases_dir);
  ASSERT_GE(cases.size(), 30u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome ours = decode_ours(read_file(cases_dir / c.file), file_piece, block_piece);
    if (c.ok) {
      ASSERT_FALSE(ours.error) << *ours.error;
      EXPECT_TRUE(ours.bytes == read_file(cases_dir / (c.name + ".plain"))) << ours.bytes.size() << " bytes";
    } else {
      ASSERT_TRUE(ours.error) << "decoded " << ours.bytes.size() << " bytes";
      EXPECT_NE(ours.error->find(c.error_words), std::string::npos) << *ours.error;
    }
  }
}

TEST(XzRecordsOnWindows, DamagedOrCutFilesFail) {
  for (const char* name : {"check_crc32", "check_crc64", "check_sha256", "blocks_threads", "lzma_alone"}) {
    const std::string good = read_file(cases_dir / (std::string(name) + ".xz"));
    const auto damages = std::string(name) == "lzma_alone" ? damaged_lzma(good) : damaged_xz(good);
    for (const Damage& d : damages) {
      if (!d.must_fail) continue;
      SCOPED_TRACE(std::string(name) + ", " + d.name);
      EXPECT_TRUE(decode_ours(d.bytes, file_piece, block_piece).error);
    }
  }
}

TEST(XzRecordsOnWindows, ReadersHandOnTheRecordsOfThePlainFiles) {
  const std::pair<fs::path, fs::path> files[] = {
      {cases_dir / "blocks_threads.xz", cases_dir / "blocks_threads.plain"},
      {cases_dir / "lzma_alone_big.xz", cases_dir / "lzma_alone_big.plain"},
      {data_dir / "records/three.jsonl.xz", data_dir / "records/three.jsonl"},
      {data_dir / "records/three.jsonl.lzma", data_dir / "records/three.jsonl"},
  };
  for (const auto& [xz, plain] : files) {
    SCOPED_TRACE(xz.string());
    krolib::RecordStream expected = krolib::read_jsons(kro_test_core::utf8(plain));
    std::size_t n = 0;
    for (krolib::Map& r : krolib::read_jsons_xz(kro_test_core::utf8(xz))) {
      krolib::Map e;
      ASSERT_TRUE(expected.next(e));
      ASSERT_EQ(r, e);
      ++n;
    }
    EXPECT_FALSE(expected.next());
    EXPECT_GE(n, 3u);
  }
  krolib::RecordStream msgpacks = krolib::read_msgpacks_xz(kro_test_core::utf8(data_dir / "records/three.msgpack.xz"));
  krolib::RecordStream plain_msgpacks = krolib::read_msgpacks(kro_test_core::utf8(data_dir / "records/three.msgpack"));
  std::size_t n = 0;
  for (krolib::Map& r : msgpacks) {
    krolib::Map e;
    ASSERT_TRUE(plain_msgpacks.next(e));
    EXPECT_EQ(r, e);
    ++n;
  }
  EXPECT_EQ(n, 3u);
}

}  // namespace
