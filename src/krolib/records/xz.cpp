// xz-compressed record files: liblzma's auto decoder (.xz, several streams in a row, and .lzma)
// running on a thread of its own, so that decompressing and parsing overlap. The thread hands
// decoded blocks to the reader through a small ring of buffers; memory stays at that ring.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <lzma.h>

#include "krolib/error.h"
#include "krolib/thread.h"
#include "records/byte_source.h"

namespace krolib::records_detail {

namespace {

// Decoded bytes per block, and how many blocks may wait for the reader: enough to keep both
// threads busy, small enough to keep memory flat.
constexpr std::size_t xz_block_size = 512 * 1024;
constexpr std::size_t xz_blocks = 4;
// Compressed bytes per file read.
constexpr std::size_t xz_input_block = 64 * 1024;
// The decoder refuses files whose dictionary needs more memory than this. The largest preset
// (xz -9) needs 65 MiB; the limit keeps a hostile header from reserving gigabytes.
constexpr std::uint64_t xz_memory_limit = 256ull * 1024 * 1024;

std::string lzma_message(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "the data needs more memory than the decoder's limit";
    case LZMA_FORMAT_ERROR: return "not xz or lzma data";
    case LZMA_OPTIONS_ERROR: return "unsupported xz options";
    case LZMA_DATA_ERROR: return "damaged xz data";
    case LZMA_BUF_ERROR: return "truncated xz data";
    default: return fmt::format("xz decoder error {}", static_cast<int>(ret));
  }
}

class LzmaStream {
 public:
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&strm); }
  lzma_stream strm = LZMA_STREAM_INIT;
};

class XzByteSource final : public ByteSource {
 public:
  explicit XzByteSource(const std::string& path)
      : _file(path, "rb"), _thread(next_thread_name("xz-decoder"), [this] { _decode(); }) {
    _free.resize(xz_blocks);
    for (auto& block : _free) block.reserve(xz_block_size);
    _thread.start();
  }

  ~XzByteSource() override {
    {
      std::lock_guard lock(_mutex);
      _stop = true;
    }
    _changed.notify_all();
    _thread.join();
  }

  std::size_t read(char* buf, std::size_t n) override {
    std::size_t copied = 0;
    while (copied < n) {
      if (_pos == _current.size()) {
        if (!_take_block()) break;
        continue;
      }
      std::size_t k = std::min(n - copied, _current.size() - _pos);
      std::memcpy(buf + copied, _current.data() + _pos, k);
      _pos += k;
      copied += k;
      // Hand on what is there rather than wait for the next block.
      if (copied > 0 && _pos == _current.size()) break;
    }
    return copied;
  }

  const std::string& name() const override { return _file.path(); }

 private:
  // Gives the used block back and waits for the next one; false at the end of the data.
  bool _take_block() {
    std::unique_lock lock(_mutex);
    if (_current.capacity() > 0) {
      _current.clear();
      _free.push_back(std::move(_current));
      _current = std::vector<char>();
      _changed.notify_all();
    }
    _pos = 0;
    _changed.wait(lock, [this] { return !_full.empty() || _finished; });
    if (!_full.empty()) {
      _current = std::move(_full.front());
      _full.pop_front();
      return true;
    }
    if (_error) std::rethrow_exception(_error);
    return false;
  }

  void _decode() noexcept {
    try {
      _decode_all();
    } catch (...) {
      std::lock_guard lock(_mutex);
      _error = std::current_exception();
    }
    {
      std::lock_guard lock(_mutex);
      _finished = true;
    }
    _changed.notify_all();
  }

  void _decode_all() {
    LzmaStream z;
    lzma_ret ret = lzma_auto_decoder(&z.strm, xz_memory_limit, LZMA_CONCATENATED);
    if (ret != LZMA_OK) throw ValueError(fmt::format("{}: {}", _file.path(), lzma_message(ret)));
    std::vector<char> input(xz_input_block);
    lzma_action action = LZMA_RUN;
    bool any_input = false;
    for (;;) {
      std::vector<char> block;
      {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return !_free.empty() || _stop; });
        if (_stop) return;
        block = std::move(_free.back());
        _free.pop_back();
      }
      block.resize(xz_block_size);
      z.strm.next_out = reinterpret_cast<std::uint8_t*>(block.data());
      z.strm.avail_out = block.size();
      bool at_end = false;
      while (z.strm.avail_out > 0) {
        if (z.strm.avail_in == 0 && action == LZMA_RUN) {
          std::size_t got = _file.read(input.data(), input.size());
          if (got == 0) {
            action = LZMA_FINISH;
            // An empty file holds no records, as an empty plain file does.
            if (!any_input) {
              at_end = true;
              break;
            }
          }
          any_input = any_input || got > 0;
          z.strm.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
          z.strm.avail_in = got;
        }
        ret = lzma_code(&z.strm, action);
        if (ret == LZMA_STREAM_END) {
          at_end = true;
          break;
        }
        if (ret != LZMA_OK) throw ValueError(fmt::format("{}: {}", _file.path(), lzma_message(ret)));
      }
      block.resize(block.size() - z.strm.avail_out);
      {
        std::lock_guard lock(_mutex);
        if (!block.empty()) _full.push_back(std::move(block));
      }
      _changed.notify_all();
      if (at_end) return;
    }
  }

  File _file;  // read by the decoder thread only, once started
  std::mutex _mutex;
  std::condition_variable _changed;
  // Guarded by _mutex: blocks waiting for the reader, blocks free for the decoder, the flags.
  std::deque<std::vector<char>> _full;
  std::vector<std::vector<char>> _free;
  bool _stop = false;
  bool _finished = false;
  std::exception_ptr _error;
  // The reader's block, owned by the reader's thread.
  std::vector<char> _current;
  std::size_t _pos = 0;
  Thread _thread;  // last: joined before the state above goes
};

}  // namespace

std::unique_ptr<ByteSource> open_xz_source(const std::string& path) { return std::make_unique<XzByteSource>(path); }

}  // namespace krolib::records_detail
