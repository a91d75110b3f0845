#include "platform/iconv.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "krolib/codec.h"

namespace krolib::platform {

namespace {

class IconvHandle {
 public:
  IconvHandle(const std::string& to, const std::string& from, std::string_view name)
      : _cd(iconv_open(to.c_str(), from.c_str())) {
    if (_cd == invalid()) throw UnknownEncodingError(std::string(name));
  }
  ~IconvHandle() { iconv_close(_cd); }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  iconv_t get() const noexcept { return _cd; }

 private:
  static iconv_t invalid() noexcept { return reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1)); }
  iconv_t _cd;
};

// EILSEQ (a byte or character the other side lacks) and EINVAL (a sequence cut off at the end)
// both name the offset where the conversion stopped.
std::string convert(std::string_view in, std::string_view name, bool decoding) {
  const std::string encoding(name);
  IconvHandle cd(decoding ? "UTF-8" : encoding, decoding ? encoding : "UTF-8", name);
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  std::size_t used = 0;
  bool flushing = false;
  for (;;) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    // A null source flushes a stateful encoding's shift sequence once the input is used up.
    const std::size_t rc =
        iconv(cd.get(), flushing ? nullptr : &src, flushing ? nullptr : &src_left, &dst, &dst_left);
    used = static_cast<std::size_t>(dst - out.data());
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    const std::size_t position = in.size() - src_left;
    if (decoding) {
      const unsigned byte = position < in.size() ? static_cast<unsigned char>(in[position]) : 0u;
      throw DecodeError(fmt::format("cannot decode byte 0x{:02x} at position {} as {}", byte, position, name),
                        encoding, position);
    }
    throw EncodeError(fmt::format("cannot encode the character at position {} as {}", position, name),
                      encoding, position);
  }
  out.resize(used);
  return out;
}

}  // namespace

std::string iconv_decode(std::string_view bytes, std::string_view encoding) {
  return convert(bytes, encoding, true);
}

std::string iconv_encode(std::string_view text, std::string_view encoding) {
  return convert(text, encoding, false);
}

}  // namespace krolib::platform
