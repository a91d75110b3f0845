// The xz record readers and their decoder: any bytes as a compressed record file. Our decoder must
// agree with liblzma, the reference: the same bytes where liblzma decodes, an error where it fails
// (besides the filters we refuse on purpose). Where liblzma decodes the bytes whole, the readers'
// records and error must be those of the plain readers over the decoded bytes.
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
#include "support/xz_cases.h"

namespace {

// Decoded output beyond this is not compared (the readers still read it).
constexpr std::size_t max_decoded = std::size_t{64} << 20;
// A header may ask for a 4 GiB dictionary; liblzma refuses more than this, and such bytes are not
// compared (our own limit, on the dictionary alone, is never the stricter).
constexpr std::uint64_t max_decoder_memory = std::uint64_t{256} << 20;

struct Reference {
  std::optional<std::string> bytes;  // absent: liblzma failed
  bool comparable = true;            // false: over the memory limit, or more output than compared
};

// Both containers, several streams in a row, as the readers take them.
Reference decode_xz(std::string_view bytes) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&strm, max_decoder_memory, LZMA_CONCATENATED) != LZMA_OK) std::abort();
  std::string out;
  char buf[65536];
  strm.next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  strm.avail_in = bytes.size();
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && out.size() <= max_decoded) {
    strm.next_out = reinterpret_cast<std::uint8_t*>(buf);
    strm.avail_out = sizeof buf;
    ret = lzma_code(&strm, LZMA_FINISH);
    out.append(buf, sizeof buf - strm.avail_out);
  }
  lzma_end(&strm);
  if (ret == LZMA_STREAM_END) return {out, true};
  return {std::nullopt, ret != LZMA_MEMLIMIT_ERROR && out.size() <= max_decoded};
}

// Ours, up to as many bytes as are compared.
kro_xz_cases::Outcome decode_ours(std::string_view bytes) {
  kro_xz_cases::MemorySource source(std::string(bytes), 4096);
  krolib::records_detail::XzDecoder decoder(source);
  kro_xz_cases::Outcome outcome;
  std::string piece(65536, '\0');
  try {
    while (outcome.bytes.size() <= max_decoded)
      if (const std::size_t k = decoder.read(piece.data(), piece.size())) {
        outcome.bytes.append(piece, 0, k);
      } else {
        break;
      }
  } catch (const krolib::ValueError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

// Refusals of ours that liblzma does not share: filters besides LZMA2.
bool refused_on_purpose(const std::string& error) {
  return error.find("unsupported xz filter") != std::string::npos ||
         error.find("LZMA2 before another filter") != std::string::npos;
}

// Ours against the reference; false when the bytes are refused on purpose, so that nothing more
// is compared.
bool require_same_decoding(std::string_view bytes, const Reference& reference) {
  // An empty file holds no records, as an empty plain file does; liblzma calls it truncated.
  if (bytes.empty() || !reference.comparable) return true;
  const kro_xz_cases::Outcome ours = decode_ours(bytes);
  if (reference.bytes) {
    if (ours.error && refused_on_purpose(*ours.error)) return false;
    if (ours.error || ours.bytes != *reference.bytes) {
      std::fprintf(stderr, "our xz decoder: %s, %zu bytes; liblzma: %zu bytes\n", ours.error.value_or("no error").c_str(),
                   ours.bytes.size(), reference.bytes->size());
      std::abort();
    }
  } else if (!ours.error && ours.bytes.size() <= max_decoded) {
    std::fprintf(stderr, "our xz decoder took %zu bytes that liblzma refuses\n", ours.bytes.size());
    std::abort();
  }
  return true;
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
  const Reference reference = decode_xz(bytes);
  const bool compare_reads = require_same_decoding(bytes, reference);
  const MemoryFile file(bytes);
  const auto jsons = as_stream(kro_fuzz::outcome(krolib::read_jsons_xz(file.name())), file.name());
  const auto msgpacks = as_stream(kro_fuzz::outcome(krolib::read_msgpacks_xz(file.name())), file.name());
  if (compare_reads && reference.bytes) {
    std::istringstream json_in(*reference.bytes);
    kro_fuzz::require_same(jsons, kro_fuzz::outcome(krolib::read_jsons_raw(json_in)), "xz and plain JSON-lines reads");
    std::istringstream msgpack_in(*reference.bytes);
    kro_fuzz::require_same(msgpacks, kro_fuzz::outcome(krolib::read_msgpacks_raw(msgpack_in)),
                           "xz and plain MessagePack reads");
  }
  return 0;
}
