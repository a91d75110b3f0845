// The application interface of the embedded HTTP server and the writing of its responses: the
// request data an application gets, the status, headers and body it returns, and
// `KroResponseHandler`, which calls the application, gzips the answer where the client accepts it
// and it pays, applies the connection rule and writes the head and body. An application that
// throws gets its trace on the request's error output and a 500 answer; a client that goes away
// mid-response is given up quietly.
// Fixed by the installation's interface, kept as they are: `_gzip_result`, `_error_stream`, the settings' fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krolib/http_connection.h"

namespace krolib {

class KroInput;

// Where the error output of request processing goes (the process's standard error stream, or
// the log through `LoggingErrorStream`).
class KroErrorStream {
 public:
  virtual ~KroErrorStream() = default;
  // Returns the number of characters accepted.
  virtual std::size_t write(std::string_view text) = 0;
  virtual void flush() {}
};

// Turns the error output of request processing into ERROR "wsgi: {text}" records. Holds no state.
class LoggingErrorStream final : public KroErrorStream {
 public:
  std::size_t write(std::string_view text) override;
};
extern LoggingErrorStream _error_stream;

// The process's standard error stream when it has one, otherwise `_error_stream`.
KroErrorStream& default_error_stream();

// Response headers: an ordered list of (name, value); names compare without regard to case.
class KroHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;
  KroHeaders() = default;
  KroHeaders(std::initializer_list<Entry> entries) : _entries(entries) {}

  // The value of the first header of that name.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  std::size_t count(std::string_view name) const;
  // Appends, keeping any header of the same name (Vary, Set-Cookie).
  void add(std::string name, std::string value);
  // Replaces every header of that name by one at the end of the list.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const noexcept { return _entries; }
  std::size_t size() const noexcept { return _entries.size(); }

 private:
  std::vector<Entry> _entries;
};

// A response body: a fixed list of blocks, blocks produced one by one, or a file read to its
// end, with an optional close operation called once when the handler is done with it.
class KroBody {
 public:
  // Produces the next block, or nullopt when the body has ended.
  using Generator = std::function<std::optional<std::string>()>;

  KroBody() = default;  // no blocks at all
  // One block (a fixed list of one, so its length is known).
  KroBody(std::string block);  // NOLINT(google-explicit-constructor): a text is a body
  KroBody(const char* block) : KroBody(std::string(block)) {}

  static KroBody from_blocks(std::vector<std::string> blocks);
  static KroBody from_generator(Generator next);
  // Opens the file at once (OsError when it cannot) and reads it in blocks as it is sent.
  static KroBody from_file(const std::filesystem::path& path);

  KroBody& on_close(std::function<void()> close);

  // True for a fixed list of blocks (not for a generator or a file).
  bool is_fixed() const noexcept { return !_next; }
  const std::vector<std::string>& fixed_blocks() const noexcept { return _blocks; }
  std::optional<std::string> next();
  // Calls the close operation, once.
  void close();

 private:
  std::vector<std::string> _blocks;
  std::size_t _pos = 0;
  Generator _next;
  std::function<void()> _close;
};

struct KroResponse {
  std::string status = "200 OK";  // three-digit code, a blank, the reason
  KroHeaders headers;
  KroBody body;
};

// The request data, named after the CGI meta-variables of RFC 3875: REQUEST_METHOD, PATH_INFO
// (percent-decoded), QUERY_STRING, SERVER_PROTOCOL, CONTENT_TYPE, CONTENT_LENGTH, HTTP_* for every
// other header (repeated ones joined by commas), REMOTE_ADDR, SERVER_NAME, SERVER_PORT. Texts are
// the bytes of the request taken as ISO-8859-1, held as UTF-8.
struct KroRequest {
  std::map<std::string, std::string, std::less<>> environ;
  // The request body, bounded by its Content-Length; the server never reads it itself.
  KroInput* input = nullptr;
  KroErrorStream* errors = nullptr;

  std::string get(std::string_view key, std::string_view fallback = {}) const;
};

// The one callback of a server. Called from several connection threads at once.
using KroApplication = std::function<KroResponse(const KroRequest&)>;

class KroResponseHandler {
 public:
  KroResponseHandler(KroExchange& exchange, KroRequest request);
  KroResponseHandler(const KroResponseHandler&) = delete;
  KroResponseHandler& operator=(const KroResponseHandler&) = delete;
  virtual ~KroResponseHandler();

  // Calls the application and writes its answer. A broken connection ends it quietly; a failing
  // application becomes a 500 answer (or, after the head went out, nothing more for this request).
  void run(const KroApplication& application);
  void finish_response();
  void cleanup_headers();
  void _gzip_result();

  // Settings; a variant type changes them in its constructor.
  std::string http_version = "1.1";
  std::vector<std::string> gzip_types = {"text/", "application/javascript", "application/json",
                                         "image/svg+xml"};
  std::uint64_t gzip_min_size = 1024;
  std::uint64_t gzip_max_size = 16777216;
  int gzip_level = 6;

  KroExchange& exchange;
  KroRequest request;
  std::optional<KroResponse> response;
  std::uint64_t bytes_sent = 0;
  bool headers_sent = false;

 protected:
  void write(std::string_view data);
  void send_headers(std::string_view first_block);
  void handle_error(std::exception_ptr error);
  void close_body() noexcept;
};

// One gzip member (RFC 1952) of `data` at `level`; throws ValueError when zlib refuses.
std::string gzip_compress(std::string_view data, int level);

// "Sun, 06 Nov 1994 08:49:37 GMT" for the current time.
std::string http_date_now();

// The standard reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view reason_phrase(int code);

}  // namespace krolib
