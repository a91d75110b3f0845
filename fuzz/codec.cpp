// The codecs: bytes that decode encode back to themselves, text that encodes decodes back to
// itself, in both built-in encodings; the letter-case and cut-end helpers keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "krolib/codec.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

void round_trip(std::string_view bytes, std::string_view encoding) {
  std::string text;
  try {
    text = krolib::decode(bytes, encoding);
  } catch (const krolib::DecodeError& e) {
    require(e.position() < bytes.size(), "a decode error's position lies in the input");
    return;
  }
  require(krolib::encode(text, encoding) == bytes, "decoded bytes encode back to themselves");
  require(krolib::decode(text, "utf-8") == text, "decoded text is UTF-8");
  require(krolib::to_lower(text).size() == text.size(), "to_lower keeps the length");
}

void encode_round_trip(std::string_view text, std::string_view encoding) {
  std::string bytes;
  try {
    bytes = krolib::encode(text, encoding);
  } catch (const krolib::EncodeError& e) {
    require(e.position() < text.size(), "an encode error's position lies in the input");
    return;
  }
  require(krolib::decode(bytes, encoding) == text, "encoded text decodes back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip(bytes, "cp1250");
  round_trip(bytes, "utf-8");
  encode_round_trip(bytes, "cp1250");
  encode_round_trip(bytes, "utf-8");
  require(krolib::to_lower(bytes).size() == bytes.size(), "to_lower keeps the length of any bytes");
  if (krolib::is_ascii(bytes))
    require(krolib::to_lower(bytes) == krolib::to_lower_native(bytes), "to_lower and to_lower_native agree on ASCII");
  const std::string_view cut = krolib::utf8_without_cut_end(bytes);
  require(cut.size() <= bytes.size() && bytes.size() - cut.size() <= 3 && bytes.substr(0, cut.size()) == cut,
          "utf8_without_cut_end only drops a cut sequence at the end");
  return 0;
}
