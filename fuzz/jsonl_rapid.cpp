// Reads JSON lines through the library's copy whose reader takes every line with RapidJSON (this
// source is compiled with krolib renamed krolib_rapid).
#include <sstream>

#include "jsonl_compare.h"
#include "records_outcome.h"

namespace kro_fuzz {

std::vector<std::string> read_jsonl_rapid(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  return outcome(krolib::read_jsons_raw(in));
}

}  // namespace kro_fuzz
