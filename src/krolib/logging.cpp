#include "krolib/logging.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define KRO_HAVE_CXXABI 1
#endif

#include "krolib/error.h"
#include "krolib/files.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/system.h"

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
// its own.
spdlog::logger& root_logger() {
  static spdlog::logger logger = [] {
    spdlog::logger l("kro");
    l.set_level(spdlog::level::trace);
    return l;
  }();
  return logger;
}

// Appends in text mode, so that a line end becomes CR LF on Windows, unbuffered, so that a record
// has left the process when the logging call returns and a failed write leaves nothing behind in
// a buffer to come out glued to the next record. The file is in the system's ANSI code page
// (Windows-1250 on the plant's machines, UTF-8 on POSIX), read there by tools that know no other.
// It takes no lock of its own: connection threads write an access line per request, and a lock
// held across each write made them queue behind each other (futex waits and wake-ups in every
// request).
class TextFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit TextFileSink(const std::string& fn) : _file(File::try_open(fn, "a")) {
    if (!_file.is_open()) throw OsError("cannot open log file " + fn, errno);
    std::setvbuf(_file.get(), nullptr, _IONBF, 0);
  }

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
    platform::append_whole(_file.get(), line.data(), line.size());
  }
  void flush_() override {}

 private:
  File _file;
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

void logging_setup(std::string_view level, const std::optional<std::string>& fn, bool print_) {
  install_terminate_hook();
  // The level name is applied only to a console or file handler, so an unknown name fails only
  // when one of them is attached.
  const bool has_console = print_ && has_stderr();
  const bool has_file = fn && !fn->empty();
  const Level lvl = (has_console || has_file) ? level_from_name(level) : Level::debug;
  logging_setup(lvl, fn, print_);
}

void logging_setup(Level level, const std::optional<std::string>& fn, bool print_) {
  install_terminate_hook();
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
    auto file = std::make_shared<TextFileSink>(*fn);
    file->set_level(to_spdlog(level));
    file->set_formatter(formatter.clone());
    logger.sinks().push_back(file);
  }
}

void logging_reset() { root_logger().sinks().clear(); }

namespace log {

void write(Level level, std::string_view msg) {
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
