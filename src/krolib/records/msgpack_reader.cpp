// MessagePack record files: msgpack-cxx's streaming parser, fed in chunks, with a visitor that
// builds each record's Values in place (no intermediate object tree).
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <msgpack.hpp>

#include "krolib/error.h"
#include "records/byte_source.h"
#include "records/readers.h"
#include "records/values.h"

namespace krolib::records_detail {

namespace {

// Bytes handed to the parser per read.
constexpr std::size_t msgpack_read_block = 256 * 1024;

// A header may announce up to 2^32 - 1 elements before a single one has been read. Counts past
// these limits are refused; below them, storage is reserved for at most `msgpack_reserve_limit`
// elements ahead and otherwise grows with the elements actually read, so a lying header costs
// nothing. (A text or binary value is only visited once all its bytes are buffered, so its
// length can cost no more memory than the file really holds.)
constexpr std::uint32_t msgpack_max_array_length = 16 * 1024 * 1024;
constexpr std::uint32_t msgpack_max_map_length = 1024 * 1024;
constexpr std::uint32_t msgpack_reserve_limit = 4096;

// Builds one record (the top-level value must be a map) from the parser's events, in place over
// the record it overwrites (see MapFiller). A map key is a view into the parser's buffer: the
// parser asks for the value's place right after the key, before it can move its buffer.
class RecordVisitor : public RecordEvents {
 public:
  void init() {}
  bool referenced() const { return false; }
  void set_referenced(bool) {}

  void start(Map& target, std::size_t record_number) {
    _target = &target;
    _record_number = record_number;
    _stack.clear();
    _slot = nullptr;
  }
  bool in_record() const { return _stack.depth() > 0; }

  bool visit_nil() { return _put(_value_slot(), nullptr); }
  bool visit_boolean(bool b) { return _put(_value_slot(), b); }
  bool visit_positive_integer(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      _fail(fmt::format("whole number {} out of 64-bit range", v));
    return _put(_value_slot(), static_cast<std::int64_t>(v));
  }
  bool visit_negative_integer(std::int64_t v) { return _put(_value_slot(), v); }
  bool visit_float32(float v) { return _put(_value_slot(), static_cast<double>(v)); }
  bool visit_float64(double v) { return _put(_value_slot(), v); }
  bool visit_str(const char* s, std::uint32_t n) {
    FillerStack::Frame* top = _stack.top();
    if (top && top->in_key) {
      // Checked once the name is known to be new (start_map_value).
      top->key = std::string_view(s, n);
      return true;
    }
    if (!is_valid_text(s, n)) _fail_text();
    store_text(_value_slot(), s, n);
    return true;
  }
  bool visit_bin(const char*, std::uint32_t n) {
    _fail(fmt::format("binary value ({} bytes) has no place in a record", n));
  }
  bool visit_ext(const char* data, std::uint32_t n) {
    _fail(fmt::format("extension value (type {}, {} bytes) has no place in a record",
                      n > 0 ? static_cast<int>(static_cast<signed char>(data[0])) : 0, n > 0 ? n - 1 : 0));
  }

  bool start_array(std::uint32_t n) {
    if (n > msgpack_max_array_length)
      _fail(fmt::format("array of {} elements exceeds the limit of {}", n, msgpack_max_array_length));
    List& list = store_list(_value_slot());
    if (!_stack.push_list(list)) _fail_too_deep();
    if (list.capacity() < n) list.reserve(n < msgpack_reserve_limit ? n : msgpack_reserve_limit);
    return true;
  }
  bool start_array_item() {
    _slot = &_stack.top()->list.element();
    return true;
  }
  bool end_array_item() { return true; }
  bool end_array() { return _end(); }

  bool start_map(std::uint32_t n) {
    if (n > msgpack_max_map_length)
      _fail(fmt::format("map of {} entries exceeds the limit of {}", n, msgpack_max_map_length));
    Map& map = _stack.depth() == 0 ? *_target : store_map(_value_slot());
    if (!_stack.push_map(map)) _fail_too_deep();
    map.reserve(n < msgpack_reserve_limit ? n : msgpack_reserve_limit);
    return true;
  }
  bool start_map_key() {
    _stack.top()->in_key = true;
    return true;
  }
  bool end_map_key() {
    _stack.top()->in_key = false;
    return true;
  }
  bool start_map_value() {
    FillerStack::Frame& top = *_stack.top();
    // A name equal to the old record's name at this place is valid UTF-8 like that one.
    _slot = top.map.same_member(top.key);
    if (!_slot) {
      if (!is_valid_text(top.key.data(), top.key.size())) _fail_text();
      _slot = &top.map.other_member(top.key);
    }
    return true;
  }
  bool end_map_value() { return true; }
  bool end_map() { return _end(); }

  void parse_error(std::size_t, std::size_t) { _fail("invalid MessagePack data"); }
  void insufficient_bytes(std::size_t, std::size_t) { _fail("MessagePack value cut short"); }

  [[noreturn]] void fail_truncated() { _fail("MessagePack value cut short at the end of the data"); }
  void set_name(const std::string* name) { _name = name; }

 private:
  // Where a value goes: the current list element or map value. A value at the top level that
  // is not a map, or one in place of a map key, has no place in a record.
  Value& _value_slot() {
    const FillerStack::Frame* top = _stack.top();
    if (!top) _fail_not_a_map();
    if (top->in_key) _fail_key();
    return *_slot;
  }

  // The common failures out of line, so that the visitor's hot paths stay small.
  [[noreturn, gnu::noinline]] void _fail_text() const { _fail("text is not valid UTF-8"); }
  [[noreturn, gnu::noinline]] void _fail_not_a_map() const { _fail("value is not a map"); }
  [[noreturn, gnu::noinline]] void _fail_key() const { _fail("map key is not a text"); }
  [[noreturn, gnu::noinline]] void _fail_too_deep() const {
    _fail(fmt::format("containers nested deeper than {}", max_nesting_depth));
  }

  [[noreturn]] void _fail(const std::string& what) const {
    throw ValueError(fmt::format("{}: record {}: {}", _name ? *_name : std::string(), _record_number, what));
  }

  Map* _target = nullptr;
  Value* _slot = nullptr;  // the place of the value being read
  std::size_t _record_number = 0;
  const std::string* _name = nullptr;
};

// The parser never hands out views into its buffer (every text is copied into its Value), so
// there is never a buffer to keep alive.
struct NoReferencedBuffers {
  void operator()(char*) const {}
};

NoReferencedBuffers no_referenced_buffers;

class RecordParser : public msgpack::v2::parser<RecordParser, NoReferencedBuffers> {
 public:
  RecordParser() : parser(no_referenced_buffers, 4 * msgpack_read_block) {}
  RecordVisitor& visitor() { return _visitor; }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

 private:
  RecordVisitor _visitor;
};

class MsgpackSource final : public RecordSource {
 public:
  explicit MsgpackSource(std::unique_ptr<ByteSource> src)
      : _src(std::move(src)), _parser(std::make_unique<RecordParser>()) {
    _parser->visitor().set_name(&_src->name());
  }

  bool next(Map& record) override {
    _parser->visitor().start(record, ++_count);
    for (;;) {
      if (_parser->next()) {
        // Ready for the next top-level value; this also restarts message_size().
        _parser->reset();
        return true;
      }
      if (_eof) {
        // next() only asks for more data; at the end, bytes of an unfinished value remain.
        if (_parser->message_size() > 0 || _parser->visitor().in_record()) _parser->visitor().fail_truncated();
        return false;
      }
      _parser->reserve_buffer(msgpack_read_block);
      std::size_t got = _src->read(_parser->buffer(), _parser->buffer_capacity());
      if (got == 0) {
        _eof = true;
      } else {
        _parser->buffer_consumed(got);
      }
    }
  }

 private:
  std::unique_ptr<ByteSource> _src;
  std::unique_ptr<RecordParser> _parser;
  std::size_t _count = 0;
  bool _eof = false;
};

}  // namespace

std::unique_ptr<RecordSource> make_msgpack_source(std::unique_ptr<ByteSource> src) {
  return std::make_unique<MsgpackSource>(std::move(src));
}

}  // namespace krolib::records_detail
