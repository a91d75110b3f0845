// The record stream (the owner of a chain of stages) and the readers that begin a chain.
#include "krolib/records.h"

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <utility>

#include "records/byte_source.h"
#include "records/readers.h"

namespace krolib {

RecordStream::RecordStream() noexcept = default;
RecordStream::RecordStream(std::unique_ptr<RecordSource> source) noexcept : _source(std::move(source)) {}
RecordStream::RecordStream(RecordStream&& other) noexcept = default;
RecordStream& RecordStream::operator=(RecordStream&& other) noexcept = default;
RecordStream::~RecordStream() = default;

bool RecordStream::next(Map& record) {
  if (!_source) return false;
  try {
    if (_source->next(record)) return true;
  } catch (...) {
    // A failed stage is finished: release it (and the files it holds) before the error travels on.
    _source.reset();
    throw;
  }
  _source.reset();
  return false;
}

std::optional<Map> RecordStream::next() {
  Map record;
  if (next(record)) return record;
  return std::nullopt;
}

RecordStream::iterator RecordStream::begin() { return iterator(this); }

RecordStream::iterator& RecordStream::iterator::operator++() {
  _valid = _stream->next(_stream->_current);
  return *this;
}

namespace {

using records_detail::ByteSource;

// Creating a stream opens nothing: the reader and the bytes it reads come at the first pull.
class OpenAtFirstPull final : public RecordSource {
 public:
  using Reader = std::unique_ptr<RecordSource> (*)(std::unique_ptr<ByteSource>);
  using Bytes = std::function<std::unique_ptr<ByteSource>()>;

  OpenAtFirstPull(Reader reader, Bytes bytes) : _make_reader(reader), _open_bytes(std::move(bytes)) {}

  bool next(Map& record) override {
    if (!_reader) _reader = _make_reader(_open_bytes());
    return _reader->next(record);
  }

 private:
  Reader _make_reader;
  Bytes _open_bytes;
  std::unique_ptr<RecordSource> _reader;
};

RecordStream read_file(OpenAtFirstPull::Reader reader, std::string fn) {
  return RecordStream(std::make_unique<OpenAtFirstPull>(
      reader, [fn = std::move(fn)] { return std::make_unique<records_detail::FileByteSource>(fn); }));
}

RecordStream read_xz_file(OpenAtFirstPull::Reader reader, std::string fn) {
  return RecordStream(
      std::make_unique<OpenAtFirstPull>(reader, [fn = std::move(fn)] { return records_detail::open_xz_source(fn); }));
}

RecordStream read_stream(OpenAtFirstPull::Reader reader, std::istream& f) {
  return RecordStream(std::make_unique<OpenAtFirstPull>(
      reader, [&f] { return std::make_unique<records_detail::IstreamByteSource>(f); }));
}

}  // namespace

RecordStream read_jsons_raw(std::istream& f) { return read_stream(records_detail::make_json_source, f); }
RecordStream read_jsons(const std::string& fn) { return read_file(records_detail::make_json_source, fn); }
RecordStream read_jsons_xz(const std::string& fn) { return read_xz_file(records_detail::make_json_source, fn); }
RecordStream read_msgpacks_raw(std::istream& f) { return read_stream(records_detail::make_msgpack_source, f); }
RecordStream read_msgpacks(const std::string& fn) { return read_file(records_detail::make_msgpack_source, fn); }
RecordStream read_msgpacks_xz(const std::string& fn) { return read_xz_file(records_detail::make_msgpack_source, fn); }

}  // namespace krolib
