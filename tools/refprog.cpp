// refprog: the reference managed program. It shows how a program of the installation speaks to
// the supervisor (a status file and a quit file) and, through its options, misbehaves on purpose
// so that tests, the demo and the benchmarks can drive every branch of a program's start and stop.
// The usage text below is the documentation; tools/refprog.md carries the same text.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "krolib/process.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

long own_pid() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* usage = R"(refprog: the reference managed program.

It keeps the conventions of a program managed by the loader: a status file
([General] Status=2 while it runs, Status=4 once it has stopped, each write made
under the name FILE_ and then renamed to FILE) and a quit file, which it deletes
as soon as it sees it, then writes status 4 and exits. Relative paths are taken
in its working directory. The other options make it misbehave on purpose.

Usage: refprog [options]

Options:
  --status FILE             keep this status file
  --quitfile FILE           answer this quit file
  --poll SECONDS            look for the quit file this often [default: 0.1]
  --start-delay SECONDS     report status 2 only after this long (slow to report)
                            [default: 0]
  --never-report            never write the status file at all
  --status-bom              begin each write of the status file with a UTF-8
                            byte-order mark, as Notepad and PowerShell 5.1 do
  --exit-after SECONDS      end by itself after this long, as a crash would: no
                            status 4, the status file is left as it is
  --exit-code N             exit code of every end of the program [default: 0]
  --heartbeat SECONDS       once it has reported, rewrite status 2 this often, as
                            a program with a HeartbeatTimeout does
  --stall-after SECONDS     stop those rewrites this long after the start and keep
                            running (and answering the quit file), as a program
                            whose work has hung
  --ignore-quitfile         never look at the quit file
  --ignore-sigterm          ignore SIGTERM, so that only a kill ends it
  --fork                    start a copy of itself with the same options but
                            --fork and exit at once with code 0; the copy keeps
                            the conventions (a forking program)
  --exit-message TEXT       on an answered quit file, leave TEXT (UTF-8) for the
                            operator before writing status 4
  --exit-message-file PATH  where to leave it [default: exit_message]
  --pid-file FILE           write the id of the process that keeps running (with
                            --fork, the copy's) to FILE
  --helper FILE             start a helper, a copy of itself that answers no
                            quit file and runs until it is ended, and write the
                            helper's id to FILE (a program with a child)
  -h, --help                show this text

Exit status: the --exit-code value; 2 for a wrong command line.
)";

struct Options {
  std::optional<std::string> status;
  std::optional<std::string> quitfile;
  double poll = 0.1;
  double start_delay = 0;
  bool never_report = false;
  bool status_bom = false;
  std::optional<double> exit_after;
  int exit_code = 0;
  std::optional<double> heartbeat;
  std::optional<double> stall_after;
  bool ignore_quitfile = false;
  bool ignore_sigterm = false;
  bool fork = false;
  std::optional<std::string> exit_message;
  std::string exit_message_file = "exit_message";
  std::optional<std::string> pid_file;
  std::optional<std::string> helper;
};

struct UsageError {
  std::string message;
};

double parse_seconds(std::string_view option, const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !(value >= 0))
    throw UsageError{std::string(option) + " wants a number of seconds, not '" + text + "'"};
  return value;
}

int parse_int(std::string_view option, const std::string& text) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty())
    throw UsageError{std::string(option) + " wants a whole number, not '" + text + "'"};
  return value;
}

// Returns std::nullopt for --help.
std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError{arg + " wants a value"};
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") return std::nullopt;
    if (arg == "--status") o.status = value();
    else if (arg == "--quitfile") o.quitfile = value();
    else if (arg == "--poll") o.poll = parse_seconds(arg, value());
    else if (arg == "--start-delay") o.start_delay = parse_seconds(arg, value());
    else if (arg == "--never-report") o.never_report = true;
    else if (arg == "--status-bom") o.status_bom = true;
    else if (arg == "--exit-after") o.exit_after = parse_seconds(arg, value());
    else if (arg == "--exit-code") o.exit_code = parse_int(arg, value());
    else if (arg == "--heartbeat") o.heartbeat = parse_seconds(arg, value());
    else if (arg == "--stall-after") o.stall_after = parse_seconds(arg, value());
    else if (arg == "--ignore-quitfile") o.ignore_quitfile = true;
    else if (arg == "--ignore-sigterm") o.ignore_sigterm = true;
    else if (arg == "--fork") o.fork = true;
    else if (arg == "--exit-message") o.exit_message = value();
    else if (arg == "--exit-message-file") o.exit_message_file = value();
    else if (arg == "--pid-file") o.pid_file = value();
    else if (arg == "--helper") o.helper = value();
    else throw UsageError{"unknown option " + arg};
  }
  if (o.poll <= 0) throw UsageError{"--poll wants more than 0 seconds"};
  if (o.heartbeat && *o.heartbeat <= 0) throw UsageError{"--heartbeat wants more than 0 seconds"};
  return o;
}

// Windows refuses to replace a file that a reader holds open at that instant (the supervisor
// reads the status file the moment it changes): the rename is tried again this often, this many
// times, as a program of the installation does.
constexpr auto replace_retry_step = std::chrono::milliseconds(1);
constexpr int replace_attempts = 200;

// Written under "{fn}_" and renamed into place, so that a reader never sees half a file.
void write_atomically(const std::string& fn, const std::string& content) {
  const std::string tmp = fn + "_";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    fs::rename(tmp, fn, ec);
    if (!ec) return;
    if (attempt == replace_attempts) throw fs::filesystem_error("cannot rename", tmp, fn, ec);
    std::this_thread::sleep_for(replace_retry_step);
  }
}

void write_status(const Options& o, int status) {
  if (!o.status || o.never_report) return;
  write_atomically(*o.status,
                   (o.status_bom ? "\xEF\xBB\xBF" : "") + std::string("[General]\nStatus=") + std::to_string(status) + "\n");
}

bool quit_requested(const Options& o) {
  if (!o.quitfile || o.ignore_quitfile) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*o.quitfile, ec)) return false;
  fs::remove(*o.quitfile, ec);
  return true;
}

std::string own_executable(const char* argv0) {
  std::error_code ec;
  // Linux names the running image exactly; elsewhere argv[0] is what we were started as.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.string();
  return fs::absolute(argv0).string();
}

// The forking start: the copy keeps every option but --fork and becomes the program; this
// process only starts it and leaves.
int fork_copy(const char* argv0, const std::vector<std::string>& args) {
  std::vector<std::string> argv{own_executable(argv0)};
  std::copy_if(args.begin(), args.end(), std::back_inserter(argv),
               [](const std::string& a) { return a != "--fork"; });
  krolib::Process::spawn(argv, fs::current_path().string());
  return 0;
}

int run(const char* argv0, const Options& o) {
  if (o.ignore_sigterm) std::signal(SIGTERM, SIG_IGN);
  if (o.pid_file) {
    write_atomically(*o.pid_file, std::to_string(own_pid()) + "\n");
  }
  // Left to run when this process ends: only the end of the whole program ends it.
  if (o.helper) krolib::Process::spawn({own_executable(argv0), "--pid-file", *o.helper}, fs::current_path().string());

  const auto started = Clock::now();
  const auto report_at = started + std::chrono::duration_cast<Clock::duration>(Seconds(o.start_delay));
  std::optional<Clock::time_point> exit_at;
  if (o.exit_after)
    exit_at = started + std::chrono::duration_cast<Clock::duration>(Seconds(*o.exit_after));
  const auto poll = std::chrono::duration_cast<Clock::duration>(Seconds(o.poll));
  std::optional<Clock::time_point> stall_at;
  if (o.stall_after)
    stall_at = started + std::chrono::duration_cast<Clock::duration>(Seconds(*o.stall_after));
  std::optional<Clock::time_point> beat_at;
  bool reported = false;

  for (;;) {
    const auto now = Clock::now();
    const bool stalled = stall_at && now >= *stall_at;
    if (!reported && now >= report_at) {
      write_status(o, 2);
      reported = true;
      if (o.heartbeat) beat_at = now + std::chrono::duration_cast<Clock::duration>(Seconds(*o.heartbeat));
    } else if (beat_at && now >= *beat_at && !stalled) {
      write_status(o, 2);
      beat_at = now + std::chrono::duration_cast<Clock::duration>(Seconds(*o.heartbeat));
    }
    if (quit_requested(o)) {
      if (o.exit_message) write_atomically(o.exit_message_file, *o.exit_message);
      write_status(o, 4);
      return o.exit_code;
    }
    if (exit_at && now >= *exit_at) return o.exit_code;

    auto next = now + poll;
    if (!reported) next = std::min(next, report_at);
    if (exit_at) next = std::min(next, *exit_at);
    if (beat_at && !stalled) next = std::min(next, *beat_at);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const auto options = parse_options(args);
    if (!options) {
      std::cout << usage;
      return 0;
    }
    if (options->fork) return fork_copy(argv[0], args);
    return run(argv[0], *options);
  } catch (const UsageError& e) {
    std::cerr << "refprog: " << e.message << "\n\n" << usage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "refprog: " << e.what() << "\n";
    return 1;
  }
}
