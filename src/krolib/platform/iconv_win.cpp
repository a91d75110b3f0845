#include "platform/iconv.h"

#include "krolib/codec.h"

namespace krolib::platform {

std::string iconv_decode(std::string_view, std::string_view encoding) {
  throw UnknownEncodingError(std::string(encoding));
}

std::string iconv_encode(std::string_view, std::string_view encoding) {
  throw UnknownEncodingError(std::string(encoding));
}

}  // namespace krolib::platform
