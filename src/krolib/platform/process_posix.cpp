// Child processes on POSIX. The child is created with posix_spawnp, so that a missing executable
// or working directory is reported by the call itself in the parent (glibc's spawn reports the
// child's chdir/exec failure through its return value).
//
// One child is reaped exactly once, under `Impl::mutex`, and its status is remembered: polls from
// any thread and a blocked `wait()` never race for the exit status, and a signal is sent only
// while the pid is known not to have been reaped (so it can never hit a recycled pid). The mutex
// is held only around non-blocking calls; `wait()` blocks on the child's pidfd outside of it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/process.h"
#include "platform/spawn_refusal.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace krolib {

namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Where the kernel (or a container's seccomp filter) refuses pidfds, `wait()` falls back to
// polling at this step. Child ends are minutes apart; 5 ms is invisible next to that.
constexpr auto wait_poll_step = std::chrono::milliseconds(5);

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Through syscall(): glibc 2.36 declares its pidfd wrappers without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Non-blocking reap of `pid`. Returns the exit code once the child has ended. A child that some
// other reaper took first (SIGCHLD set to SIG_IGN, a stray waitpid(-1)) has ended too, but its
// status is lost: it is reported as 0.
std::optional<int> reap_nonblocking(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_wait_status(status);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno == ECHILD) return 0;
    throw OsError(fmt::format("waitpid({}) failed", pid), errno);
  }
}

// Children whose `Process` was destroyed before they ended. Nobody holds them any more, so they
// are reaped without blocking whenever a child is created or destroyed; until then a finished one
// stays a zombie, and at the latest the init process reaps it when this process ends. This keeps
// the number of zombies bounded by the children that ended since the last spawn, without a thread.
class AbandonedChildren {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(_mutex);
    _pids.push_back(pid);
  }
  void sweep() noexcept {
    std::lock_guard lock(_mutex);
    std::erase_if(_pids, [](pid_t pid) {
      try {
        return reap_nonblocking(pid).has_value();
      } catch (const OsError&) {
        return true;  // not ours to wait for; forget it
      }
    });
  }

 private:
  std::mutex _mutex;
  std::vector<pid_t> _pids;
};

AbandonedChildren& abandoned_children() {
  static AbandonedChildren children;
  return children;
}

// RAII owners for the spawn attribute objects, so every exit path destroys them.
struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() {
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0)
      throw OsError("posix_spawn_file_actions_init failed", rc);
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    if (const int rc = posix_spawnattr_init(&attr); rc != 0)
      throw OsError("posix_spawnattr_init failed", rc);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// /proc/PID/stat is one line: "pid (comm) state ppid ... starttime ...", comm up to 15 bytes and
// free to hold blanks and parentheses, hence the search for the last ')'. 1 KiB holds the whole
// line with room to spare; starttime is field 22, the 20th after the comm.
constexpr std::size_t stat_read_size = 1024;
constexpr int stat_fields_before_starttime = 19;

void check_spawn_call(int rc, const char* what) {
  if (rc != 0) throw OsError(fmt::format("{} failed", what), rc);
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  std::uint64_t start_time = 0;
  // Not our child (see attach): it cannot be reaped, its end is seen in its start time.
  bool attached = false;
  // The child leads a process group of its own (kill_tree): signals go to the group.
  bool group = false;
  // Refers to exactly this child even after it was reaped; -1 where pidfds are not available.
  UniqueFd pidfd;
  std::mutex mutex;
  // Set once, under `mutex`, by the one call that reaps the child.
  std::optional<int> returncode;

  // Requires `mutex`.
  bool reap_locked() {
    if (returncode) return true;
    if (attached) {
      if (process_start_time(pid) != start_time) returncode = 0;
    } else {
      returncode = reap_nonblocking(pid);
    }
    return returncode.has_value();
  }

  void send_signal(int sig) {
    std::lock_guard lock(mutex);
    // A reaped pid may already belong to another process: never signal it.
    if (reap_locked()) return;
    // The unreaped leader holds the group's id, so -pid names this group and no other.
    const int rc = group ? ::kill(-pid, sig) : pidfd ? pidfd_signal(pidfd.get(), sig) : ::kill(pid, sig);
    if (rc != 0 && errno != ESRCH)
      throw OsError(fmt::format("cannot send signal {} to process {}", sig, pid), errno);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

namespace {

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> platform::size_refusal(const std::vector<std::string>& argv) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t max_arg_strlen = 32 * static_cast<std::size_t>(page > 0 ? page : 4096);
  std::size_t strings = argv.empty() ? 0 : argv[0].size() + 1;  // the path execve is given
  std::size_t pointers = std::max<std::size_t>(argv.size(), 1);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::size_t size = argv[i].size() + 1;
    if (size > max_arg_strlen)
      return fmt::format("argument {} is {} bytes with its NUL, more than the {} the system takes for one argument", i + 1,
                         size, max_arg_strlen);
    strings += size;
  }
  std::size_t environment = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++pointers) environment += std::strlen(*e) + 1;
  const long sysconf_arg_max = ::sysconf(_SC_ARG_MAX);
  std::size_t arg_max = sysconf_arg_max > 0 ? static_cast<std::size_t>(sysconf_arg_max) : 128 * 1024;
#ifdef __linux__
  // The kernel takes at most three quarters of its 8 MiB stack default, however high the limit.
  arg_max = std::min<std::size_t>(arg_max, 6 * 1024 * 1024);
#endif
  const std::size_t total = strings + environment + pointers * sizeof(char*);
  if (total > arg_max)
    return fmt::format("the arguments take {} bytes with the environment's {}, more than the {} the system takes "
                       "(ARG_MAX)", total, environment, arg_max);
  return std::nullopt;
}

// posix_spawnp changes to `directory` first and then looks for the program as execvp does; glibc
// reads an unset PATH as "/bin:/usr/bin".
std::optional<std::string> find_program(const std::string& program, const std::string& directory) {
  if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
  const fs::path dir(directory);
  if (program.find('/') != std::string::npos) {
    const fs::path path = dir / program;
    if (is_executable_file(path)) return path.string();
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  const std::string search = env_path != nullptr ? env_path : "/bin:/usr/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t colon = search.find(':', begin);
    const std::string entry = search.substr(begin, colon == std::string::npos ? colon : colon - begin);
    const fs::path path = dir / (entry.empty() ? fs::path(".") : fs::path(entry)) / program;
    if (is_executable_file(path)) return path.string();
    if (colon == std::string::npos) return std::nullopt;
    begin = colon + 1;
  }
}

std::shared_ptr<Process> Process::spawn(const std::vector<std::string>& argv,
                                        const std::string& directory, const SpawnOptions& options) {
  if (argv.empty()) throw ValueError("cannot start a process from an empty argument list");
  if (const auto refusal = platform::nul_refusal(argv, &directory))
    throw ValueError(fmt::format("cannot start {}: {}", printable(argv[0]), *refusal));
  abandoned_children().sweep();

  std::vector<char*> c_argv;
  c_argv.reserve(argv.size() + 1);
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  SpawnFileActions file_actions;
  check_spawn_call(posix_spawn_file_actions_addchdir_np(&file_actions.actions, directory.c_str()),
                   "posix_spawn_file_actions_addchdir_np");
  // Descriptors this process opened without O_CLOEXEC (the log file, a listening socket) must not
  // live on in a managed program: a child that outlives us would keep our port bound. The child
  // gets its three standard streams and nothing else.
  check_spawn_call(posix_spawn_file_actions_addclosefrom_np(&file_actions.actions, 3),
                   "posix_spawn_file_actions_addclosefrom_np");

  // A signal blocked in the spawning thread, or SIGPIPE ignored for our sockets, would otherwise
  // be inherited and make the child deaf to SIGTERM or blind to broken pipes.
  SpawnAttr attr;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGXFSZ);
  check_spawn_call(posix_spawnattr_setsigmask(&attr.attr, &empty_mask), "posix_spawnattr_setsigmask");
  check_spawn_call(posix_spawnattr_setsigdefault(&attr.attr, &default_signals),
                   "posix_spawnattr_setsigdefault");
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.kill_tree) {
    // Group 0: the child's own pid, so it leads the group before it can start anything.
    check_spawn_call(posix_spawnattr_setpgroup(&attr.attr, 0), "posix_spawnattr_setpgroup");
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  check_spawn_call(posix_spawnattr_setflags(&attr.attr, flags), "posix_spawnattr_setflags");

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, c_argv[0], &file_actions.actions, &attr.attr, c_argv.data(), environ);
  if (rc != 0) {
    // chdir and exec both fail with ENOENT; tell the operator which of the two is missing.
    std::error_code ec;
    if (!fs::is_directory(directory, ec))
      throw OsError(fmt::format("cannot start {}: directory '{}' does not exist", argv[0], directory),
                    rc);
    throw OsError(fmt::format("cannot start {} in '{}'", argv[0], directory), rc);
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->group = options.kill_tree;
  // The child cannot have been reaped yet (only we reap it), so the pidfd names this very child.
  impl->pidfd = UniqueFd(open_pidfd(pid));
  impl->start_time = process_start_time(pid).value_or(0);
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

std::shared_ptr<Process> Process::attach(long pid, std::uint64_t start_time) {
  if (pid <= 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->pid = static_cast<pid_t>(pid);
  impl->start_time = start_time;
  impl->attached = true;
  // The start time is checked after the pidfd is open: a pidfd names one process for good, so
  // once the check has passed every signal through it reaches this very process.
  impl->pidfd = UniqueFd(open_pidfd(impl->pid));
  if (process_start_time(pid) != start_time) return nullptr;
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

std::optional<std::uint64_t> process_start_time(long pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = fmt::format("/proc/{}/stat", pid);
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return std::nullopt;
  char buf[stat_read_size];
  const std::size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  const std::string_view line(buf, n);
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  // A zombie has ended: only its parent's wait keeps it in the table.
  if (rest[0] == 'Z' || rest[0] == 'X') return std::nullopt;
  for (int i = 0; i < stat_fields_before_starttime; ++i) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

Process::~Process() {
  bool ended = true;
  {
    std::lock_guard lock(_impl->mutex);
    try {
      ended = _impl->reap_locked();
    } catch (const OsError&) {
      ended = true;  // not a child we can wait for
    }
  }
  if (!ended && !_impl->attached) abandoned_children().add(_impl->pid);
  abandoned_children().sweep();
}

long Process::pid() const noexcept { return static_cast<long>(_impl->pid); }

std::uint64_t Process::start_time() const noexcept { return _impl->start_time; }

bool Process::poll() {
  std::lock_guard lock(_impl->mutex);
  return _impl->reap_locked();
}

std::optional<int> Process::returncode() {
  std::lock_guard lock(_impl->mutex);
  _impl->reap_locked();
  return _impl->returncode;
}

std::optional<int> Process::end_signal() {
  const auto rc = returncode();
  if (!rc || *rc >= 0) return std::nullopt;
  return -*rc;
}

int Process::wait() {
  for (;;) {
    {
      std::lock_guard lock(_impl->mutex);
      if (_impl->reap_locked()) return *_impl->returncode;
    }
    if (_impl->pidfd) {
      // Readable once the child has ended; it stays readable, so any number of threads may
      // wait here while one of them reaps.
      pollfd pfd{_impl->pidfd.get(), POLLIN, 0};
      if (::poll(&pfd, 1, -1) < 0) {
        if (errno == EINTR) continue;
        throw OsError(fmt::format("waiting for process {} failed", _impl->pid), errno);
      }
      {
        std::lock_guard lock(_impl->mutex);
        if (_impl->reap_locked()) return *_impl->returncode;
      }
      // Readable but not yet reapable only for the instant the kernel needs to turn the exited
      // thread group into a zombie: step back instead of spinning on the descriptor.
      std::this_thread::sleep_for(wait_poll_step);
    } else {
      std::this_thread::sleep_for(wait_poll_step);
    }
  }
}

bool Process::wait_for(std::chrono::steady_clock::duration period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (poll()) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    if (!_impl->pidfd) {
      std::this_thread::sleep_for(left);
      return poll();
    }
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(s.count()),
                           static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - s).count())};
    pollfd pfd{_impl->pidfd.get(), POLLIN, 0};
    const int r = ::ppoll(&pfd, 1, &timeout, nullptr);
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_for(deadline - std::chrono::steady_clock::now());
      return poll();
    }
    if (r > 0 && !poll()) {
      // Readable a moment before the child can be reaped (see wait()): step back, not spin.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          wait_poll_step, deadline - std::chrono::steady_clock::now()));
    }
  }
}

void Process::terminate() { _impl->send_signal(SIGTERM); }

void Process::kill() { _impl->send_signal(SIGKILL); }

}  // namespace krolib
