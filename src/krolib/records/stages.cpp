// The stages of a record stream: the time window, progress reports, the merge in time order, and
// saving as JSON lines.
#include "krolib/records.h"

#include <cmath>
#include <compare>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/files.h"
#include "krolib/utils.h"
#include "records/json_writer.h"

namespace krolib {

namespace {

constexpr double two_to_63 = 9223372036854775808.0;

// Exact order of a whole number and a double, so that nanosecond time stamps beyond 2^53 are not
// rounded before they are compared: 9007199254740993 > 9007199254740992.0.
std::partial_ordering compare_int_double(std::int64_t i, double d) {
  if (std::isnan(d)) return std::partial_ordering::unordered;
  if (d >= two_to_63) return std::partial_ordering::less;
  if (d < -two_to_63) return std::partial_ordering::greater;
  auto whole = static_cast<std::int64_t>(d);  // in range, cut toward zero, exact
  if (i != whole) return i < whole ? std::partial_ordering::less : std::partial_ordering::greater;
  double fraction = d - static_cast<double>(whole);
  if (fraction > 0) return std::partial_ordering::less;
  if (fraction < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

// A time stamp: a whole number or a double, compared exactly across the two.
struct TimeKey {
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0;
};

std::partial_ordering compare(const TimeKey& a, const TimeKey& b) {
  if (a.is_int && b.is_int) return a.i <=> b.i;
  if (!a.is_int && !b.is_int) return a.d <=> b.d;
  if (a.is_int) return compare_int_double(a.i, b.d);
  return 0 <=> compare_int_double(b.i, a.d);
}

TimeKey time_key(const Value& t) {
  if (t.is_int()) return {true, t.as_int(), 0};
  if (t.is_double()) return {false, 0, t.as_double()};
  throw ValueError(fmt::format("record field t is not a number: {}", to_debug_string(t)));
}

const Value& required_t(const Map& record, std::string_view stage) {
  if (const Value* t = record.find("t")) return *t;
  throw LookupError(fmt::format("{}: record without t: {}", stage, to_debug_string(Value(record))));
}

class FilterSinceTill final : public RecordSource {
 public:
  FilterSinceTill(RecordStream ds, std::optional<double> since, std::optional<double> till)
      : _ds(std::move(ds)), _since(since), _till(till) {}

  bool next(Map& record) override {
    while (_ds.next(record)) {
      if (!_since && !_till) return true;
      TimeKey t = time_key(required_t(record, "filter_since_till"));
      if (_since && compare(t, TimeKey{false, 0, *_since}) < 0) continue;
      if (_till && compare(t, TimeKey{false, 0, *_till}) > 0) return false;
      return true;
    }
    return false;
  }

 private:
  RecordStream _ds;
  std::optional<double> _since;
  std::optional<double> _till;
};

class Progress final : public RecordSource {
 public:
  Progress(RecordStream ds, double since, double till, std::function<void(double)> callback,
           double granularity)
      : _ds(std::move(ds)), _since(since), _till(till), _callback(std::move(callback)),
        _granularity(granularity) {}

  bool next(Map& record) override {
    if (!_ds.next(record)) {
      _callback(1.0);
      return false;
    }
    if (_till == _since) throw ValueError(fmt::format("progress: till equals since ({})", _since));
    if (_granularity == 0) throw ValueError("progress: granularity is 0");
    double t = required_t(record, "progress").as_double();
    double fraction = (t - _since) / (_till - _since);
    if (std::isnan(fraction))
      throw ValueError(fmt::format("progress: no fraction for t = {} between {} and {}", t, _since, _till));
    fraction = limit(fraction, 0.0, 1.0);
    double steps = std::trunc(fraction / _granularity);
    if (!std::isfinite(steps))
      throw ValueError(fmt::format("progress: granularity {} is too fine", _granularity));
    double value = steps * _granularity;
    if (!_last || *_last != value) {
      _callback(value);
      _last = value;
    }
    return true;
  }

 private:
  RecordStream _ds;
  double _since;
  double _till;
  std::function<void(double)> _callback;
  double _granularity;
  std::optional<double> _last;
};

class MergeByT final : public RecordSource {
 public:
  explicit MergeByT(std::vector<RecordStream> inputs) {
    _inputs.reserve(inputs.size());
    for (auto& ds : inputs) _inputs.push_back(Input{std::move(ds), Map(), TimeKey()});
  }

  bool next(Map& record) override {
    if (!_started) {
      _started = true;
      for (std::size_t i = 0; i < _inputs.size();) {
        if (_pull(_inputs[i])) {
          ++i;
        } else {
          _inputs.erase(_inputs.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    } else if (_chosen) {
      auto pos = *_chosen;
      _chosen.reset();
      if (!_pull(_inputs[pos])) _inputs.erase(_inputs.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    if (_inputs.empty()) return false;
    std::size_t best = 0;
    for (std::size_t i = 1; i < _inputs.size(); ++i) {
      if (compare(_inputs[i].t, _inputs[best].t) < 0) best = i;
    }
    // Swapping hands the consumer's old record to the input, whose next pull reuses its storage.
    std::swap(record, _inputs[best].pending);
    _chosen = best;
    return true;
  }

 private:
  struct Input {
    RecordStream ds;
    Map pending;
    TimeKey t;
  };

  static bool _pull(Input& in) {
    if (!in.ds.next(in.pending)) return false;
    const Value* t = in.pending.find("t");
    in.t = t ? time_key(*t) : TimeKey();
    return true;
  }

  std::vector<Input> _inputs;
  bool _started = false;
  std::optional<std::size_t> _chosen;  // the input whose record was handed on last
};

// Lines are collected and written in blocks of about this size: one write per block rather than
// per record, and a block is small enough that a dropped stream loses nothing (it is flushed).
constexpr std::size_t save_block_size = 256 * 1024;

void append_line(records_detail::JsonBuffer& out, const Map& record) {
  std::size_t mark = out.size();
  try {
    records_detail::write_json(out, record);
  } catch (...) {
    out.truncate(mark);  // nothing of a record that has no JSON form
    throw;
  }
  out.append("\n");
}

class SaveToJsons final : public RecordSource {
 public:
  SaveToJsons(std::string fn, RecordStream ds) : _fn(std::move(fn)), _ds(std::move(ds)) {}

  ~SaveToJsons() override {
    if (!_file.is_open() || _broken) return;
    try {
      _file.write(_buffer.data(), _buffer.size());
    } catch (...) {
      // Nobody is left to tell: the stream was dropped or has already failed.
    }
  }

  bool next(Map& record) override {
    if (!_file.is_open()) {
      if (_done) return false;
      _open();
    }
    if (!_ds.next(record)) {
      _finish();
      return false;
    }
    append_line(_buffer, record);
    if (_buffer.size() >= save_block_size) _flush();
    return true;
  }

 private:
  std::string _temp() const { return _fn + "_"; }

  void _open() {
    _file = File::create_new(_temp(), /*text_mode=*/true);
    _buffer.room(save_block_size + save_block_size / 4);
  }

  void _flush() {
    try {
      _file.write(_buffer.data(), _buffer.size());
    } catch (...) {
      _broken = true;  // what stdio took of the block is unknown: never write it twice
      throw;
    }
    _buffer.clear();
  }

  void _finish() {
    _done = true;
    _flush();
    _file.close();
    // Not replace_by_rename: the complete file stays under the temporary name when the rename
    // fails (records.h).
    rename_replacing(_temp(), _fn);
  }

  std::string _fn;
  RecordStream _ds;
  File _file;
  records_detail::JsonBuffer _buffer;
  bool _done = false;
  bool _broken = false;
};

}  // namespace

RecordStream filter_since_till(RecordStream ds, std::optional<double> since, std::optional<double> till) {
  return RecordStream(std::make_unique<FilterSinceTill>(std::move(ds), since, till));
}

RecordStream progress(RecordStream ds, double since, double till, std::function<void(double)> progress_callback,
                      double granularity) {
  return RecordStream(
      std::make_unique<Progress>(std::move(ds), since, till, std::move(progress_callback), granularity));
}

RecordStream merge_iterables_by_t(std::vector<RecordStream> inputs) {
  return RecordStream(std::make_unique<MergeByT>(std::move(inputs)));
}

RecordStream save_to_jsons(const std::string& fn, RecordStream ds) {
  return RecordStream(std::make_unique<SaveToJsons>(fn, std::move(ds)));
}

void append_to_jsons(const std::string& fn, const Map& d) {
  records_detail::JsonBuffer line;
  append_line(line, d);
  File file(fn, "a");
  file.write(line.data(), line.size());
  file.close();
}

}  // namespace krolib
