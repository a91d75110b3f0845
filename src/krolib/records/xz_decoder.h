// Our decoder of xz-compressed record files, the same in every build: the .xz container (several
// streams in a row, stream padding, the checks none, CRC32, CRC64 and SHA-256 verified; LZMA2 the
// only filter) and the older LZMA-alone container (.lzma), told apart by their first bytes. The
// LZMA coding itself is the LZMA SDK's LzmaDec; chunks, containers and checks are ours.
// Damaged, truncated or foreign data, and a filter or a dictionary we do not take, throw ValueError
// naming the source; a failed read of the input passes its OsError through. Private to krolib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "records/byte_source.h"

namespace krolib::records_detail {

// The largest dictionary a header may ask for. xz -9 asks for 64 MiB; the limit keeps a hostile
// header from reserving gigabytes. The dictionary is the decoder's only large memory: the input is
// read in small pieces and the output handed on in the caller's pieces.
constexpr std::uint32_t xz_max_dictionary = 256u * 1024 * 1024;

class XzDecoder {
 public:
  // `in` stays the caller's and must outlive the decoder. An empty input decodes to nothing.
  explicit XzDecoder(ByteSource& in);
  ~XzDecoder();
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  // Fills up to `n` decoded bytes, returns how many: 0 only at the end of the data.
  std::size_t read(char* out, std::size_t n);

 private:
  struct State;
  std::unique_ptr<State> _s;
};

}  // namespace krolib::records_detail
