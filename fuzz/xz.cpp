// The xz record readers: any bytes as a compressed record file, read as JSON lines and as
// MessagePack. Where liblzma itself decodes the bytes whole, the records and the error must be
// those of the plain readers over the decoded bytes.
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "records_outcome.h"

namespace {

// Decoded output beyond this is not compared (the readers still read it).
constexpr std::size_t max_decoded = std::size_t{64} << 20;
// A header may ask for a 4 GiB dictionary; such bytes are not compared either.
constexpr std::uint64_t max_decoder_memory = std::uint64_t{256} << 20;

// Both containers, several streams in a row, as the readers take them.
std::optional<std::string> decode_xz(std::string_view bytes) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&strm, max_decoder_memory, LZMA_CONCATENATED) != LZMA_OK) return std::nullopt;
  std::string out;
  char buf[65536];
  strm.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  strm.avail_in = bytes.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    strm.next_out = reinterpret_cast<std::uint8_t*>(buf);
    strm.avail_out = sizeof buf;
    ret = lzma_code(&strm, strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    out.append(buf, sizeof buf - strm.avail_out);
    if (out.size() > max_decoded) ret = LZMA_MEMLIMIT_ERROR;
  }
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) return std::nullopt;
  return out;
}

// A file in memory the readers open by name.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : _fd(memfd_create("kro_fuzz_xz", 0)) {
    if (_fd < 0 || write(_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    _name = "/proc/self/fd/" + std::to_string(_fd);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(_fd); }
  const std::string& name() const noexcept { return _name; }

 private:
  int _fd;
  std::string _name;
};

// The readers name their source in errors: the file here, "<stream>" for the plain reads.
std::vector<std::string> as_stream(std::vector<std::string> outcome, const std::string& name) {
  for (auto& line : outcome)
    if (const auto at = line.find(name); at != std::string::npos) line.replace(at, name.size(), "<stream>");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const MemoryFile file(bytes);
  const auto jsons = as_stream(kro_fuzz::outcome(krolib::read_jsons_xz(file.name())), file.name());
  const auto msgpacks = as_stream(kro_fuzz::outcome(krolib::read_msgpacks_xz(file.name())), file.name());
  if (const auto plain = decode_xz(bytes)) {
    std::istringstream json_in(*plain);
    kro_fuzz::require_same(jsons, kro_fuzz::outcome(krolib::read_jsons_raw(json_in)), "xz and plain JSON-lines reads");
    std::istringstream msgpack_in(*plain);
    kro_fuzz::require_same(msgpacks, kro_fuzz::outcome(krolib::read_msgpacks_raw(msgpack_in)),
                           "xz and plain MessagePack reads");
  }
  return 0;
}
