// The xz decoder's cases, shared by its Linux test (against liblzma) and its Wine test (against
// what xz -dc wrote): the files tests/data/records/make_xz_cases.sh made, decoding them with our
// decoder in pieces of chosen sizes, and damaged or cut copies of a good file. Needs the library's
// private headers (src/krolib on the include path). Helpers throw std::runtime_error on bad files.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krolib/error.h"
#include "records/xz_decoder.h"
#include "support/core.h"

namespace kro_xz_cases {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::string file;
  bool ok = true;
  std::string error_words;  // a part of the error's text, when not ok
};

// cases.txt of the generated folder.
inline std::vector<Case> read_cases(const fs::path& dir) {
  std::vector<Case> cases;
  std::istringstream in(kro_test_core::read_file(dir / "cases.txt"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Case c;
    std::string outcome;
    words >> c.name >> c.file >> outcome;
    c.ok = outcome == "ok";
    std::getline(words >> std::ws, c.error_words);
    if (c.name.empty() || (outcome != "ok" && outcome != "error")) throw std::runtime_error("bad case line: " + line);
    cases.push_back(c);
  }
  return cases;
}

// Bytes from memory, at most `max_read` per read, so that every header and chunk can be split
// between two reads.
class MemorySource final : public krolib::records_detail::ByteSource {
 public:
  MemorySource(std::string bytes, std::size_t max_read) : _bytes(std::move(bytes)), _max_read(max_read) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, _max_read, _bytes.size() - _pos});
    std::memcpy(buf, _bytes.data() + _pos, k);
    _pos += k;
    return k;
  }
  const std::string& name() const override { return _name; }

 private:
  std::string _bytes;
  std::size_t _max_read;
  std::size_t _pos = 0;
  std::string _name = "<case>";
};

struct Outcome {
  std::string bytes;                 // decoded before the end or the error
  std::optional<std::string> error;  // the ValueError's text
};

// Our decoder over `compressed`, read `in_piece` and handed out `out_piece` bytes at a time.
inline Outcome decode_ours(const std::string& compressed, std::size_t in_piece, std::size_t out_piece) {
  MemorySource source(compressed, in_piece);
  krolib::records_detail::XzDecoder decoder(source);
  Outcome outcome;
  std::string piece(out_piece, '\0');
  try {
    while (const std::size_t k = decoder.read(piece.data(), piece.size())) outcome.bytes.append(piece, 0, k);
  } catch (const krolib::ValueError& e) {
    outcome.error = e.what();
  }
  return outcome;
}

struct Damage {
  std::string name;
  std::string bytes;
  bool must_fail = true;  // false: the container has no check that would catch it
};

inline std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline std::vector<Damage> flipped_and_cut(const std::string& good,
                                           const std::vector<std::pair<std::string, std::size_t>>& flips,
                                           const std::vector<std::size_t>& cuts) {
  std::vector<Damage> out;
  for (const auto& [where, at] : flips) {
    std::string bytes = good;
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
    out.push_back({"flipped " + where, bytes});
  }
  for (const std::size_t n : cuts) out.push_back({"cut after " + std::to_string(n) + " bytes", good.substr(0, n)});
  return out;
}

// A one-stream, one-block .xz file with a check, flipped in each of its parts, and cut short.
inline std::vector<Damage> damaged_xz(const std::string& good) {
  const std::size_t n = good.size();
  const std::size_t index_size = (std::size_t{le32(good, n - 8)} + 1) * 4;
  const std::size_t index = n - 12 - index_size;
  const std::size_t block_header = (static_cast<unsigned char>(good.at(12)) + 1u) * 4;
  const std::size_t data = 12 + block_header;
  return flipped_and_cut(good,
                         {{"magic", 1},
                          {"stream flags", 7},
                          {"stream header checksum", 9},
                          {"block header size", 12},
                          {"block flags", 13},
                          {"block header checksum", data - 1},
                          {"compressed data", (data + index) / 2},
                          {"check", index - 1},
                          {"index record count", index + 1},
                          {"index checksum", index + index_size - 1},
                          {"stream footer checksum", n - 12},
                          {"backward size", n - 8},
                          {"stream footer flags", n - 3},
                          {"stream footer magic", n - 1}},
                         {1, 6, 11, 12, 13, data, (data + index) / 2, index, index + 1, n - 12, n - 1});
}

// An LZMA-alone file with an end marker: its header refused when flipped, the data without check.
inline std::vector<Damage> damaged_lzma(const std::string& good) {
  const std::size_t n = good.size();
  auto out = flipped_and_cut(good, {{"properties", 0}, {"dictionary size", 3}, {"uncompressed size", 12}},
                             {1, 5, 12, 13, 14, n / 2, n - 1});
  std::string data_flip = good;
  data_flip.at(n / 2) = static_cast<char>(data_flip.at(n / 2) ^ 0x01);
  out.push_back({"flipped data", data_flip, false});
  return out;
}

}  // namespace kro_xz_cases
