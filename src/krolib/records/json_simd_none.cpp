// The JSON reader's fast path in a build without simdjson (the MinGW cross build: simdjson is not
// packaged for MinGW): it takes no line, and RapidJSON reads them all.
#include "records/json_fast_path.h"

namespace krolib::records_detail {

struct JsonFastPath::State {};

JsonFastPath::JsonFastPath() = default;
JsonFastPath::~JsonFastPath() = default;

bool JsonFastPath::parse(Map&, const char*, std::size_t) { return false; }
bool JsonFastPath::start_run(LineReader&, const char*, std::size_t) { return false; }
bool JsonFastPath::has_run_line() const noexcept { return false; }
bool JsonFastPath::next_in_run(Map&, char*&, std::size_t&, std::size_t&) { return false; }

}  // namespace krolib::records_detail
