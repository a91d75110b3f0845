// The MessagePack reader: a file read whole and the same bytes handed out in small chunks must give
// the same records and the same error.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "records_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream whole_in{std::string(bytes)};
  const auto whole = kro_fuzz::outcome(krolib::read_msgpacks_raw(whole_in));

  kro_fuzz::ChunkedBuf chunks(bytes, {1, 2, 5, 1, 9, 3, 128});
  std::istream chunked_in(&chunks);
  const auto chunked = kro_fuzz::outcome(krolib::read_msgpacks_raw(chunked_in));
  kro_fuzz::require_same(whole, chunked, "whole and chunked reads");
  return 0;
}
