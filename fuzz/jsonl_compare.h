// The JSON-lines reader of the RapidJSON-only build (the Windows one), reachable beside the
// simdjson build of the same process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kro_fuzz {

std::vector<std::string> read_jsonl_rapid(std::string_view bytes);

}  // namespace kro_fuzz
