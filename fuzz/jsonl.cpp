// The JSON-lines reader: a file read whole, the same bytes handed out in small chunks, and the
// RapidJSON-only build must all give the same records and the same error.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "jsonl_compare.h"
#include "records_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream whole_in{std::string(bytes)};
  const auto whole = kro_fuzz::outcome(krolib::read_jsons_raw(whole_in));

  kro_fuzz::ChunkedBuf chunks(bytes, {1, 3, 2, 7, 1, 64, 5});
  std::istream chunked_in(&chunks);
  kro_fuzz::require_same(whole, kro_fuzz::outcome(krolib::read_jsons_raw(chunked_in)), "whole and chunked reads");
  kro_fuzz::require_same(whole, kro_fuzz::read_jsonl_rapid(bytes), "the simdjson and the RapidJSON builds");
  return 0;
}
