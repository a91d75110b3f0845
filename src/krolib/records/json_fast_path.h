// The fast path of the JSON-lines reader: simdjson where it is built in (json_simd.cpp), nothing
// where it is not (json_simd_none.cpp, the MinGW build; CMake picks one). It only ever says "not
// mine": every line it does not hand back as a record goes to the reader's RapidJSON path, whose
// outcome (the record or the error) is the same for every line, so the two builds read alike.
// Nothing here throws but allocation.
#pragma once

#include <cstddef>
#include <memory>

#include "krolib/value.h"
#include "records/byte_source.h"

namespace krolib::records_detail {

class JsonFastPath {
 public:
  JsonFastPath();
  ~JsonFastPath();

  // Fills `record` from the record text [text, text + length) (with a writable byte after it);
  // false when the text must go to the RapidJSON path.
  bool parse(Map& record, const char* text, std::size_t length);

  // A run of lines that are each a record text from end to end, starting with `line` (the line
  // `lines` has just handed out) and taking the lines after it that are already buffered: false
  // when `line` begins no run, else the run's lines come out of next_in_run().
  bool start_run(LineReader& lines, const char* line, std::size_t length);
  bool has_run_line() const noexcept;
  // The next line of the run: true when `record` holds its record; else `text` (writable, with a
  // writable byte after it) is for the RapidJSON path. Either way `line_number` is the line's.
  bool next_in_run(Map& record, char*& text, std::size_t& length, std::size_t& line_number);

 private:
  struct State;
  std::unique_ptr<State> _state;  // the build's parsers: not copied, not moved
};

}  // namespace krolib::records_detail
