// The installation's INI dialect, read line by line without regular expressions: the supervisor
// builds a parser for every status file on every repaint (10 times a second per program), so the
// reading path allocates only the strings it keeps and lookups with a fallback never throw.
#include "krolib/configparser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "krolib/files.h"
#include "name_index.h"
#include "text.h"

namespace krolib {

NoSectionError::NoSectionError(std::string section)
    : LookupError(fmt::format("no section: '{}'", section)), _section(std::move(section)) {}

NoOptionError::NoOptionError(std::string option, std::string section)
    : LookupError(fmt::format("no option '{}' in section: '{}'", option, section)),
      _option(std::move(option)),
      _section(std::move(section)) {}

ConversionError::ConversionError(std::string value, std::string_view wanted, std::string option,
                                 std::string section)
    : ValueError(fmt::format("not a {}: '{}' (option '{}' in section '{}')", wanted, value, option, section)),
      _value(std::move(value)),
      _option(std::move(option)),
      _section(std::move(section)) {}

namespace {

std::string parsing_message(const std::string& source, const std::vector<ParsingError::BadLine>& lines) {
  std::string msg = fmt::format("{}: lines that are not INI:", source);
  for (const auto& bad : lines) msg += fmt::format("\n\t[line {}]: '{}'", bad.line, bad.text);
  return msg;
}

}  // namespace

DuplicateSectionError::DuplicateSectionError(std::string section, std::string source, std::size_t line)
    : LineError(std::move(source), line, fmt::format("section '{}' already exists", section)),
      ValueError(located()),
      _section(std::move(section)) {}

DuplicateOptionError::DuplicateOptionError(std::string section, std::string option, std::string source,
                                           std::size_t line)
    : LineError(std::move(source), line, fmt::format("option '{}' in section '{}' already exists", option, section)),
      ValueError(located()),
      _section(std::move(section)),
      _option(std::move(option)) {}

IniDecodeError::IniDecodeError(const DecodeError& cause, std::string source, std::size_t line)
    : LineError(std::move(source), line, cause.what()),
      DecodeError(located(), cause.encoding(), cause.position()) {}

ParsingError::ParsingError(const std::string& source, const std::vector<BadLine>& lines)
    : ParsingError(parsing_message(source, lines), source, lines) {}

ParsingError::ParsingError(const std::string& msg, const std::string& source,
                           const std::vector<BadLine>& lines)
    : ValueError(msg), _source(source), _lines(lines) {}

MissingSectionHeaderError::MissingSectionHeaderError(const std::string& source, std::size_t line,
                                                     const std::string& text)
    : LineError(source, line, fmt::format("no section header before: '{}'", text)),
      ParsingError(located(), source, {BadLine{line, text}}) {}

// ---------------------------------------------------------------------------------------------

namespace {

// Named items in the order they were added, found by name.
template <class T>
class NamedList {
 public:
  T* find(std::string_view name) noexcept { return const_cast<T*>(std::as_const(*this).find(name)); }
  const T* find(std::string_view name) const noexcept {
    const std::size_t pos = _index.find(name, _items.size(), names_of());
    return pos == Index::npos ? nullptr : &_items[pos];
  }
  // The caller has made sure that no item of that name is present.
  T& append(T item) {
    // Status files hold a handful of keys: one allocation instead of four doublings.
    constexpr std::size_t initial_capacity = 8;
    if (_items.capacity() == 0) _items.reserve(initial_capacity);
    _items.push_back(std::move(item));
    try {
      _index.appended(_items.size(), names_of());
    } catch (...) {
      _items.pop_back();  // unindexed, it could not be found by name
      throw;
    }
    return _items.back();
  }
  auto begin() const noexcept { return _items.begin(); }
  auto end() const noexcept { return _items.end(); }
  std::size_t size() const noexcept { return _items.size(); }
  bool empty() const noexcept { return _items.empty(); }

 private:
  // A status file's handful of keys is scanned; past this many, hashed.
  using Index = NameIndex<16>;
  auto names_of() const noexcept {
    return [this](std::size_t pos) -> std::string_view { return _items[pos].name; };
  }
  std::vector<T> _items;
  Index _index;
};

}  // namespace

struct KroConfigParser::Entry {
  std::string name;
  std::string value;
  std::size_t line = 0;  // where it was read; 0 when it was set
};

struct KroConfigParser::Section {
  std::string name;
  NamedList<Entry> entries;
  std::size_t line = 0;
};

struct KroConfigParser::Sections {
  Section defaults{std::string(default_section), {}};
  NamedList<Section> others;
};

// ---------------------------------------------------------------------------------------------

namespace {

bool is_comment_prefix(char c) noexcept { return c == '#' || c == ';'; }

std::string_view strip(std::string_view s) noexcept { return text::strip(s, text::is_ini_blank); }
std::string_view rstrip(std::string_view s) noexcept { return text::rstrip(s, text::is_ini_blank); }

// A stripped line that reads as a section header: "[", a name of at least one character, and the
// last "]" ("[a]b]" => "a]b", "[General] x" => "General", "[]" is no header).
bool header_name(std::string_view line, std::string_view& name) noexcept {
  if (line.empty() || line.front() != '[') return false;
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos || close < 2) return false;
  name = line.substr(1, close - 1);
  return true;
}

// A value stored by set() may carry the blanks that reading strips: set(K, " 5") reads as "K= 5".
std::optional<std::int64_t> parse_int(std::string_view value) noexcept { return text::parse_int(strip(value)); }
std::optional<double> parse_float(std::string_view value) noexcept { return text::parse_float(strip(value)); }

// The text that set() stores; see the header for the table.
std::string value_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::absent:
      return std::string();
    case Value::Kind::boolean:
      return value.as_bool() ? "1" : "0";
    case Value::Kind::integer:
      return std::to_string(value.as_int());
    case Value::Kind::real:
      return repr_double(value.as_double());
    case Value::Kind::text:
      return value.as_text();
    case Value::Kind::list:
    case Value::Kind::map:
      break;
  }
  throw ValueError(fmt::format("cannot store a {} as an INI value", kind_name(value.kind())));
}

// A key that would read back as something else is refused instead of corrupting the file.
void check_option_name(std::string_view option) {
  auto refuse = [&](std::string_view why) { throw ValueError(fmt::format("INI key '{}' {}", option, why)); };
  if (option.empty()) refuse("is empty");
  if (option.find_first_of("=:") != std::string_view::npos) refuse("holds a delimiter (= or :)");
  if (option.find_first_of("\r\n") != std::string_view::npos) refuse("holds a line break");
  if (text::is_ini_blank(option.front()) || text::is_ini_blank(option.back())) refuse("has blanks around it");
  if (is_comment_prefix(option.front())) refuse("would read as a comment");
}

void check_entry_text(std::string_view option, std::string_view value) {
  auto refuse = [&](std::string_view why) {
    throw ValueError(fmt::format("value of INI key '{}' {}", option, why));
  };
  if (value.find('\r') != std::string_view::npos) refuse("holds a carriage return");
  // The reader strips every line of a value and drops the blank lines at its end; each line after
  // a line feed is written as a continuation line, and one that starts like a comment would be
  // skipped.
  std::size_t begin = 0;
  for (bool first = true;; first = false) {
    const std::size_t nl = value.find('\n', begin);
    const std::string_view line = value.substr(begin, nl == std::string_view::npos ? nl : nl - begin);
    if (!line.empty() && (text::is_ini_blank(line.front()) || text::is_ini_blank(line.back())))
      refuse("has a line with blanks around it");
    if (!first && !line.empty() && is_comment_prefix(line.front())) refuse("holds a line that would read as a comment");
    if (nl == std::string_view::npos) {
      if (!first && line.empty()) refuse("ends in a line feed");
      break;
    }
    begin = nl + 1;
  }
  if (option.front() == '[') {
    const std::string first_line = fmt::format("{}={}", option, value.substr(0, value.find('\n')));
    std::string_view ignored;
    if (header_name(rstrip(first_line), ignored))
      throw ValueError(fmt::format("INI key '{}' would read as a section header", option));
  }
}

// Reads the whole file; false when it cannot be opened or read (a directory opens on POSIX but
// fails to read).
bool read_whole_file(const std::string& fn, std::string& out) {
  // Not File's opening constructor: a missing file is the common case here, and an exception per
  // look would cost more than the read.
  const File file = File::try_open(fn, "rb");
  if (!file.is_open()) return false;
  std::FILE* f = file.get();
  // We read in large blocks ourselves; stdio's own buffer would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  char block[8192];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, f);
    out.append(block, n);
    if (n < sizeof block) break;
  }
  return std::ferror(f) == 0;
}

// 1-based number of the line that holds byte `position` (LF, CR LF and a lone CR end lines).
std::size_t line_of(std::string_view bytes, std::size_t position) noexcept {
  std::size_t line = 1;
  for (std::size_t i = 0; i < position && i < bytes.size(); ++i) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))) ++line;
  }
  return line;
}

std::string decode_source(std::string_view bytes, const std::string& encoding, std::string_view source) {
  try {
    return decode(bytes, encoding);
  } catch (const DecodeError& e) {
    throw IniDecodeError(e, std::string(source), line_of(bytes, e.position()));
  }
}

// The encoded text, or an EncodeError that also names the line of the INI text.
std::string encode_text(const std::string& text, const std::string& encoding) {
  try {
    return encode(text, encoding);
  } catch (const EncodeError& e) {
    throw EncodeError(fmt::format("INI text line {}: {}", line_of(text, e.position()), e.what()),
                      e.encoding(), e.position());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

KroConfigParser::KroConfigParser(std::optional<std::string> fn, std::string encoding)
    : _encoding(std::move(encoding)), _sections(std::make_unique<Sections>()) {
  if (!fn || fn->empty()) return;
  std::string bytes;
  if (!read_whole_file(*fn, bytes)) return;
  _read_bytes(bytes, *fn);
}

KroConfigParser::KroConfigParser(const KroConfigParser& other)
    : _encoding(other._encoding), _sections(std::make_unique<Sections>(*other._sections)) {}

KroConfigParser::KroConfigParser(KroConfigParser&& other) noexcept = default;

KroConfigParser& KroConfigParser::operator=(const KroConfigParser& other) {
  if (this != &other) *this = KroConfigParser(other);
  return *this;
}

KroConfigParser& KroConfigParser::operator=(KroConfigParser&& other) noexcept = default;

KroConfigParser::~KroConfigParser() = default;

KroConfigParser KroConfigParser::from_bytes(std::string_view bytes, std::string encoding,
                                            std::string_view source) {
  KroConfigParser parser(std::nullopt, std::move(encoding));
  parser._read_bytes(bytes, source);
  return parser;
}

void KroConfigParser::_read_bytes(std::string_view bytes, std::string_view source) {
  // A file that starts with the byte-order mark is UTF-8, whatever the dialect's encoding: an
  // editor saved it so, and its letters read as they were meant.
  const std::string encoding = drop_utf8_bom(bytes) ? "utf-8" : _encoding;
  // Status files are plain ASCII: no need for a decoded copy of them.
  if (is_builtin_encoding(encoding) && is_ascii(bytes)) {
    _read(bytes, source);
  } else {
    _read(decode_source(bytes, encoding, source), source);
  }
}

// Line by line (LF, CR LF or a lone CR ends a line):
//   "  # note" / "; note"    => skipped, also inside a continued value
//   "[Name]"                 => starts section "Name" (everything between the first "[" and the last "]")
//   "Key = 2 ; ok"           => Key: "2 ; ok" (first "=" or ":" splits; blanks around both go)
//   "    more" after Key     => Key: "2 ; ok\nmore" (indented deeper than the entry line)
//   blank lines inside a continued value are kept; trailing ones are dropped.
void KroConfigParser::_read(std::string_view text, std::string_view source_name) {
  // Built only for an error: a file path is too long for the short-string buffer.
  auto source = [source_name] { return std::string(source_name); };
  Section* section = nullptr;
  Entry* entry = nullptr;  // the entry that continuation lines extend
  std::size_t entry_indent = 0;
  std::size_t pending_blank_lines = 0;
  bool defaults_seen = false;
  std::vector<ParsingError::BadLine> bad_lines;

  std::size_t line_number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size())
      pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    ++line_number;

    std::size_t indent = 0;
    while (indent < line.size() && text::is_ini_blank(line[indent])) ++indent;
    if (indent == line.size()) {
      if (entry != nullptr) ++pending_blank_lines;
      continue;
    }
    if (is_comment_prefix(line[indent])) continue;
    const std::string_view content = rstrip(line.substr(indent));

    if (entry != nullptr && indent > entry_indent) {
      entry->value.append(pending_blank_lines + 1, '\n');
      entry->value.append(content);
      pending_blank_lines = 0;
      continue;
    }
    pending_blank_lines = 0;
    entry = nullptr;
    entry_indent = indent;

    std::string_view name;
    if (header_name(content, name)) {
      if (name == default_section) {
        if (defaults_seen) throw DuplicateSectionError(std::string(name), source(), line_number);
        defaults_seen = true;
        section = &_sections->defaults;
        section->line = line_number;
      } else {
        if (_sections->others.find(name) != nullptr)
          throw DuplicateSectionError(std::string(name), source(), line_number);
        section = &_sections->others.append(Section{std::string(name), {}, line_number});
      }
      continue;
    }
    if (section == nullptr) throw MissingSectionHeaderError(source(), line_number, std::string(line));
    std::size_t delimiter = 0;  // find_first_of would call memchr once per character
    while (delimiter < content.size() && content[delimiter] != '=' && content[delimiter] != ':') ++delimiter;
    if (delimiter == content.size()) delimiter = std::string_view::npos;
    if (delimiter == std::string_view::npos || delimiter == 0) {
      bad_lines.push_back({line_number, std::string(line)});
      continue;
    }
    const std::string_view key = rstrip(content.substr(0, delimiter));
    if (section->entries.find(key) != nullptr) {
      throw DuplicateOptionError(section->name, std::string(key), source(), line_number);
    }
    entry =
        &section->entries.append(
            Entry{std::string(key), std::string(strip(content.substr(delimiter + 1))), line_number});
  }
  if (!bad_lines.empty()) throw ParsingError(source(), bad_lines);
}

const KroConfigParser::Section* KroConfigParser::_section(std::string_view section) const {
  if (section == default_section) return &_sections->defaults;
  return _sections->others.find(section);
}

KroConfigParser::Section* KroConfigParser::_section_for_set(std::string_view section) {
  if (section.empty() || section == default_section) return &_sections->defaults;
  Section* found = _sections->others.find(section);
  if (found == nullptr) throw NoSectionError(std::string(section));
  return found;
}

const std::string* KroConfigParser::_find(std::string_view section, std::string_view option) const {
  const Section* sect = _section(section);
  if (sect == nullptr) return nullptr;
  if (const Entry* e = sect->entries.find(option)) return &e->value;
  if (sect != &_sections->defaults) {
    if (const Entry* e = _sections->defaults.entries.find(option)) return &e->value;
  }
  return nullptr;
}

const std::string& KroConfigParser::_value(std::string_view section, std::string_view option) const {
  if (const std::string* value = _find(section, option)) return *value;
  if (_section(section) == nullptr) throw NoSectionError(std::string(section));
  throw NoOptionError(std::string(option), std::string(section));
}

std::vector<std::string> KroConfigParser::sections() const {
  std::vector<std::string> names;
  names.reserve(_sections->others.size());
  for (const Section& s : _sections->others) names.push_back(s.name);
  return names;
}

bool KroConfigParser::has_section(std::string_view section) const { return _section(section) != nullptr; }

bool KroConfigParser::has_option(std::string_view section, std::string_view option) const {
  return _find(section, option) != nullptr;
}

std::size_t KroConfigParser::line_of(std::string_view section) const {
  const Section* sect = _section(section);
  return sect == nullptr ? 0 : sect->line;
}

std::size_t KroConfigParser::line_of(std::string_view section, std::string_view option) const {
  const Section* sect = _section(section);
  if (sect == nullptr) return 0;
  const Entry* e = sect->entries.find(option);
  if (e == nullptr && sect != &_sections->defaults) e = _sections->defaults.entries.find(option);
  return e == nullptr ? 0 : e->line;
}

std::string KroConfigParser::get(std::string_view section, std::string_view option) const {
  return _value(section, option);
}

std::optional<std::string> KroConfigParser::get(std::string_view section, std::string_view option,
                                                std::optional<std::string> fallback) const {
  if (const std::string* value = _find(section, option)) return *value;
  return fallback;
}

std::int64_t KroConfigParser::getint(std::string_view section, std::string_view option) const {
  const std::string& text = _value(section, option);
  if (const auto number = parse_int(text)) return *number;
  throw ConversionError(text, "whole number", std::string(option), std::string(section));
}

std::optional<std::int64_t> KroConfigParser::getint(std::string_view section, std::string_view option,
                                                    std::optional<std::int64_t> fallback) const {
  const std::string* text = _find(section, option);
  if (text == nullptr) return fallback;
  const auto number = parse_int(*text);
  return number ? number : fallback;
}

double KroConfigParser::getfloat(std::string_view section, std::string_view option) const {
  const std::string& text = _value(section, option);
  if (const auto number = parse_float(text)) return *number;
  throw ConversionError(text, "floating-point number", std::string(option), std::string(section));
}

std::optional<double> KroConfigParser::getfloat(std::string_view section, std::string_view option,
                                                std::optional<double> fallback) const {
  const std::string* text = _find(section, option);
  if (text == nullptr) return fallback;
  const auto number = parse_float(*text);
  return number ? number : fallback;
}

std::vector<KroConfigParser::Item> KroConfigParser::items(std::string_view section) const {
  const Section* sect = _section(section);
  if (sect == nullptr) throw NoSectionError(std::string(section));
  std::vector<Item> result;
  result.reserve(_sections->defaults.entries.size() + sect->entries.size());
  for (const Entry& d : _sections->defaults.entries) {
    const Entry* own = sect == &_sections->defaults ? nullptr : sect->entries.find(d.name);
    result.emplace_back(d.name, own != nullptr ? own->value : d.value);
  }
  if (sect != &_sections->defaults) {
    for (const Entry& e : sect->entries) {
      if (_sections->defaults.entries.find(e.name) == nullptr) result.emplace_back(e.name, e.value);
    }
  }
  return result;
}

void KroConfigParser::add_section(std::string section) {
  if (section == default_section) throw DuplicateSectionError(std::move(section));
  // "[]" would not read back as a header, and a line break would split the header line.
  if (section.empty()) throw ValueError("an INI section name cannot be empty");
  if (section.find_first_of("\r\n") != std::string::npos) {
    throw ValueError(fmt::format("INI section name '{}' holds a line break", section));
  }
  if (_sections->others.find(section) != nullptr) throw DuplicateSectionError(std::move(section));
  _sections->others.append(Section{std::move(section), {}});
}

void KroConfigParser::set(std::string_view section, std::string option, const Value& value) {
  Section* sect = _section_for_set(section);
  std::string text = value_text(value);
  check_option_name(option);
  check_entry_text(option, text);
  if (Entry* e = sect->entries.find(option)) {
    e->value = std::move(text);
    e->line = 0;
  } else {
    sect->entries.append(Entry{std::move(option), std::move(text)});
  }
}

std::string KroConfigParser::text(bool space_around_delimiters) const {
  const std::string_view delimiter = space_around_delimiters ? " = " : "=";
  std::string out;
  auto write_section = [&](const Section& s) {
    out += '[';
    out += s.name;
    out += "]\n";
    for (const Entry& e : s.entries) {
      out += e.name;
      out += delimiter;
      // A tab after each line feed makes the following lines continuation lines.
      std::string_view rest = e.value;
      for (std::size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
        out.append(rest.substr(0, nl));
        out += "\n\t";
        rest.remove_prefix(nl + 1);
      }
      out += rest;
      out += '\n';
    }
    out += '\n';
  };
  if (!_sections->defaults.entries.empty()) write_section(_sections->defaults);
  for (const Section& s : _sections->others) write_section(s);
  return out;
}

void KroConfigParser::write(std::ostream& fp, bool space_around_delimiters) const {
  const std::string bytes = encode_text(text(space_around_delimiters), _encoding);
  fp.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!fp) throw OsError("cannot write the INI text to its stream");
}

void KroConfigParser::write_file(const std::string& path, bool space_around_delimiters) const {
  // Text mode on purpose: on Windows the installation's INI files have CR LF line ends.
  write_file_atomically(path, encode_text(text(space_around_delimiters), _encoding), path + "_",
                        /*text_mode=*/true);
}

}  // namespace krolib
