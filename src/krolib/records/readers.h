// The record readers behind read_jsons* and read_msgpacks*, over bytes opened already (the streams
// create them at the first pull). Bad data throws ValueError naming the source and the line (JSON)
// or the record (MessagePack). Private to krolib.
#pragma once

#include <memory>

#include "krolib/records.h"
#include "records/byte_source.h"

namespace krolib::records_detail {

std::unique_ptr<RecordSource> make_json_source(std::unique_ptr<ByteSource> src);
// The same reader with RapidJSON alone, as the build without simdjson reads: for tests that
// compare the two.
std::unique_ptr<RecordSource> make_json_source_without_fast_path(std::unique_ptr<ByteSource> src);
std::unique_ptr<RecordSource> make_msgpack_source(std::unique_ptr<ByteSource> src);

}  // namespace krolib::records_detail
