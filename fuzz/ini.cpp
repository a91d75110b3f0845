// The INI reader and writer: any bytes read (as Windows-1250) or fail with the library's error;
// what was read writes out and reads back the same; and a key and value that set() takes read back
// exactly after a write, every other entry unchanged. Input: the file, then optionally a NUL, the
// key, a NUL and the value (UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "krolib/configparser.h"

namespace {

using krolib::KroConfigParser;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// Every section with its own items in order, DEFAULT first.
std::vector<std::pair<std::string, std::vector<KroConfigParser::Item>>> contents(const KroConfigParser& p) {
  std::vector<std::pair<std::string, std::vector<KroConfigParser::Item>>> out;
  out.emplace_back(std::string(KroConfigParser::default_section), p.items(KroConfigParser::default_section));
  for (const auto& name : p.sections()) out.emplace_back(name, p.items(name));
  return out;
}

KroConfigParser written_and_read(const KroConfigParser& p, bool spaced) {
  std::ostringstream out;
  p.write(out, spaced);
  return KroConfigParser::from_bytes(out.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  std::optional<KroConfigParser> parsed;
  try {
    parsed = KroConfigParser::from_bytes(file);
  } catch (const krolib::ValueError&) {
    return 0;  // ParsingError and its kin, DuplicateSectionError, DecodeError
  }
  KroConfigParser& p = *parsed;
  const auto before = contents(p);
  // A file that starts with a byte-order mark is read as UTF-8 and may hold what Windows-1250
  // lacks, which write() refuses whole; one read in Windows-1250 always writes out.
  const bool read_as_utf8 = file.starts_with("\xEF\xBB\xBF");
  for (const bool spaced : {false, true}) {
    try {
      require(contents(written_and_read(p, spaced)) == before, "what was read writes out and reads back the same");
    } catch (const krolib::EncodeError&) {
      require(read_as_utf8, "a file read in Windows-1250 writes out in it");
    }
  }
  require(contents(KroConfigParser::from_bytes(p.text(), "utf-8")) == before, "text() reads back the same");

  if (nul == std::string_view::npos) return 0;
  const std::string_view rest = input.substr(nul + 1);
  const std::size_t nul2 = rest.find('\0');
  if (nul2 == std::string_view::npos) return 0;
  const std::string key(rest.substr(0, nul2));
  const std::string value(rest.substr(nul2 + 1));
  const std::string section = p.sections().empty() ? std::string(KroConfigParser::default_section) : p.sections().back();
  try {
    p.set(section, key, krolib::Value(value));
  } catch (const krolib::ValueError&) {
    return 0;  // refused: a key or value that would not read back
  }
  std::optional<KroConfigParser> read_back;
  try {
    read_back = written_and_read(p, false);
  } catch (const krolib::EncodeError&) {
    // A character Windows-1250 lacks: write() refuses it, having written nothing; the UTF-8 text
    // still holds it, unless it is not UTF-8 at all.
    try {
      read_back = KroConfigParser::from_bytes(p.text(), "utf-8");
    } catch (const krolib::Error&) {
      return 0;
    }
  } catch (const krolib::Error& e) {
    std::fprintf(stderr, "a set() entry breaks the file: %s\n  key [%s] value [%s]\n", e.what(), key.c_str(),
                 value.c_str());
    std::abort();
  }
  const KroConfigParser& back = *read_back;
  const auto got = back.get(section, key, std::nullopt);
  if (got != value) {
    std::fprintf(stderr, "a set() value does not read back\n  key [%s]\n  set [%s]\n  got [%s]\n", key.c_str(),
                 value.c_str(), got ? got->c_str() : "(missing)");
    std::abort();
  }
  require(contents(back) == contents(p), "after set() every entry reads back");
  return 0;
}
