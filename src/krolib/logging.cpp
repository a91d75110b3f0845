#include "krolib/logging.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define KRO_HAVE_CXXABI 1
#endif

#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/files.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/rw_lock.h"
#include "platform/system.h"
#include "text.h"

namespace krolib {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::critical: return spdlog::level::critical;
  }
  return spdlog::level::critical;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warning;
    case spdlog::level::err: return Level::error;
    default: return Level::critical;
  }
}

std::string_view spdlog_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    default: return "CRITICAL";
  }
}

// The one process-wide logger. Its threshold lets every record through; each handler (sink) has
// its own. It is never destroyed: threads that the process does not join (HTTP connections still
// serving, the quit-file watcher) may be writing a record while the process exits, and a logger
// destroyed among the static objects was freed under such a writer (its sinks and formatters).
// Its handlers, and the log file's handle, go with the process.
spdlog::logger& root_logger() {
  static spdlog::logger* const logger = [] {
    auto* l = new spdlog::logger("kro");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

// Set once the process's exit has begun (by a handler that the first set-up registers): records
// made after it are dropped, so that no thread writes while the run-time takes the process apart
// (its streams, the static objects of the program). A record already being written ends safely.
std::atomic<bool> exiting{false};

void mark_exit() noexcept { exiting.store(true, std::memory_order_relaxed); }

// Appends in text mode, so that a line end becomes CR LF on Windows, unbuffered, so that a record
// has left the process when the logging call returns and a failed write leaves nothing behind in
// a buffer to come out glued to the next record. The file is in the system's ANSI code page
// (Windows-1250 on the plant's machines, UTF-8 on POSIX), read there by tools that know no other.
// Writers share a reader-writer lock (the platform's, see rw_lock.h) and never wait for each
// other: connection threads write an access line per request, and an exclusive lock held across
// each write made them queue behind each other (futex waits and wake-ups in every request). Only
// a rotation takes it exclusively, between two records: Windows cannot rename an open file, so the
// file is closed, the names are moved on and a new file is opened while the other threads'
// records wait.
//
// spdlog's rotating_file_sink does not fit: it writes in binary mode (no CR LF on Windows),
// buffers through one exclusive lock per record, and counts only the bytes it wrote itself.
class TextFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  TextFileSink(const std::string& fn, LogRotation rotation) : _fn(fn), _rotation(rotation) {
    _open();
    // At set-up: a file left at its bound by the last run is rotated before this run writes.
    if (_due(_size.load())) _rotate();
  }
  // Waits for a record being written: the sink goes when the log is reset, and a thread that
  // logged last must have left it first (every look at the sink after the write is under the lock).
  ~TextFileSink() override { std::unique_lock lock(_rotating); }

 protected:
  // A record is written whole or not at all: one that cannot be written completely (a full disk,
  // a file-size limit) is cut back off the file, so the next record starts on a line of its own.
  // The record is dropped; the caller never sees an error. A letter the code page lacks is no
  // such failure: it becomes "?" and the record is kept. The formatter keeps no state, so threads
  // format at once.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const std::string line = platform::to_ansi_code_page(std::string_view(buf.data(), buf.size()));
    bool reopen = false;
    bool due = false;
    {
      std::shared_lock lock(_rotating);
      if (_file.is_open()) {
        if (!platform::append_whole(_file.get(), line.data(), line.size())) return;
        due = _due(_size.fetch_add(line.size()) + line.size());
      } else {
        reopen = true;
      }
    }
    if (reopen)
      _reopen();  // a rotation could not open the new file: this record is dropped, the next may not be
    else if (due)
      _rotate();
  }
  void flush_() override {}

 private:
  bool _due(std::uint64_t size) const noexcept { return _rotation.max_size > 0 && size >= _rotation.max_size; }

  // Requires `_rotating` held exclusively, or no other thread yet.
  void _open() {
    _file = File::try_open(_fn, "a");
    if (!_file.is_open()) throw OsError("cannot open log file " + _fn, errno);
    std::setvbuf(_file.get(), nullptr, _IONBF, 0);
    _size.store(platform::file_size(_file.get()).value_or(0));
  }

  std::string _name(int generation) const { return generation == 0 ? _fn : _fn + "." + std::to_string(generation); }

  void _rotate() noexcept {
    std::unique_lock lock(_rotating);
    // Several threads may have seen the bound passed; the first one rotates.
    if (!_due(_size.load())) return;
    try {
      _file.close();
    } catch (const std::exception&) {
      // Unbuffered: nothing is left to reach the file.
    }
    bool moved = true;
    try {
      std::error_code ec;
      std::filesystem::remove(platform::path_from_utf8(_name(_rotation.keep)), ec);
      for (int g = _rotation.keep - 1; g >= 0; --g) {
        const auto from = platform::path_from_utf8(_name(g));
        if (std::filesystem::exists(from, ec)) rename_replacing(_name(g), _name(g + 1));
      }
    } catch (const std::exception&) {
      moved = false;
    }
    try {
      _open();
    } catch (const std::exception&) {
      return;
    }
    // A rotation that could not move the file goes on appending and tries again one bound later,
    // instead of at every record.
    if (!moved) _size.store(0);
  }

  void _reopen() noexcept {
    std::unique_lock lock(_rotating);
    if (_file.is_open()) return;
    try {
      _open();
    } catch (const std::exception&) {
    }
  }

  const std::string _fn;
  const LogRotation _rotation;
  platform::RwLock _rotating;
  // Replaced only under `_rotating` held exclusively.
  File _file;
  // The file's size as this process has written it.
  std::atomic<std::uint64_t> _size{0};
};

std::string demangle(const char* name) {
#ifdef KRO_HAVE_CXXABI
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && out != nullptr) {
    std::string s(out);
    std::free(out);
    return s;
  }
#endif
  return name;
}

}  // namespace

Level level_from_name(std::string_view name) {
  if (name == "DEBUG") return Level::debug;
  if (name == "INFO") return Level::info;
  if (name == "WARNING") return Level::warning;
  if (name == "ERROR") return Level::error;
  if (name == "CRITICAL") return Level::critical;
  throw ValueError("Unknown level: '" + std::string(name) + "'");
}

std::string_view level_name(Level level) { return spdlog_level_name(to_spdlog(level)); }

bool has_stderr() { return platform::has_stderr(); }

KroFormatter::KroFormatter(std::optional<std::string> datefmt) : _datefmt(std::move(datefmt)) {}

std::string KroFormatter::formatTime(spdlog::log_clock::time_point t) const {
  const auto since_epoch = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  char buf[128];
  if (!_datefmt) {
    // The local time is looked up once a second per thread: glibc's localtime_r takes a
    // process-wide lock, which every access line of every connection thread would wait for.
    struct SecondText {
      std::time_t secs = -1;
      std::size_t size = 0;
      char text[64];
    };
    thread_local SecondText second;
    if (second.secs != tt) {
      const std::tm tm = platform::local_time(tt);
      second.size = std::strftime(second.text, sizeof second.text, "%Y-%m-%d %H:%M:%S", &tm);
      second.secs = tt;
    }
    std::memcpy(buf, second.text, second.size);
    std::snprintf(buf + second.size, sizeof buf - second.size, ".%06lld", static_cast<long long>(micros));
    return buf;
  }
  const std::tm tm = platform::local_time(tt);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the caller's date format, by design
#endif
  const std::size_t n = std::strftime(buf, sizeof buf, _datefmt->c_str(), &tm);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  return std::string(buf, n);
}

void KroFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::string time = formatTime(msg.time);
  dest.append(time.data(), time.data() + time.size());
  dest.push_back(':');
  dest.push_back(' ');
  const auto name = spdlog_level_name(msg.level);
  dest.append(name.data(), name.data() + name.size());
  dest.push_back(':');
  dest.push_back(' ');
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  // Always "\n": a text-mode file turns it into CR LF where the platform wants that.
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> KroFormatter::clone() const {
  return std::make_unique<KroFormatter>(_datefmt);
}

void logging_setup(std::string_view level, const std::optional<std::string>& fn, bool print_,
                   LogRotation rotation) {
  install_terminate_hook();
  // The level name is applied only to a console or file handler, so an unknown name fails only
  // when one of them is attached.
  const bool has_console = print_ && has_stderr();
  const bool has_file = fn && !fn->empty();
  const Level lvl = (has_console || has_file) ? level_from_name(level) : Level::debug;
  logging_setup(lvl, fn, print_, rotation);
}

void logging_setup(Level level, const std::optional<std::string>& fn, bool print_, LogRotation rotation) {
  install_terminate_hook();
  static std::once_flag exit_mark;
  std::call_once(exit_mark, [] { std::atexit(mark_exit); });
  auto& logger = root_logger();
  logger.set_level(spdlog::level::trace);
  const KroFormatter formatter;

  std::shared_ptr<spdlog::sinks::sink> console;
  if (print_ && has_stderr()) {
    console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_level(to_spdlog(level));
  } else {
    // No lock: every record passes this sink, from every thread.
    console = std::make_shared<spdlog::sinks::null_sink_st>();
  }
  console->set_formatter(formatter.clone());
  logger.sinks().push_back(console);

  if (fn && !fn->empty()) {
    const std::filesystem::path path = platform::path_from_utf8(*fn);
    if (path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) throw OsError("cannot create log directory " + platform::path_to_utf8(path.parent_path()), ec.value());
    }
    auto file = std::make_shared<TextFileSink>(*fn, rotation);
    file->set_level(to_spdlog(level));
    file->set_formatter(formatter.clone());
    logger.sinks().push_back(file);
  }
}

void logging_reset() { root_logger().sinks().clear(); }

namespace {

// No lock: the handler keeps its own.
class HandlerSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit HandlerSink(LogHandler handler) : _handler(std::move(handler)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    _handler(from_spdlog(msg.level), msg.time,
             std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  LogHandler _handler;
};

}  // namespace

void add_log_handler(Level level, LogHandler handler) {
  auto sink = std::make_shared<HandlerSink>(std::move(handler));
  sink->set_level(to_spdlog(level));
  root_logger().sinks().push_back(std::move(sink));
}

namespace log {

void write(Level level, std::string_view msg) {
  if (exiting.load(std::memory_order_relaxed)) return;
  // The last guard for outside text that reached a message unescaped (an error's words, a
  // name): the log holds valid text, and on Windows its code page's letters, never raw bytes.
  if (!text::is_valid_utf8(msg)) {
    const std::string valid = printable_lines(msg);
    root_logger().log(to_spdlog(level), spdlog::string_view_t(valid.data(), valid.size()));
    return;
  }
  root_logger().log(to_spdlog(level), spdlog::string_view_t(msg.data(), msg.size()));
}

void exception(std::string_view msg) { with_trace(Level::error, msg, std::current_exception()); }

void with_trace(Level level, std::string_view msg, std::exception_ptr error) {
  std::string text(msg);
  if (error) {
    text += '\n';
    text += describe_exception(error);
  }
  write(level, text);
}

}  // namespace log

std::string describe_exception(std::exception_ptr error) {
  std::string out;
  const char* lead = "";
  while (error) {
    std::exception_ptr cause;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      out += lead;
      out += demangle(typeid(e).name());
      out += ": ";
      out += e.what();
      // A nested_exception made outside a handler holds no cause; rethrowing it would terminate.
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
        cause = nested->nested_ptr();
    } catch (...) {
      out += lead;
      out += "unknown exception";
    }
    lead = "\n  caused by: ";
    error = cause;
  }
  return out;
}

int run_main_guarded(const std::function<int()>& main_flow) {
  try {
    return main_flow();
  } catch (...) {
    log::with_trace(Level::critical, "unhandled exception", std::current_exception());
    return 1;
  }
}

void install_terminate_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate([] {
      if (auto e = std::current_exception())
        log::with_trace(Level::critical, "unhandled exception", e);
      else
        log::critical("unhandled exception");
      std::abort();
    });
  });
}

}  // namespace krolib
