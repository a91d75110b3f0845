#include "support/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "davirezar/web.h"
#include "krolib/root.h"

extern char** environ;

namespace kro_testing {

ChdirGuard::ChdirGuard(const fs::path& dir) : _old(fs::current_path()) { fs::current_path(dir); }
ChdirGuard::~ChdirGuard() {
  std::error_code ec;
  fs::current_path(_old, ec);
}

AsyncRun::AsyncRun(const std::vector<std::string>& argv, const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (_io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (_io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
  _pid = pid;
}

AsyncRun::~AsyncRun() {
  if (!_result) {
    ::kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
}

bool AsyncRun::running() {
  if (_result) return false;
  int status = 0;
  if (waitpid(_pid, &status, WNOHANG) != _pid) return true;
  _finish(status);
  return false;
}

const RunResult& AsyncRun::wait(std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return !running(); }, timeout)) {
    ::kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
    _finish(status);
    _result->timed_out = true;
  }
  return *_result;
}

void AsyncRun::_finish(int status) {
  _result.emplace();
  _result->status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  _result->out = read_file(_io / "out");
  _result->err = read_file(_io / "err");
}

RunResult run_command(const std::vector<std::string>& argv, const fs::path& cwd,
                      std::chrono::milliseconds timeout) {
  AsyncRun child(argv, cwd);
  return child.wait(timeout);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : _name(std::move(name)) {
  if (const char* old = std::getenv(_name.c_str())) _old = old;
  if (value)
    setenv(_name.c_str(), value->c_str(), 1);
  else
    unsetenv(_name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (_old)
    setenv(_name.c_str(), _old->c_str(), 1);
  else
    unsetenv(_name.c_str());
}

XSession::XSession() {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  // -noreset: by default the server resets when its last client leaves, and a client that
  // connects meanwhile is refused; the tests' xdotool looks come and go while the loader connects.
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                        "-nolisten", "tcp", "-noreset", nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  _pid = pid;
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  _display = ":" + number;
  _platform.emplace("QT_QPA_PLATFORM", "xcb");
  _display_env.emplace("DISPLAY", _display);
  // Under the sanitizers: Qt's X11 platform reaches the session bus, and libdbus keeps a buffer
  // to the end of the process that LeakSanitizer reports. Not ours; without sanitizers unused.
  write_file(_aux / "lsan.supp", "leak:libdbus-1.so\n");
  const char* lsan = getenv("LSAN_OPTIONS");
  _lsan.emplace("LSAN_OPTIONS", (lsan ? std::string(lsan) + ":" : std::string()) + "suppressions=" +
                                    (_aux / "lsan.supp").string());
}

XSession::~XSession() {
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    waitpid(_pid, nullptr, 0);
  }
}

std::vector<std::string> visible_windows(const std::vector<std::string>& how) {
  std::vector<std::string> argv{"xdotool", "search", "--onlyvisible"};
  argv.insert(argv.end(), how.begin(), how.end());
  return split_lines(run_command(argv, fs::current_path(), 10s).out);
}

std::string refprog_definition(const fs::path& home, const std::string& options, int start_timeout,
                               int stop_timeout) {
  const std::string status = (home / "status.ini").string();
  return "[General]\n"
         "CommandLine = \"" KRO_REFPROG_BIN "\" --status \"" + status + "\" --quitfile quit --poll 0.05 " +
         options + "\n" + "Directory = " + home.string() + "\n" + "StatusFilePath = " + status + "\n" +
         "QuitFile = " + (home / "quit").string() + "\n" + "StartTimeout = " +
         std::to_string(start_timeout) + "\n" + "StopTimeout = " + std::to_string(stop_timeout) + "\n";
}

LogTail::LogTail(fs::path file) : _file(std::move(file)) {
  std::error_code ec;
  const auto size = fs::file_size(_file, ec);
  _offset = ec ? 0 : size;
}

std::string LogTail::text() const {
  if (!fs::exists(_file)) return "";
  const std::string all = read_file(_file);
  return all.size() > _offset ? all.substr(_offset) : std::string();
}

std::vector<std::string> LogTail::records() const {
  std::vector<std::string> out;
  for (const auto& line : split_lines(text())) {
    auto r = strip_time(line);
    if (!r.empty()) out.push_back(std::move(r));
  }
  return out;
}

int LogTail::count(const std::string& record) const {
  const auto recs = records();
  return static_cast<int>(std::count(recs.begin(), recs.end(), record));
}

::testing::AssertionResult LogTail::wait_for(const std::string& record, std::chrono::milliseconds timeout) const {
  if (wait_until([&] { return contains(record); }, timeout)) return ::testing::AssertionSuccess();
  return _missing(record, timeout);
}

::testing::AssertionResult LogTail::wait_for(const std::string& record, AsyncRun& writer,
                                             std::chrono::milliseconds timeout) const {
  wait_until([&] { return contains(record) || !writer.running(); }, timeout);
  // Looked at again: the record may have come just before the end.
  if (contains(record)) return ::testing::AssertionSuccess();
  const std::string err = writer.err();
  return _missing(record, timeout) << "its writer " << (writer.running() ? "still runs" : "has ended")
                                   << "; its standard error:\n" << err.substr(err.size() > 8000 ? err.size() - 8000 : 0);
}

::testing::AssertionResult LogTail::_missing(const std::string& record, std::chrono::milliseconds timeout) const {
  return ::testing::AssertionFailure() << "\"" << record << "\" not logged within " << timeout.count()
                                       << " ms; the log:\n" << text() << "\n";
}

long LogTail::index_of(const std::string& record, long from) const {
  const auto recs = records();
  const auto start = recs.begin() + std::min<long>(std::max<long>(from, 0), static_cast<long>(recs.size()));
  const auto it = std::find(start, recs.end(), record);
  return it == recs.end() ? -1 : it - recs.begin();
}

TestRoot::TestRoot()
    : _root_env(std::string(krolib::root_variable), path().string()),
      _port_env(std::string(davirezar::web::control_port_variable), std::to_string(port())) {}

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Later::Later(std::function<void()> change, std::chrono::milliseconds after)
    : _thread([change = std::move(change), after] {
        std::this_thread::sleep_for(after);
        change();
      }) {}

Later::~Later() { _thread.join(); }

}  // namespace kro_testing
