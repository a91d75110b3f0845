// Where the record readers get their bytes: a file, a caller's stream or an xz decoder behind one
// chunked interface, and the line reader of JSON lines on top of it. A failed read throws OsError,
// data that does not decode ValueError; both name the source. Private to krolib.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <istream>
#include <memory>
#include <string>

#include "krolib/files.h"

namespace krolib::records_detail {

// Bytes in order, read in chunks. `read` fills up to `n` bytes and returns how many, 0 only at
// the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // The name used in error messages: the file name, or "<stream>".
  virtual const std::string& name() const = 0;
};

// A file opened in binary mode at construction.
class FileByteSource final : public ByteSource {
 public:
  explicit FileByteSource(const std::string& path) : _file(path, "rb") {}
  std::size_t read(char* buf, std::size_t n) override { return _file.read(buf, n); }
  const std::string& name() const override { return _file.path(); }

 private:
  File _file;
};

// A stream the caller owns; it is neither opened nor closed here.
class IstreamByteSource final : public ByteSource {
 public:
  explicit IstreamByteSource(std::istream& in) : _in(in) {}
  std::size_t read(char* buf, std::size_t n) override;
  const std::string& name() const override { return _name; }

 private:
  std::istream& _in;
  std::string _name = "<stream>";
};

// The decompressed bytes of an xz (or .lzma) file, decoded on a thread of its own while the
// consumer parses (records/xz_decoder.h). The file is opened here, in the caller's thread.
std::unique_ptr<ByteSource> open_xz_source(const std::string& path);

// The first read block of the line reader; its buffer grows (doubling) only for a line longer than
// it holds, up to max_record_line.
constexpr std::size_t line_read_block = 256 * 1024;
// The longest record text a JSON-lines line may hold, from its first "{" on: a longer line that
// could hold a record ("{" and then "}") is an error naming its line. Far above any honest record;
// memory stays bounded whatever the file holds.
constexpr std::size_t max_record_line = 64 * 1024 * 1024;

// Lines of a byte source, ended by LF, CR LF or a lone CR; the last line needs no line end. A
// line is handed out as a writable range of the buffer, valid until the next call, with at least
// one writable byte after it (a parser puts its terminating NUL there).
// JSON-lines rules are kept here so that no line is held whole: what stands before a line's first
// "{" may be dropped (after its UTF-8 is checked), and a line whose text from its first "{" passes
// `max_line` is skipped unread if no "}" follows, else ValueError naming the line; invalid UTF-8
// in the dropped bytes is a ValueError too.
class LineReader {
 public:
  explicit LineReader(ByteSource& src, std::size_t max_line = max_record_line)
      : _src(src), _max_line(max_line), _capacity(std::min(line_read_block, max_line)), _buf(new char[_capacity + 1]) {}

  // With `may_read` false, only a line already in the buffer is handed out (false otherwise).
  // Inline: it runs once per record.
  bool next_line(char*& line, std::size_t& length, bool may_read = true) {
    for (;;) {
      if (_stale || _nl < _begin) _nl = _find('\n');
      if (_stale || _cr < _begin) _cr = _find('\r');
      _stale = false;
      std::size_t stop = _nl < _cr ? _nl : _cr;
      if (stop < _end) {
        std::size_t next = stop + 1;
        if (stop == _cr) {
          // CR LF split across two reads: wait for the next byte before deciding.
          if (next == _end && !_eof) {
            if (!may_read) return false;
            _refill();
            continue;
          }
          if (next < _end && _buf[next] == '\n') ++next;
        }
        line = _buf.get() + _begin;
        length = stop - _begin;
        _begin = next;
        ++_line_number;
        return true;
      }
      if (_eof) {
        if (_begin == _end) return false;
        line = _buf.get() + _begin;
        length = _end - _begin;
        _begin = _end;
        ++_line_number;
        return true;
      }
      if (!may_read) return false;
      _refill();
    }
  }

  std::size_t line_number() const { return _line_number; }

  // A place in the buffered data to come back to: reset() hands the lines after it out again,
  // as long as no read came between (next_line with `may_read` false).
  struct Mark {
    std::size_t begin, nl, cr, line_number;
    bool stale;
  };
  Mark mark() const { return {_begin, _nl, _cr, _line_number, _stale}; }
  void reset(const Mark& m) {
    _begin = m.begin;
    _nl = m.nl;
    _cr = m.cr;
    _line_number = m.line_number;
    _stale = m.stale;
  }

 private:
  // Position of the first `c` in the unread data, or _end when there is none (valid until the
  // next refill, since the data before _end does not change).
  std::size_t _find(char c) const {
    const void* hit = std::memchr(_buf.get() + _begin, c, _end - _begin);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - _buf.get()) : _end;
  }

  void _refill();
  bool _make_room();
  void _skip_long_line();
  std::size_t _keep_incomplete_utf8(std::size_t end);
  [[noreturn]] void _fail(const std::string& what) const;

  ByteSource& _src;
  std::size_t _max_line;
  std::size_t _capacity;
  std::unique_ptr<char[]> _buf;  // _capacity + 1 bytes
  std::size_t _begin = 0;
  std::size_t _end = 0;
  // Positions of the next LF and CR at or after _begin (_end when none has been read yet); they
  // stay valid until a refill moves the data.
  std::size_t _nl = 0;
  std::size_t _cr = 0;
  bool _stale = true;
  bool _eof = false;
  std::size_t _line_number = 0;
};

}  // namespace krolib::records_detail
