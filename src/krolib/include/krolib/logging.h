// The installation's one process-wide logger and its line format
// ("2031-04-07 06:05:04.003002: INFO: exit"), the console, null and file handlers, and the two
// hooks that log an error escaping the main flow or a thread at CRITICAL with its trace.
// `logging_setup` throws OsError when the log file or its directory cannot be made, ValueError
// for an unknown level name. Logging itself never throws: a record a handler cannot write is dropped.
// The log file is in the system's ANSI code page (UTF-8 on POSIX); a letter it lacks becomes "?".
// It is rotated by renaming once it reaches its size bound, at set-up and between two records:
// "{fn}" becomes "{fn}.1", "{fn}.1" becomes "{fn}.2" and so on, the oldest past the kept count
// is deleted, and a new "{fn}" takes the next record. A rotation that fails is tried again one
// bound later; no record is lost to it. The logger lives as long as the process, so that a thread
// it does not join may log while it exits; records made once its exit has begun are dropped.
#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace krolib {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// A log file of 10 MiB is about 120,000 records, a day of a status page left open; five of them
// keep some weeks of an ordinary plant's history.
inline constexpr std::uint64_t log_rotate_size = 10 * 1024 * 1024;
inline constexpr int log_keep_files = 5;

// When the log file is rotated and how many earlier files are kept; tests make them small. A
// max_size of 0 never rotates.
struct LogRotation {
  std::uint64_t max_size = log_rotate_size;
  int keep = log_keep_files;
};

// "DEBUG" => Level::debug; an unknown name throws ValueError.
Level level_from_name(std::string_view name);
std::string_view level_name(Level level);

// Attaches a console handler (or a null handler when `print_` is false or the process has no
// standard error stream) and, when `fn` is given and not empty, a file handler appending to it.
// Each call adds handlers; two calls write every record twice.
void logging_setup(std::string_view level, const std::optional<std::string>& fn = std::nullopt,
                   bool print_ = true, LogRotation rotation = {});
void logging_setup(Level level, const std::optional<std::string>& fn = std::nullopt,
                   bool print_ = true, LogRotation rotation = {});

// Drops every handler of the process-wide logger (tests and programs that set up twice).
void logging_reset();

// A handler of the program's own, given every record at `level` and above after the ones that
// set-up attached: its level, time and message (a trace on the lines after the first). Called on
// the logging thread, from every thread that logs, so it must be safe to call at once from many,
// quick, and must not log. Attach it before other threads log; it stays until `logging_reset`.
using LogHandler = std::function<void(Level level, std::chrono::system_clock::time_point t, std::string_view msg)>;
void add_log_handler(Level level, LogHandler handler);

// True when the process has a standard error stream to write to (a GUI-subsystem program on
// Windows has none).
bool has_stderr();

// The installation's line layout. `formatTime` renders the record time, local time with six
// digits of microseconds unless a date format (strftime) was given.
class KroFormatter final : public spdlog::formatter {
 public:
  explicit KroFormatter(std::optional<std::string> datefmt = std::nullopt);
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
  std::string formatTime(spdlog::log_clock::time_point t) const;

 private:
  std::optional<std::string> _datefmt;
};

namespace log {
void write(Level level, std::string_view msg);
inline void debug(std::string_view msg) { write(Level::debug, msg); }
inline void info(std::string_view msg) { write(Level::info, msg); }
inline void warning(std::string_view msg) { write(Level::warning, msg); }
inline void error(std::string_view msg) { write(Level::error, msg); }
inline void critical(std::string_view msg) { write(Level::critical, msg); }
// ERROR with the error currently being handled and its trace on the lines after the message.
void exception(std::string_view msg);
// `level` with the trace of `error` after the message.
void with_trace(Level level, std::string_view msg, std::exception_ptr error);
}  // namespace log

// The trace text that follows a record carrying an error: one line per error, the outermost
// first, then each nested cause ("  caused by: ...").
//   krolib::LookupError: No option 'Directory' in section: 'General'
std::string describe_exception(std::exception_ptr error);

// The main-flow hook: runs `main_flow`; an error escaping it is logged at CRITICAL
// "unhandled exception" with its trace, and 1 is returned. Also installs a terminate handler that
// logs the same line before the process aborts.
int run_main_guarded(const std::function<int()>& main_flow);
void install_terminate_hook();

}  // namespace krolib
