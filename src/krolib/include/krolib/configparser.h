// KroConfigParser reads and writes the installation's INI files: Windows-1250 text by default,
// section names and keys kept exactly as written (case-sensitive), values taken literally (no
// interpolation, no escapes, no inline comments), a DEFAULT section seen from every other one,
// lookups that may fall back to a value of the caller's choosing, and entries written "key=value".
// A file that cannot be opened gives an empty parser, silently; a file that breaks the dialect fails
// the construction (ParsingError and its kin, IniDecodeError, which is a DecodeError; each that
// lies at one line is a LineError too). Wrong use raises NoSectionError,
// NoOptionError, ConversionError, DuplicateSectionError or ValueError. Nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/value.h"

namespace krolib {

class NoSectionError : public LookupError {
 public:
  explicit NoSectionError(std::string section);
  const std::string& section() const noexcept { return _section; }

 private:
  std::string _section;
};

class NoOptionError : public LookupError {
 public:
  NoOptionError(std::string option, std::string section);
  const std::string& option() const noexcept { return _option; }
  const std::string& section() const noexcept { return _section; }

 private:
  std::string _option;
  std::string _section;
};

// A value that is not a whole number (getint) or not a floating-point number (getfloat).
class ConversionError : public ValueError {
 public:
  ConversionError(std::string value, std::string_view wanted, std::string option, std::string section);
  const std::string& value() const noexcept { return _value; }
  const std::string& option() const noexcept { return _option; }
  const std::string& section() const noexcept { return _section; }

 private:
  std::string _value;
  std::string _option;
  std::string _section;
};

// The errors of the reading that lie at one line of the file are LineErrors too: its `line()`
// and the `reason()` without "{source}: line {line}: ". ParsingError, which may name many lines,
// is not (its MissingSectionHeaderError is).

// A section header twice in one file (`line` > 0), or add_section of a present name or of DEFAULT.
class DuplicateSectionError : public LineError, public ValueError {
 public:
  DuplicateSectionError(std::string section, std::string source = {}, std::size_t line = 0);
  const std::string& section() const noexcept { return _section; }

 private:
  std::string _section;
};

// A key twice in one section of one file.
class DuplicateOptionError : public LineError, public ValueError {
 public:
  DuplicateOptionError(std::string section, std::string option, std::string source, std::size_t line);
  const std::string& section() const noexcept { return _section; }
  const std::string& option() const noexcept { return _option; }

 private:
  std::string _section;
  std::string _option;
};

// Bytes of the file that its encoding cannot decode; `position()` counts in the bytes read (after
// a byte-order mark), `line()` is the line that holds them.
class IniDecodeError : public LineError, public DecodeError {
 public:
  IniDecodeError(const DecodeError& cause, std::string source, std::size_t line);
};

// Lines that are neither blank, comment, section header, entry nor continuation: all of them in
// one file, reported together once the whole file has been read.
class ParsingError : public ValueError {
 public:
  struct BadLine {
    std::size_t line;  // counted from 1
    std::string text;  // as read, without its line end
  };
  ParsingError(const std::string& source, const std::vector<BadLine>& lines);
  const std::string& source() const noexcept { return _source; }
  const std::vector<BadLine>& lines() const noexcept { return _lines; }

 protected:
  ParsingError(const std::string& msg, const std::string& source, const std::vector<BadLine>& lines);

 private:
  std::string _source;
  std::vector<BadLine> _lines;
};

// An entry (or any other non-blank, non-comment line) before the first section header.
class MissingSectionHeaderError : public LineError, public ParsingError {
 public:
  MissingSectionHeaderError(const std::string& source, std::size_t line, const std::string& text);
  using LineError::source;
  const std::string& text() const noexcept { return lines().front().text; }
};

class KroConfigParser {
 public:
  using Item = std::pair<std::string, std::string>;
  static constexpr std::string_view default_section = "DEFAULT";
  static constexpr std::string_view default_encoding = "cp1250";

  // Reads `fn` whole when it is given and not empty. A file that cannot be opened or read (missing,
  // a directory, access denied) leaves the parser empty without an error.
  explicit KroConfigParser(std::optional<std::string> fn = std::nullopt,
                           std::string encoding = std::string(default_encoding));
  // Copies are deep. A moved-from parser may only be assigned to or destroyed.
  KroConfigParser(const KroConfigParser& other);
  KroConfigParser(KroConfigParser&& other) noexcept;
  KroConfigParser& operator=(const KroConfigParser& other);
  KroConfigParser& operator=(KroConfigParser&& other) noexcept;
  ~KroConfigParser();

  // A parser read from bytes in memory; `source` names them in errors.
  static KroConfigParser from_bytes(std::string_view bytes,
                                    std::string encoding = std::string(default_encoding),
                                    std::string_view source = "<bytes>");

  const std::string& encoding() const noexcept { return _encoding; }

  // The names of the sections in their order, DEFAULT not among them.
  std::vector<std::string> sections() const;
  // True when the section was read or added; always true for DEFAULT.
  bool has_section(std::string_view section) const;
  // True when the section exists and holds the key, or DEFAULT holds it.
  bool has_option(std::string_view section, std::string_view option) const;

  // Where the section's header, or the key as the lookups find it (DEFAULT included), was read:
  // its line in the file, counted from 1; 0 when it is not there, or was added or set.
  std::size_t line_of(std::string_view section) const;
  std::size_t line_of(std::string_view section, std::string_view option) const;

  // The lookups look in the section, then in DEFAULT. Without a fallback, a missing section or key
  // and a value that does not convert raise; with one (which may itself be std::nullopt), exactly
  // these three give the fallback.
  std::string get(std::string_view section, std::string_view option) const;
  std::optional<std::string> get(std::string_view section, std::string_view option,
                                 std::optional<std::string> fallback) const;
  // Whole numbers: decimal digits with an optional sign ("30", "+30", "-5"; not "30.0", "0x10", "").
  std::int64_t getint(std::string_view section, std::string_view option) const;
  std::optional<std::int64_t> getint(std::string_view section, std::string_view option,
                                     std::optional<std::int64_t> fallback) const;
  // "1.5", "-2", ".5", "1e3", "inf", "nan"; not "1,5", "0x1p3", "".
  double getfloat(std::string_view section, std::string_view option) const;
  std::optional<double> getfloat(std::string_view section, std::string_view option,
                                 std::optional<double> fallback) const;

  // The keys of DEFAULT first (with the section's own value where it holds the same key), then the
  // section's other keys in their order.
  std::vector<Item> items(std::string_view section) const;

  // Appends an empty section. Raises DuplicateSectionError for a present name or DEFAULT, and
  // ValueError for a name that would not read back (empty, or holding a line break).
  void add_section(std::string section);

  // Stores `value` as text: true => "1", false => "0", absent => "", 2 => "2", 2.0 => "2.0",
  // 1e16 => "1e+16", text unchanged. A new key goes to the end of the section, a present key keeps
  // its place. "DEFAULT" or "" stores into DEFAULT; another missing section raises NoSectionError.
  // Lists and maps, and keys or values that would not read back as written (a key holding "=",
  // ":" or a line break, a key with surrounding blanks or one starting like a comment, a value
  // holding a carriage return, a line with blanks around it, a line that would read as a comment
  // or a line feed at its end), raise ValueError.
  void set(std::string_view section, std::string option, const Value& value = Value());

  // The whole parser, encoded in the parser's encoding, with "\n" line ends (a text-mode stream
  // on Windows turns them into CR LF). Raises EncodeError, having written nothing, when a text
  // holds a character that the encoding lacks.
  void write(std::ostream& fp, bool space_around_delimiters = false) const;
  // The same text as UTF-8, not encoded.
  std::string text(bool space_around_delimiters = false) const;
  // Writes to "{path}_" in text mode and renames it over `path`, so a reader never sees a half
  // written file; raises OsError when it cannot, and leaves `path` as it was.
  void write_file(const std::string& path, bool space_around_delimiters = false) const;

 private:
  struct Entry;
  struct Section;
  struct Sections;

  void _read_bytes(std::string_view bytes, std::string_view source);
  void _read(std::string_view text, std::string_view source);
  const Section* _section(std::string_view section) const;
  Section* _section_for_set(std::string_view section);
  const std::string* _find(std::string_view section, std::string_view option) const;
  const std::string& _value(std::string_view section, std::string_view option) const;

  std::string _encoding;
  // DEFAULT and the other sections with their keys, in a type of the source's own, so that this
  // header holds no name index.
  std::unique_ptr<Sections> _sections;
};

}  // namespace krolib
