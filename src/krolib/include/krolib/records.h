// Record streams: lazy, single-pass sequences of records (maps with a time stamp `t`) read from
// JSON-lines and MessagePack files, plain or xz-compressed, and the stages that cut them to a time
// window, report progress, merge them in time order and save them as JSON lines. A failure is
// raised at the pull that meets it and finishes the stream: OsError for files that cannot be
// opened, read or written, ValueError for bad data or records, LookupError for a missing `t`.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krolib/value.h"

namespace krolib {

// One stage of a record stream. Implement it to feed records of your own into the stages.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Replaces `record` with the next record and returns true, or returns false at the end. The
  // record passed in may still hold an earlier record, whose storage a stage may reuse.
  virtual bool next(Map& record) = 0;
};

// A record stream owns its stage and, through it, everything upstream. Laziness rules:
// - creating a stream does nothing: no file is opened, created or deleted, nothing is pulled;
// - each pull takes from upstream only what that one record needs (a decompressor may read and
//   decode bytes ahead, never records);
// - the stream is finished once a pull has found the end or raised an error, or when it is
//   destroyed; the stage and all it opened are released at that moment, and later pulls find the
//   end again.
// A stream is used by one thread at a time. Iterating: `for (Map& r : read_jsons(fn)) ...`;
// begin() pulls the first record, ++ the next one (an input iterator: single pass).
class RecordStream {
 public:
  class iterator;

  // A stream with no records.
  RecordStream() noexcept;
  explicit RecordStream(std::unique_ptr<RecordSource> source) noexcept;
  RecordStream(RecordStream&& other) noexcept;
  RecordStream& operator=(RecordStream&& other) noexcept;
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  ~RecordStream();

  // Pulls the next record into `record`; false at the end (and ever after).
  bool next(Map& record);
  std::optional<Map> next();
  bool finished() const noexcept { return _source == nullptr; }

  iterator begin();
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  std::unique_ptr<RecordSource> _source;
  Map _current;  // the record iterators point at
};

class RecordStream::iterator {
 public:
  using iterator_concept = std::input_iterator_tag;
  using value_type = Map;
  using difference_type = std::ptrdiff_t;
  using reference = Map&;

  iterator() = default;
  Map& operator*() const { return _stream->_current; }
  Map* operator->() const { return &_stream->_current; }
  iterator& operator++();
  void operator++(int) { ++*this; }
  friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return !it._valid; }

 private:
  friend class RecordStream;
  explicit iterator(RecordStream* stream) : _stream(stream) { ++*this; }
  RecordStream* _stream = nullptr;
  bool _valid = false;
};

// Readers. `fn` is opened at the first pull and closed when the stream finishes; the _raw forms
// read a stream the caller opened (in binary mode) and keeps open, and must outlive the stream.
// JSON lines: a line ends at LF, CR LF or a lone CR; its record text runs from its first "{" to its
// last "}" and must be exactly one JSON object (NaN, Infinity and -Infinity allowed; a number with
// a fraction or an exponent is a double, any other a whole number, which must fit in 64 bits; a
// later duplicate member wins); lines without such text are skipped; all bytes must be UTF-8. A line
// whose text from its first "{" passes 64 MiB is an error naming its line when a "}" follows, else
// skipped: no line is held whole, so memory stays bounded for any input.
// MessagePack: one map per top-level value; map keys must be texts; binary and extension values
// have no place in a record and are errors, as are values cut short at the end of the data.
// xz: the .xz container (several streams in a row read as one, with stream padding; the checks
// none, CRC32, CRC64 and SHA-256 verified; LZMA2 the only filter) and the older .lzma one, the same
// in every build. Damaged or cut data, another filter (BCJ, delta) or a dictionary over 256 MiB is
// a ValueError naming the file; an empty file holds no records.
RecordStream read_jsons_raw(std::istream& f);
RecordStream read_jsons(const std::string& fn);
RecordStream read_jsons_xz(const std::string& fn);
RecordStream read_msgpacks_raw(std::istream& f);
RecordStream read_msgpacks(const std::string& fn);
RecordStream read_msgpacks_xz(const std::string& fn);

// The records with since <= t <= till. Records before `since` are skipped; the first record past
// `till` ends the stream without being handed on, and nothing more is pulled from `ds`. Without
// bounds `t` is not looked at. Whole-number `t` values are compared exactly.
RecordStream filter_since_till(RecordStream ds, std::optional<double> since = std::nullopt,
                               std::optional<double> till = std::nullopt);

// The records of `ds`, unchanged; before handing each one on, reports its position in the window
// as (t - since) / (till - since), clamped to 0..1 and cut down to a multiple k * granularity,
// whenever that differs from the last report (the first record always reports). Reports 1 once
// `ds` has ended normally. till == since and granularity 0 fail at the first record.
RecordStream progress(RecordStream ds, double since, double till,
                      std::function<void(double)> progress_callback, double granularity = 0.01);

// The records of all inputs in ascending `t` (a record without `t` counts as 0), holding one
// pending record per input; ties go to the earlier input.
RecordStream merge_iterables_by_t(std::vector<RecordStream> inputs);

template <class... Streams>
  requires(std::same_as<Streams, RecordStream> && ...)
RecordStream merge_iterables_by_t(Streams... inputs) {
  std::vector<RecordStream> all;
  all.reserve(sizeof...(inputs));
  (all.push_back(std::move(inputs)), ...);
  return merge_iterables_by_t(std::move(all));
}

// The records of `ds`, each written as one JSON line to "{fn}_" before it is handed on. The first
// pull deletes a stale "{fn}_" and creates it; the pull that finds the end closes it and renames it
// to `fn` (replacing an existing `fn`). A stream that fails or is dropped early leaves "{fn}_"
// with the lines written so far and `fn` untouched. A value with no JSON form (a text that is not
// UTF-8) fails with nothing of its record written.
RecordStream save_to_jsons(const std::string& fn, RecordStream ds);

// Appends `d` to `fn` as one JSON line, creating the file when it does not exist.
void append_to_jsons(const std::string& fn, const Map& d);

// The written form of a value, as in a record file line (without the line end): pure ASCII, ", "
// and ": " separators, key order kept, shortest round-trip doubles (1.0, 1e-05, 1e+16), NaN,
// Infinity, -Infinity. Throws ValueError for a text that is not valid UTF-8.
//   {"t": 1.5, "name": "\u0159ez", "v": [1, null, true]}
std::string to_json(const Value& v);

}  // namespace krolib
