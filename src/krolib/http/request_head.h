// The grammar of a request head, read in one pass as its lines arrive: the request line's words
// and the header fields, with what the fields say about the body (Content-Length, chunked) and
// the connection. Nothing throws: a head the server refuses gives a `HeadRefusal` with the status
// and the message its error answer and log line carry. The line limits are the reader's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krolib::http {

struct HeadRefusal {
  int status;
  std::string message;
};

// The words of a request line split at any run of blanks: "GET  /\tHTTP/1.1\r\n" => {"GET", "/", "HTTP/1.1"}.
std::vector<std::string_view> split_words(std::string_view line);

// "HTTP/1.1" => {1, 1}; nullopt when it is not "HTTP/" digits "." digits (at most 9 of each).
std::optional<std::pair<int, int>> parse_version(std::string_view version);

// The request line's three words held to the strict grammar: a token for the method, visible
// bytes for the target, "HTTP/1.0" or "HTTP/1.1". ("GE(T", ...) => "bad method".
std::optional<HeadRefusal> check_request_words(std::string_view method, std::string_view target,
                                               std::string_view version);

// The header fields of one head, fed line by line. A line that begins with a blank continues the
// field before it (obsolete folding): "X: a" + "  b" => ("X", "a b").
class FieldParser {
 public:
  using Field = std::pair<std::string, std::string>;

  // One line between the request line and the empty line, its line end (LF or CR LF) removed.
  std::optional<HeadRefusal> add(std::string line);
  // At the empty line that ends the head.
  std::optional<HeadRefusal> finish();

  // In the order they came; names as sent, values without the blanks around them.
  std::vector<Field>& fields() noexcept { return _fields; }
  std::optional<std::uint64_t> content_length() const noexcept { return _content_length; }
  // The last transfer coding is chunked.
  bool chunked() const noexcept { return _chunked; }
  // The value of the first field of that name (names compare without case); "" when absent.
  std::string_view first(std::string_view name) const noexcept;

 private:
  std::optional<HeadRefusal> complete_pending();

  std::vector<Field> _fields;
  // The last field stays open while folded lines may still continue it.
  bool _pending = false;
  bool _folded = false;
  bool _transfer_encoding = false;
  bool _chunked = false;
  std::optional<std::uint64_t> _content_length;
};

}  // namespace krolib::http
