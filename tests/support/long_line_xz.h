// An xz file of JSON lines whose middle line is `mib` MiB long: a record {"t": 1}, then `mib` xz
// streams of 1 MiB of 'a' each, one after another (the decoder reads them as one line), then the
// record again. Small on disk (under 400 bytes per MiB): the record readers must skip the line in
// bounded memory. Shared by the readers' limits test and the records benchmark; needs liblzma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <lzma.h>

namespace kro_long_line_xz {

inline std::string xz_stream(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 2 + 4096);
  std::size_t size = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
                              text.size(), out.data(), &size, out.size()) != LZMA_OK)
    throw std::runtime_error("liblzma could not compress the long line's piece");
  return {reinterpret_cast<const char*>(out.data()), size};
}

inline std::string long_line_xz(std::size_t mib) {
  const std::string record = xz_stream("{\"t\": 1}\n");
  const std::string piece = xz_stream(std::string(1024 * 1024, 'a'));
  std::string bytes = record;
  for (std::size_t i = 0; i < mib; ++i) bytes += piece;
  return bytes + record;
}

}  // namespace kro_long_line_xz
