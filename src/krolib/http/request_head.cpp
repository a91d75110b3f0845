#include "http/request_head.h"

#include "text.h"

namespace krolib::http {

namespace {

constexpr int bad_request = 400;
constexpr int header_fields_too_large = 431;
// The longest value that folded lines may join to.
constexpr std::size_t max_folded_value = 4096;

// tchar of RFC 9110: "!#$%&'*+-.^_`|~", digits and letters.
bool is_token_char(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) noexcept {
  for (char c : s)
    if (!is_token_char(c)) return false;
  return !s.empty();
}

// Visible bytes: no control, no blank, no DEL; bytes from 0x80 on are taken as they are.
bool is_target_char(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7F;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view strip_blanks(std::string_view s) noexcept { return text::strip(s, is_blank); }

HeadRefusal refuse(std::string message) { return HeadRefusal{bad_request, std::move(message)}; }

// A field value's bytes: controls other than the tab are refused, a CR apart from its LF too.
std::optional<HeadRefusal> check_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') return refuse("bad line ending");
    if ((b < 0x20 && c != '\t') || b == 0x7F) return refuse("bad value");
  }
  return std::nullopt;
}

// Calls `piece` for each comma-separated piece of `list`, without the blanks around it, until it
// returns false: "a, ,b" => "a", "", "b".
template <class Piece>
bool each_piece(std::string_view list, Piece piece) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (!piece(strip_blanks(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// "5", "5, 5" => 5; "", "5,", "5, 6", "+5", "0x5" and past 64 bits => nullopt.
std::optional<std::uint64_t> parse_length_list(std::string_view value) {
  std::optional<std::uint64_t> length;
  const bool ok = each_piece(value, [&](std::string_view piece) {
    const std::optional<std::uint64_t> v = text::parse_uint(piece);
    if (!v || (length && *length != *v)) return false;
    length = v;
    return true;
  });
  return ok ? length : std::nullopt;
}

// The codings of a Transfer-Encoding value are read up to the first that is not a token;
// chunked counts only as the last of them: "gzip, chunked" => true, "chunked, gzip" => false.
bool ends_in_chunked(std::string_view value) {
  std::vector<std::string_view> codings;
  bool need_comma = false;
  std::size_t i = 0;
  while (i < value.size()) {
    if (is_blank(value[i])) {
      ++i;
    } else if (value[i] == ',') {
      need_comma = false;
      ++i;
    } else if (is_token_char(value[i]) && !need_comma) {
      const std::size_t start = i;
      while (i < value.size() && is_token_char(value[i])) ++i;
      codings.push_back(value.substr(start, i - start));
      need_comma = true;
    } else {
      break;
    }
  }
  for (std::size_t k = 0; k < codings.size(); ++k)
    if (text::iequals(codings[k], "chunked")) return k + 1 == codings.size();
  return false;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && text::is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !text::is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::optional<std::pair<int, int>> parse_version(std::string_view v) {
  if (v.substr(0, 5) != "HTTP/") return std::nullopt;
  v.remove_prefix(5);
  const auto dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() || dot > 9 || v.size() - dot - 1 > 9)
    return std::nullopt;
  int parts[2] = {0, 0};
  std::string_view pieces[2] = {v.substr(0, dot), v.substr(dot + 1)};
  for (int k = 0; k < 2; ++k) {
    for (char c : pieces[k]) {
      if (c < '0' || c > '9') return std::nullopt;
      parts[k] = parts[k] * 10 + (c - '0');
    }
  }
  return std::pair{parts[0], parts[1]};
}

std::optional<HeadRefusal> check_request_words(std::string_view method, std::string_view target,
                                               std::string_view version) {
  if (!is_token(method)) return refuse("bad method");
  for (char c : target)
    if (!is_target_char(c)) return refuse("bad target");
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return refuse("bad version");
  return std::nullopt;
}

std::optional<HeadRefusal> FieldParser::add(std::string line) {
  if (_pending && !line.empty() && is_blank(line.front())) {
    const std::string_view part = strip_blanks(line);
    std::string& value = _fields.back().second;
    // A value that folding extends is held to a size; an empty first line is not extended but
    // replaced by the next.
    if (!_folded && !value.empty()) {
      _folded = true;
      if (value.size() > max_folded_value) return HeadRefusal{header_fields_too_large, "header limit exceeded"};
    }
    if (auto refusal = check_value(part)) return refusal;
    if (!_folded) {
      value = part;
    } else if (!part.empty()) {
      value += ' ';
      value += part;
      if (value.size() > max_folded_value) return HeadRefusal{header_fields_too_large, "header limit exceeded"};
    }
    return std::nullopt;
  }
  if (auto refusal = complete_pending()) return refusal;
  if (!line.empty() && line.front() == '\r') return refuse("bad line ending");
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string::npos || !is_token(std::string_view(line).substr(0, colon)))
    return refuse("bad field");
  const std::string_view value = strip_blanks(std::string_view(line).substr(colon + 1));
  if (auto refusal = check_value(value)) return refusal;
  std::string name = line.substr(0, colon);
  // The line's own storage becomes the value.
  const std::size_t start = static_cast<std::size_t>(value.data() - line.data());
  const std::size_t size = value.size();
  line.erase(start + size);
  line.erase(0, start);
  _fields.emplace_back(std::move(name), std::move(line));
  _pending = true;
  _folded = false;
  return std::nullopt;
}

std::optional<HeadRefusal> FieldParser::complete_pending() {
  if (!_pending) return std::nullopt;
  _pending = false;
  const auto& [name, value] = _fields.back();
  if (text::iequals(name, "Connection") || text::iequals(name, "Proxy-Connection")) {
    if (!each_piece(value, [](std::string_view piece) { return piece.empty() || is_token(piece); }))
      return refuse("bad value");
  } else if (text::iequals(name, "Content-Length")) {
    // Content-Length beside chunked is how requests are smuggled past a proxy.
    if (_chunked) return refuse("bad Content-Length");
    const std::optional<std::uint64_t> length = parse_length_list(value);
    if (!length || (_content_length && *_content_length != *length)) return refuse("bad Content-Length");
    _content_length = length;
  } else if (text::iequals(name, "Transfer-Encoding")) {
    if (_chunked || _content_length) return refuse("bad Transfer-Encoding");
    _transfer_encoding = true;
    _chunked = ends_in_chunked(value);
  }
  return std::nullopt;
}

std::optional<HeadRefusal> FieldParser::finish() {
  if (auto refusal = complete_pending()) return refusal;
  // A Transfer-Encoding that does not end in chunked leaves the body's end unknown.
  if (_transfer_encoding && !_chunked) return refuse("unsupported transfer encoding");
  return std::nullopt;
}

std::string_view FieldParser::first(std::string_view name) const noexcept {
  for (const auto& [field_name, value] : _fields)
    if (text::iequals(field_name, name)) return value;
  return {};
}

}  // namespace krolib::http
