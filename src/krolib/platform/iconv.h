// Conversions between UTF-8 and the encodings the platform's iconv knows: the codec's way to the
// names it has no table of its own for. Windows has no iconv, so there every name is unknown.
// Throws UnknownEncodingError for a name iconv does not know, and DecodeError or EncodeError naming
// the offset where the conversion stopped (a byte or character the other side lacks, or a sequence
// cut off at the end).
#pragma once

#include <string>
#include <string_view>

namespace krolib::platform {

// `bytes` in `encoding` => UTF-8 text.
std::string iconv_decode(std::string_view bytes, std::string_view encoding);

// UTF-8 `text` => bytes in `encoding`.
std::string iconv_encode(std::string_view text, std::string_view encoding);

}  // namespace krolib::platform
