#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>

#include "http/server_software.h"
#include "krolib/error.h"
#include "krolib/http_response.h"
#include "krolib/logging.h"
#include "platform/path.h"
#include "text.h"

namespace krolib {

LoggingErrorStream _error_stream;

namespace {

// The process's own standard error stream, for applications that run with a console.
class StandardErrorStream final : public KroErrorStream {
 public:
  std::size_t write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return text.size();
  }
  void flush() override { std::fflush(stderr); }
};
StandardErrorStream standard_error_stream;

constexpr std::string_view internal_error_body = "A server error occurred.  Please contact the administrator.";
constexpr std::size_t file_block_size = 65536;
// A head and a first block up to this size go out in one send: one system call, one segment.
constexpr std::size_t coalesce_limit = 65536;

// A Content-Length: " 5000 " => 5000; "5e3", "", "+5", "-1" and past 64 bits => nullopt.
std::optional<std::uint64_t> parse_length(std::string_view s) { return text::parse_uint(text::strip(s)); }

// The head is ISO-8859-1: UTF-8 text is written back as its Latin-1 bytes; "é" => "\xe9".
void append_header_text(std::string& out, std::string_view text) {
  const std::size_t line_break = text.find_first_of("\r\n");
  if (!text::append_utf8_as_latin1(out, text.substr(0, line_break)))
    throw ValueError(fmt::format("response header not representable in ISO-8859-1: {}", text));
  if (line_break != std::string_view::npos) throw ValueError("line break in a response header");
}

bool valid_status(std::string_view status) {
  return status.size() >= 4 && std::isdigit(static_cast<unsigned char>(status[0])) &&
         std::isdigit(static_cast<unsigned char>(status[1])) && std::isdigit(static_cast<unsigned char>(status[2])) &&
         status[3] == ' ';
}

}  // namespace

std::size_t LoggingErrorStream::write(std::string_view text) {
  const std::string_view trimmed = text::rstrip(text);
  if (!trimmed.empty()) log::error(fmt::format("wsgi: {}", trimmed));
  return text.size();
}

KroErrorStream& default_error_stream() {
  // Whether the process has a standard error stream does not change while it runs.
  static const bool stderr_exists = krolib::has_stderr();
  if (stderr_exists) return standard_error_stream;
  return _error_stream;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> KroHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : _entries)
    if (text::iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t KroHeaders::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return text::iequals(e.first, name); }));
}

void KroHeaders::add(std::string name, std::string value) { _entries.emplace_back(std::move(name), std::move(value)); }

void KroHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void KroHeaders::remove(std::string_view name) {
  std::erase_if(_entries, [&](const Entry& e) { return text::iequals(e.first, name); });
}

KroBody::KroBody(std::string block) { _blocks.push_back(std::move(block)); }

KroBody KroBody::from_blocks(std::vector<std::string> blocks) {
  KroBody body;
  body._blocks = std::move(blocks);
  return body;
}

KroBody KroBody::from_generator(Generator next) {
  KroBody body;
  body._next = std::move(next);
  return body;
}

KroBody KroBody::from_file(const std::filesystem::path& path) {
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) throw OsError(fmt::format("cannot open '{}'", platform::path_to_utf8(path)), errno);
  KroBody body = from_generator([file]() -> std::optional<std::string> {
    std::string block(file_block_size, '\0');
    file->read(block.data(), static_cast<std::streamsize>(block.size()));
    block.resize(static_cast<std::size_t>(file->gcount()));
    if (block.empty()) {
      if (file->bad()) throw OsError("reading a response file failed");
      return std::nullopt;
    }
    return block;
  });
  body.on_close([file] { file->close(); });
  return body;
}

KroBody& KroBody::on_close(std::function<void()> close) {
  _close = std::move(close);
  return *this;
}

std::optional<std::string> KroBody::next() {
  if (_next) return _next();
  if (_pos < _blocks.size()) return _blocks[_pos++];
  return std::nullopt;
}

void KroBody::close() {
  if (auto close = std::exchange(_close, nullptr)) close();
}

std::string KroRequest::get(std::string_view key, std::string_view fallback) const {
  const auto it = environ.find(key);
  return it != environ.end() ? it->second : std::string(fallback);
}

// ---------------------------------------------------------------------------------------------

namespace {

// One deflate state per thread and level, reset between bodies: setting one up allocates and
// clears about 256 KiB, which for a 5000-byte page costs more than the compression itself.
class GzipEncoder {
 public:
  explicit GzipEncoder(int level) : _level(level) {
    // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&_zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw ValueError(fmt::format("cannot set up gzip at level {}", level));
  }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;
  ~GzipEncoder() { deflateEnd(&_zs); }
  int level() const noexcept { return _level; }

  std::string compress(std::string_view data) {
    if (data.size() > std::numeric_limits<uInt>::max()) throw ValueError("body too large for gzip");
    if (deflateReset(&_zs) != Z_OK) throw ValueError("gzip compression failed");
    const std::size_t bound = deflateBound(&_zs, static_cast<uLong>(data.size()));
    if (_out.size() < bound) _out.resize(bound);
    _zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    _zs.avail_in = static_cast<uInt>(data.size());
    _zs.next_out = reinterpret_cast<Bytef*>(_out.data());
    _zs.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&_zs, Z_FINISH);
    if (rc != Z_STREAM_END) throw ValueError("gzip compression failed");
    std::string result(_out.data(), bound - _zs.avail_out);
    // A 16 MiB body leaves a buffer that a thread should not keep.
    if (_out.size() > kept_buffer) std::string().swap(_out);
    return result;
  }

 private:
  static constexpr std::size_t kept_buffer = 1 << 20;
  int _level;
  z_stream _zs{};
  std::string _out;
};

}  // namespace

std::string gzip_compress(std::string_view data, int level) {
  thread_local std::unique_ptr<GzipEncoder> encoder;
  if (!encoder || encoder->level() != level) {
    encoder.reset();
    encoder = std::make_unique<GzipEncoder>(level);
  }
  return encoder->compress(data);
}

std::string http_date_now() {
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // One text per second and thread is enough; formatting it for every response is not.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    const std::tm tm = fmt::gmtime(now);
    cached = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[static_cast<std::size_t>(tm.tm_wday)],
                         tm.tm_mday, months[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return cached;
}

std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// ---------------------------------------------------------------------------------------------

KroResponseHandler::KroResponseHandler(KroExchange& an_exchange, KroRequest req)
    : exchange(an_exchange), request(std::move(req)) {}

KroResponseHandler::~KroResponseHandler() { close_body(); }

void KroResponseHandler::run(const KroApplication& application) {
  try {
    response = application(request);
    finish_response();
  } catch (const ConnectionBroken&) {
    // The client has gone: nothing to answer, nothing to log. Requests it pipelined that wait in
    // the reader's buffer cannot be answered either: running the application for each of them
    // (hundreds, from a client that never read) would only cost the others.
    close_body();
    exchange.close_after_response();
  } catch (const SocketTimeout&) {
    // The client stopped sending its body or taking the answer: the connection ends, and the
    // request handler logs why.
    close_body();
    exchange.close_after_response();
    throw;
  } catch (...) {
    handle_error(std::current_exception());
  }
}

void KroResponseHandler::finish_response() {
  _gzip_result();
  KroBody& body = response->body;
  if (request.get("REQUEST_METHOD") == "HEAD") {
    // A body after the head of a HEAD answer would be read by the client as the start of the
    // next answer, whatever the application (or the router's error page) put there. A single
    // fixed block still tells its length.
    if (!response->headers.contains("Content-Length") && body.is_fixed() && body.fixed_blocks().size() == 1)
      response->headers.set("Content-Length", std::to_string(body.fixed_blocks().front().size()));
    // A streamed body has no length to tell: the head then goes out as a GET's would, with none.
    close_body();
    response->body = KroBody();
    send_headers({});
  }
  while (std::optional<std::string> block = body.next()) write(*block);
  if (!headers_sent) {
    if (!response->headers.contains("Content-Length")) response->headers.add("Content-Length", "0");
    send_headers({});
  }
  close_body();
  const std::string_view status = response->status;
  exchange.log_access(
      fmt::format("\"{}\" {} {}", exchange.request_line(), status.substr(0, status.find(' ')), bytes_sent));
  response.reset();
}

void KroResponseHandler::write(std::string_view data) {
  if (!headers_sent) {
    bytes_sent = data.size();
    send_headers(data);
    return;
  }
  bytes_sent += data.size();
  if (!data.empty()) exchange.connection().send_all(data);
}

void KroResponseHandler::cleanup_headers() {
  KroHeaders& headers = response->headers;
  const KroBody& body = response->body;
  if (!headers.contains("Content-Length") && body.is_fixed() && body.fixed_blocks().size() == 1)
    headers.set("Content-Length", std::to_string(body.fixed_blocks().front().size()));
  if (!headers.contains("Content-Length")) {
    // Without a length only the end of the connection shows where the body ends.
    headers.set("Connection", "close");
    exchange.close_after_response();
  }
}

void KroResponseHandler::send_headers(std::string_view first_block) {
  cleanup_headers();
  if (!valid_status(response->status)) throw ValueError(fmt::format("bad response status '{}'", response->status));
  const KroHeaders& headers = response->headers;
  std::string head;
  head.reserve(256 + (first_block.size() <= coalesce_limit ? first_block.size() : 0));
  head += "HTTP/";
  head += http_version;
  head += ' ';
  append_header_text(head, response->status);
  head += "\r\n";
  if (!headers.contains("Date")) {
    head += "Date: ";
    head += http_date_now();
    head += "\r\n";
  }
  if (!headers.contains("Server")) {
    head += "Server: ";
    head += http::server_software;
    head += "\r\n";
  }
  for (const auto& [name, value] : headers.entries()) {
    append_header_text(head, name);
    head += ": ";
    append_header_text(head, value);
    head += "\r\n";
  }
  head += "\r\n";
  headers_sent = true;
  exchange.answer_begins();
  KroConnection& out = exchange.connection();
  if (first_block.size() <= coalesce_limit) {
    head += first_block;
    out.send_all(head);
  } else {
    out.send_all(head);
    out.send_all(first_block);
  }
}

void KroResponseHandler::_gzip_result() {
  KroResponse& r = *response;
  if (r.status.compare(0, 3, "200") != 0) return;
  if (request.get("REQUEST_METHOD") == "HEAD") return;
  if (r.headers.contains("Content-Encoding")) return;
  if (request.get("HTTP_ACCEPT_ENCODING").find("gzip") == std::string::npos) return;
  const std::string content_type = r.headers.get("Content-Type").value_or("");
  const std::string_view media_type = text::strip(std::string_view(content_type).substr(0, content_type.find(';')));
  if (std::none_of(gzip_types.begin(), gzip_types.end(),
                   [&](const std::string& prefix) { return media_type.substr(0, prefix.size()) == prefix; }))
    return;
  const std::optional<std::uint64_t> length = parse_length(r.headers.get("Content-Length").value_or(""));
  if (!length || *length < gzip_min_size || *length > gzip_max_size) return;

  std::string data;
  data.reserve(static_cast<std::size_t>(*length));
  while (std::optional<std::string> block = r.body.next()) data += *block;
  r.body.close();
  std::string compressed = gzip_compress(data, gzip_level);
  if (compressed.size() < data.size()) {
    r.headers.set("Content-Encoding", "gzip");
    r.headers.set("Content-Length", std::to_string(compressed.size()));
    data = std::move(compressed);
  }
  r.headers.add("Vary", "Accept-Encoding");
  r.body = KroBody(std::move(data));
}

void KroResponseHandler::close_body() noexcept {
  if (!response) return;
  try {
    response->body.close();
  } catch (...) {
    log::with_trace(Level::error, "closing a response body failed", std::current_exception());
  }
}

void KroResponseHandler::handle_error(std::exception_ptr error) {
  close_body();
  KroErrorStream& errors = request.errors != nullptr ? *request.errors : static_cast<KroErrorStream&>(_error_stream);
  // One write per line, so that the log shows the trace as a run of records.
  errors.write(fmt::format("error in the application answering \"{}\":\n", exchange.request_line()));
  const std::string trace = describe_exception(error);
  // Every piece ends its line, the last one too: on a real standard error stream the next log
  // record must not run on from it.
  std::size_t start = 0;
  while (start < trace.size()) {
    const std::size_t end = std::min(trace.find('\n', start), trace.size());
    errors.write(trace.substr(start, end - start) + '\n');
    start = end + 1;
  }
  errors.flush();

  if (headers_sent) {
    // The answer is cut off; the client would otherwise wait for the rest of it.
    exchange.close_after_response();
    response.reset();
    return;
  }
  KroResponse failure;
  failure.status = "500 Internal Server Error";
  failure.headers.add("Content-Type", "text/plain");
  failure.body = KroBody(std::string(internal_error_body));
  response = std::move(failure);
  bytes_sent = 0;
  finish_response();
}

}  // namespace krolib
