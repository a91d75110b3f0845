// Our xz and LZMA-alone decoder against liblzma, the reference: on the files the xz tool makes at
// test time (tests/data/records/make_xz_cases.sh: every level, the checks, blocks, the older
// container, streams in a row, padding), on the repository's fixtures, and on damaged and cut
// copies, both give the same bytes or both an error. Also the checks' published values.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "krolib/records.h"
#include "records/xz_checks.h"
#include "support/xz_cases.h"

namespace {

using namespace kro_xz_cases;
using kro_test_core::read_file;
using kro_test_core::TempDir;

// As the readers took liblzma before: both containers, several streams in a row, 256 MiB at most.
std::optional<std::string> decode_liblzma(const std::string& bytes) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&strm, std::uint64_t{256} << 20, LZMA_CONCATENATED) != LZMA_OK) return std::nullopt;
  std::string out;
  std::string buf(1 << 16, '\0');
  strm.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  strm.avail_in = bytes.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    strm.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
    strm.avail_out = buf.size();
    ret = lzma_code(&strm, LZMA_FINISH);
    out.append(buf, 0, buf.size() - strm.avail_out);
  }
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) return std::nullopt;
  return out;
}

constexpr std::size_t file_piece = 64 * 1024;
constexpr std::size_t block_piece = 512 * 1024;

class XzCases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir("kro-xz-cases");
    const std::string cmd = "sh '" KRO_SOURCE_DIR "/tests/data/records/make_xz_cases.sh' '" + dir->str() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    cases = read_cases(dir->path());
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static const Case& named(const std::string& name) {
    for (const Case& c : cases)
      if (c.name == name) return c;
    throw std::runtime_error("no case " + name);
  }
  static std::string compressed(const Case& c) { return read_file(dir->path() / c.file); }
  static std::string plain(const Case& c) { return read_file(dir->path() / (c.name + ".plain")); }

  static inline TempDir* dir = nullptr;
  static inline std::vector<Case> cases;
};

TEST_F(XzCases, EveryCaseDecodesAsLiblzmaDoesOrIsRefusedWithItsReason) {
  ASSERT_GE(cases.size(), 30u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = compressed(c);
    const Outcome ours = decode_ours(bytes, file_piece, block_piece);
    if (c.ok) {
      ASSERT_FALSE(ours.error) << *ours.error;
      const auto reference = decode_liblzma(bytes);
      ASSERT_TRUE(reference);
      EXPECT_TRUE(ours.bytes == *reference) << ours.bytes.size() << " bytes, liblzma " << reference->size();
      EXPECT_TRUE(ours.bytes == plain(c));
    } else {
      ASSERT_TRUE(ours.error) << "decoded " << ours.bytes.size() << " bytes";
      EXPECT_NE(ours.error->find("<case>: "), std::string::npos) << *ours.error;
      EXPECT_NE(ours.error->find(c.error_words), std::string::npos) << *ours.error;
    }
  }
}

TEST_F(XzCases, DecodesAlikeWhateverPiecesTheInputAndTheOutputComeIn) {
  const std::pair<std::size_t, std::size_t> pieces[] = {{1, 1}, {1, 4096}, {5, 7}, {4099, 65536}, {65536, 3}};
  for (const char* name : {"level_6", "check_sha256", "check_crc32", "stored_and_lzma_chunks", "lzma_alone", "padded",
                           "concatenated", "empty_stream"}) {
    const Case& c = named(name);
    const std::string bytes = compressed(c), expected = plain(c);
    for (const auto& [in, out] : pieces) {
      SCOPED_TRACE(std::string(name) + " in " + std::to_string(in) + " out " + std::to_string(out));
      const Outcome ours = decode_ours(bytes, in, out);
      ASSERT_FALSE(ours.error) << *ours.error;
      EXPECT_TRUE(ours.bytes == expected);
    }
  }
}

TEST_F(XzCases, DamagedOrCutFilesFailLikeWithLiblzma) {
  for (const char* name : {"check_crc32", "check_crc64", "check_sha256", "blocks_threads", "lzma_alone"}) {
    const Case& c = named(name);
    const std::string good = compressed(c);
    const auto damages = std::string(name) == "lzma_alone" ? damaged_lzma(good) : damaged_xz(good);
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(name) + ", " + d.name);
      const Outcome ours = decode_ours(d.bytes, file_piece, block_piece);
      const auto reference = decode_liblzma(d.bytes);
      if (d.must_fail) {
        EXPECT_TRUE(ours.error);
      }
      EXPECT_EQ(ours.error.has_value(), !reference.has_value()) << ours.error.value_or("no error");
      if (!ours.error && reference) {
        EXPECT_TRUE(ours.bytes == *reference);
      }
    }
  }
}

TEST_F(XzCases, RecordsOfAGeneratedFileAreThoseOfItsPlainForm) {
  for (const char* name : {"blocks_threads", "lzma_alone_big", "concatenated"}) {
    SCOPED_TRACE(name);
    const Case& c = named(name);
    const auto path = dir->path() / c.file;
    const auto plain_path = dir->path() / (c.name + ".plain");
    std::size_t n = 0;
    krolib::RecordStream expected = krolib::read_jsons(plain_path.string());
    for (krolib::Map& r : krolib::read_jsons_xz(path.string())) {
      krolib::Map e;
      ASSERT_TRUE(expected.next(e));
      ASSERT_EQ(r, e);
      ++n;
    }
    EXPECT_FALSE(expected.next());
    EXPECT_GT(n, 1000u);
  }
}

TEST(XzDecoder, RepositoryFixturesDecodeAsWithLiblzma) {
  for (const char* name : {"three.jsonl.xz", "three.jsonl.lzma", "three.msgpack.xz", "many.jsonl.xz"}) {
    SCOPED_TRACE(name);
    const std::string bytes = read_file(std::string(KRO_TEST_DATA_DIR "/records/") + name);
    const Outcome ours = decode_ours(bytes, file_piece, block_piece);
    ASSERT_FALSE(ours.error) << *ours.error;
    EXPECT_TRUE(ours.bytes == decode_liblzma(bytes).value());
  }
}

TEST(XzDecoder, DictionaryAboveTheLimitIsRefusedWithoutReservingIt) {
  // An LZMA-alone header asking for 512 MiB (a size encoders write), then a little data.
  std::string header = {0x5d, 0, 0, 0, 0x20, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0};
  const Outcome ours = decode_ours(header, file_piece, block_piece);
  ASSERT_TRUE(ours.error);
  EXPECT_NE(ours.error->find("512 MiB is larger than the limit of 256 MiB"), std::string::npos) << *ours.error;
}

TEST(XzChecks, GiveThePublishedValuesWholeAndInPieces) {
  using namespace krolib::records_detail;
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  auto sha256_hex = [&](const std::string& s, std::size_t piece) {
    Sha256 sha;
    for (std::size_t i = 0; i < s.size(); i += piece) sha.update(bytes(s) + i, std::min(piece, s.size() - i));
    std::string hex;
    for (unsigned char b : sha.finish()) hex += fmt::format("{:02x}", b);
    return hex;
  };
  const std::string digits = "123456789";
  EXPECT_EQ(crc32_update(0, bytes(digits), digits.size()), 0xcbf43926u);
  EXPECT_EQ(crc64_update(0, bytes(digits), digits.size()), 0x995dc9bbdf1939faull);
  // Continued over pieces that do not fall on eight-byte steps, as the decoder feeds them.
  const std::string text(1000, 'x');
  EXPECT_EQ(crc64_update(crc64_update(0, bytes(text), 13), bytes(text) + 13, 987), crc64_update(0, bytes(text), 1000));
  EXPECT_EQ(crc32_update(crc32_update(0, bytes(text), 3), bytes(text) + 3, 997), crc32_update(0, bytes(text), 1000));
  const struct {
    std::string message, digest;
  } sha256_cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : sha256_cases) {
    SCOPED_TRACE(c.message.substr(0, 10));
    EXPECT_EQ(sha256_hex(c.message, c.message.size() + 1), c.digest);
    EXPECT_EQ(sha256_hex(c.message, 7), c.digest);
  }
}

}  // namespace
