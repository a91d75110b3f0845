// The JSON reader's fast path with simdjson: it parses a record text into its tape, and the tape
// is copied into the record in place (MapFiller, ListFiller). simdjson is strict JSON, so it
// refuses what the record form adds (NaN and the infinities) and what we report as errors (lone
// surrogate escapes among them, so its texts need no second look); and it takes whole numbers
// past 2^63 as unsigned. Such a line is not taken here and goes to RapidJSON's reader, which
// accepts the additions, and whose errors are the reader's errors: the outcome of every line is the
// same as with RapidJSON alone.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "records/json_fast_path.h"
#include "records/values.h"

namespace krolib::records_detail {

namespace {

// GCC's flow analysis of simdjson's inlined tape walk sees a null tape that a parsed document
// never has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
class SimdTapeReader {
 public:
  // Fills `record` from a parsed document; false when the line must go to RapidJSON's path.
  bool fill(Map& record, simdjson::dom::element root) {
    if (root.type() != simdjson::dom::element_type::OBJECT) return false;
    // Each result is copied out before use: value_unsafe() of a temporary refers into it.
    const simdjson::dom::object obj = root.get_object().value_unsafe();
    return _fill_map(record, obj, 1);
  }

 private:
  bool _fill_map(Map& m, simdjson::dom::object obj, std::size_t depth) {
    MapFiller filler;
    filler.begin(m);
    for (simdjson::dom::key_value_pair field : obj) {
      if (!_fill(filler.member(field.key), field.value, depth)) return false;
    }
    filler.end();
    return true;
  }

  bool _fill(Value& slot, simdjson::dom::element e, std::size_t depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::NULL_VALUE: slot.set_absent(); return true;
      case element_type::BOOL: slot.set_bool(e.get_bool().value_unsafe()); return true;
      case element_type::INT64: slot.set_int(e.get_int64().value_unsafe()); return true;
      case element_type::DOUBLE: slot.set_double(e.get_double().value_unsafe()); return true;
      case element_type::UINT64: return false;  // past 2^63: RapidJSON's path reports it
      case element_type::STRING: {
        std::string_view s = e.get_string().value_unsafe();
        store_text(slot, s.data(), s.size());
        return true;
      }
      case element_type::ARRAY: {
        if (depth >= max_nesting_depth) return false;
        ListFiller filler;
        filler.begin(store_list(slot));
        const simdjson::dom::array items = e.get_array().value_unsafe();
        for (simdjson::dom::element item : items) {
          if (!_fill(filler.element(), item, depth + 1)) return false;
        }
        filler.end();
        return true;
      }
      case element_type::OBJECT: {
        if (depth >= max_nesting_depth) return false;
        const simdjson::dom::object members = e.get_object().value_unsafe();
        return _fill_map(store_map(slot), members, depth + 1);
      }
    }
    return false;
  }

};

// One record text at a time, from a padded copy.
class SimdRecordParser {
 public:
  SimdRecordParser() {
    // A container too deep is refused by simdjson too, and then reported by the RapidJSON path.
    if (_parser.allocate(line_read_block, max_nesting_depth + 1) != simdjson::SUCCESS) _parser_ok = false;
  }

  bool parse(Map& record, const char* text, std::size_t length) {
    if (!_parser_ok) return false;
    if (_capacity < length) {
      _capacity = length * 2;
      _buf.reset(new char[_capacity + simdjson::SIMDJSON_PADDING]);
    }
    std::memcpy(_buf.get(), text, length);
    std::memset(_buf.get() + length, 0, simdjson::SIMDJSON_PADDING);
    auto doc = _parser.parse(_buf.get(), length, false);
    if (doc.error() != simdjson::SUCCESS) return false;
    return _tape.fill(record, doc.value_unsafe());
  }

 private:
  simdjson::dom::parser _parser;
  bool _parser_ok = true;
  SimdTapeReader _tape;
  std::unique_ptr<char[]> _buf;
  std::size_t _capacity = 0;
};

// A run of consecutive lines that are each a record text from end to end (most files hold no
// other lines), copied from the read buffer and parsed as one stream of documents: simdjson's
// cost per call is most of its time on a record. A line is taken from the stream only when its
// document spans exactly the line; at the first line that is not (an error, NaN, two objects),
// the stream is dropped and that line and the rest of the run go through the line-by-line path.
class SimdBatch {
 public:
  static bool is_record_line(const char* line, std::size_t n) noexcept {
    return n >= 2 && line[0] == '{' && line[n - 1] == '}';
  }

  void begin(std::size_t first_line) {
    _size = 0;
    _lines.clear();
    _next = 0;
    _first_line = first_line;
    _streaming = false;
  }

  // Up to a block's worth of lines (those already read).
  bool full() const noexcept { return _size >= line_read_block; }

  void add(const char* line, std::size_t n) {
    const std::size_t need = _size + n + 1 + simdjson::SIMDJSON_PADDING;
    if (_capacity < need) {
      std::size_t capacity = need * 2;
      std::unique_ptr<char[]> buf(new char[capacity]);
      if (_size > 0) std::memcpy(buf.get(), _buf.get(), _size);
      _buf = std::move(buf);
      _capacity = capacity;
    }
    std::memcpy(_buf.get() + _size, line, n);
    _lines.push_back({_size, n});
    _size += n;
    _buf[_size++] = '\n';
  }

  void parse() {
    std::memset(_buf.get() + _size, 0, simdjson::SIMDJSON_PADDING);
    auto stream = _parser.parse_many(_buf.get(), _size, std::max(_size, simdjson::dom::MINIMAL_BATCH_SIZE));
    _streaming = std::move(stream).get(_stream) == simdjson::SUCCESS;
    if (_streaming) _it = _stream.begin();
  }

  bool has_line() const noexcept { return _next < _lines.size(); }

  // The next line of the run: true when `record` holds its record, else `text` (writable, with a
  // writable byte after it) is for the line-by-line path.
  bool next(Map& record, char*& text, std::size_t& length, std::size_t& line_number) {
    const std::size_t i = _next++;
    text = _buf.get() + _lines[i].first;
    length = _lines[i].second;
    line_number = _first_line + i;
    if (!_streaming) return false;
    _streaming = false;
    if (!(_it != _stream.end())) return false;
    auto doc = *_it;
    if (doc.error() != simdjson::SUCCESS) return false;
    const std::string_view source = _it.source();
    if (source.data() != text || source.size() != length) return false;
    if (!_tape.fill(record, doc.value_unsafe())) return false;
    ++_it;
    _streaming = true;
    return true;
  }

 private:
  simdjson::dom::parser _parser;
  SimdTapeReader _tape;
  std::unique_ptr<char[]> _buf;
  std::size_t _size = 0;
  std::size_t _capacity = 0;
  std::vector<std::pair<std::size_t, std::size_t>> _lines;  // offset and length of each line
  std::size_t _next = 0;
  std::size_t _first_line = 0;
  simdjson::dom::document_stream _stream;
  simdjson::dom::document_stream::iterator _it;
  bool _streaming = false;
};

}  // namespace

struct JsonFastPath::State {
  SimdRecordParser single;
  SimdBatch batch;
};

JsonFastPath::JsonFastPath() : _state(std::make_unique<State>()) {}
JsonFastPath::~JsonFastPath() = default;

bool JsonFastPath::parse(Map& record, const char* text, std::size_t length) {
  return _state->single.parse(record, text, length);
}

bool JsonFastPath::start_run(LineReader& lines, const char* line, std::size_t length) {
  if (!SimdBatch::is_record_line(line, length)) return false;
  SimdBatch& batch = _state->batch;
  batch.begin(lines.line_number());
  batch.add(line, length);
  while (!batch.full()) {
    const LineReader::Mark mark = lines.mark();
    char* next = nullptr;
    if (!lines.next_line(next, length, false)) break;
    if (!SimdBatch::is_record_line(next, length)) {
      lines.reset(mark);
      break;
    }
    batch.add(next, length);
  }
  batch.parse();
  return true;
}

bool JsonFastPath::has_run_line() const noexcept { return _state->batch.has_line(); }

bool JsonFastPath::next_in_run(Map& record, char*& text, std::size_t& length, std::size_t& line_number) {
  return _state->batch.next(record, text, length, line_number);
}

#pragma GCC diagnostic pop

}  // namespace krolib::records_detail
