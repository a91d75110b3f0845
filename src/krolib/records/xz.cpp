// xz-compressed record files: our decoder (.xz, several streams in a row, and .lzma) running on a
// thread of its own, so that decompressing and parsing overlap. The thread hands decoded blocks to
// the reader through a small ring of buffers; memory stays at that ring and the dictionary.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "krolib/thread.h"
#include "records/byte_source.h"
#include "records/xz_decoder.h"

namespace krolib::records_detail {

namespace {

// Decoded bytes per block, and how many blocks may wait for the reader: enough to keep both
// threads busy, small enough to keep memory flat.
constexpr std::size_t xz_block_size = 512 * 1024;
constexpr std::size_t xz_blocks = 4;

class XzByteSource final : public ByteSource {
 public:
  explicit XzByteSource(const std::string& path)
      : _input(path), _thread(next_thread_name("xz-decoder"), [this] { _decode(); }) {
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

  const std::string& name() const override { return _input.name(); }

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
    XzDecoder decoder(_input);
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
      block.resize(decoder.read(block.data(), block.size()));
      const bool at_end = block.empty();
      {
        std::lock_guard lock(_mutex);
        if (!at_end) _full.push_back(std::move(block));
      }
      _changed.notify_all();
      if (at_end) return;
    }
  }

  FileByteSource _input;  // opened in the caller's thread, then read by the decoder thread only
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
