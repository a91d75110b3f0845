// Child processes on Windows. The argument vector becomes one command line quoted by the Microsoft
// C run-time rules (quote_windows_argv), so the child's run-time splits it back into the same
// arguments; CreateProcessW finds the executable from the first argument by its own search rules
// (the caller's folder, the current folder, the system folders, PATH, ".exe" appended).
//
// No handles are inherited: sockets and files are inheritable by default on Windows, and a managed
// program that outlives the supervisor would otherwise keep its listening port bound and its log
// file open. A console child still writes to the console it shares with us.
//
// A child stopped with everything it started (kill_tree) is created suspended, put in a job object
// of its own and only then resumed, so that nothing it starts can escape the job. The job is not
// set to end with its last handle: the programs outlive a supervisor that dies, as they do without
// the job.
//
// The exit code is read once, under `Impl::mutex`, and remembered. The process handle stays valid
// until the last owner lets go, so polls from any thread and a blocked `wait()` never race; the
// mutex is held only around non-blocking calls.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/process.h"
#include "krolib/shlex.h"
#include "krolib/utf16.h"
#include "platform/spawn_refusal.h"
#include "platform/unique_handle.h"

namespace krolib {

namespace {

namespace fs = std::filesystem;
using platform::UniqueHandle;

// Strict: text that is not valid UTF-8 must not reach the child as replacement characters.
std::wstring widen_strict(const std::string& s, const char* what) {
  std::optional<std::wstring> w = widen_exact(s);
  if (!w) throw ValueError(fmt::format("{} is not valid UTF-8: {}", what, s));
  return std::move(*w);
}

// CreateProcessW takes at most 32,767 characters (UTF-16 units) with the NUL.
std::optional<std::string> length_refusal(std::size_t size_with_nul) {
  constexpr std::size_t max_command_line = 32767;
  if (size_with_nul <= max_command_line) return std::nullopt;
  return fmt::format("the command line is {} characters with its NUL, more than the {} Windows takes", size_with_nul,
                     max_command_line);
}

// Both the forced end by terminate() and by kill() give the child this exit code.
constexpr UINT terminated_exit_code = 1;

std::uint64_t filetime_value(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The creation time of the process behind `process`, or nothing once it has ended.
std::optional<std::uint64_t> creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return std::nullopt;
  return filetime_value(created);
}

}  // namespace

struct Process::Impl {
  UniqueHandle process;
  // The child's job (kill_tree); empty otherwise.
  UniqueHandle job;
  DWORD pid = 0;
  std::uint64_t start_time = 0;
  std::mutex mutex;
  // Set once, under `mutex`, by the first call that sees the child ended.
  std::optional<int> returncode;

  // Requires `mutex`.
  bool check_locked() {
    if (returncode) return true;
    const DWORD r = WaitForSingleObject(process.get(), 0);
    if (r == WAIT_TIMEOUT) return false;
    if (r != WAIT_OBJECT_0)
      throw OsError(fmt::format("cannot poll process {}", pid), static_cast<int>(GetLastError()));
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code))
      throw OsError(fmt::format("cannot read the exit code of process {}", pid),
                    static_cast<int>(GetLastError()));
    // NTSTATUS codes such as 0xC0000005 come out negative, as the DWORD's bits read as int.
    returncode = static_cast<int>(code);
    return true;
  }

  void force_end() {
    std::lock_guard lock(mutex);
    // The job handle names this job for good: it is ended even when the child has ended and left
    // its own children behind.
    if (job.get() != nullptr) {
      if (!TerminateJobObject(job.get(), terminated_exit_code))
        throw OsError(fmt::format("cannot end the job of process {}", pid), static_cast<int>(GetLastError()));
      return;
    }
    if (check_locked()) return;
    if (TerminateProcess(process.get(), terminated_exit_code)) return;
    const DWORD err = GetLastError();
    // A child that ended between the check and the call refuses with "access denied".
    if (err == ERROR_ACCESS_DENIED && check_locked()) return;
    throw OsError(fmt::format("cannot terminate process {}", pid), static_cast<int>(err));
  }
};

Process::Process(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

namespace {

// What SpawnOptions asks of CreateProcessW: its creation flags and the start-up information.
DWORD creation_flags(const SpawnOptions& options) {
  DWORD flags = 0;
  if (options.window == WindowMode::hidden || options.no_console_window) flags |= CREATE_NO_WINDOW;
  if (options.kill_tree) flags |= CREATE_SUSPENDED;
  return flags;
}

void set_show_window(STARTUPINFOW& startup, WindowMode window) {
  if (window == WindowMode::normal) return;
  startup.dwFlags |= STARTF_USESHOWWINDOW;
  startup.wShowWindow = window == WindowMode::hidden ? SW_HIDE : SW_SHOWMINNOACTIVE;
}

}  // namespace

std::shared_ptr<Process> Process::spawn(const std::vector<std::string>& argv,
                                        const std::string& directory, const SpawnOptions& options) {
  if (argv.empty()) throw ValueError("cannot start a process from an empty argument list");
  if (const auto refusal = platform::nul_refusal(argv, &directory))
    throw ValueError(fmt::format("cannot start {}: {}", printable(argv[0]), *refusal));
  std::wstring command_line = widen_strict(quote_windows_argv(argv), "command line");
  // Refused here as Windows refuses it ("The filename or extension is too long"), so that the start
  // and loader-check agree wherever the call itself is laxer (Wine takes any length).
  if (const auto refusal = length_refusal(command_line.size() + 1))
    throw OsError(fmt::format("cannot start {}: {}", argv[0], *refusal), ERROR_FILENAME_EXCED_RANGE);
  // An empty folder would mean "the current one" to CreateProcessW; a program whose Directory is
  // empty is misconfigured and fails here, as it does on POSIX.
  if (directory.empty())
    throw OsError(fmt::format("cannot start {}: directory '' does not exist", argv[0]),
                  ERROR_DIRECTORY);
  const std::wstring wdirectory = widen_strict(directory, "working directory");

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  set_show_window(startup, options.window);
  UniqueHandle job;
  if (options.kill_tree) {
    job = UniqueHandle(CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr)
      throw OsError(fmt::format("cannot start {}: no job object", argv[0]), static_cast<int>(GetLastError()));
  }
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line buffer; `command_line` is ours and writable.
  const BOOL ok = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                                 /*bInheritHandles=*/FALSE, creation_flags(options), nullptr,
                                 wdirectory.c_str(), &startup, &info);
  if (!ok) {
    const int err = static_cast<int>(GetLastError());
    std::error_code ec;
    if (!fs::is_directory(fs::path(wdirectory), ec))
      throw OsError(fmt::format("cannot start {}: directory '{}' does not exist", argv[0], directory),
                    err);
    throw OsError(fmt::format("cannot start {} in '{}'", argv[0], directory), err);
  }
  UniqueHandle thread(info.hThread);  // needed only to resume a suspended child
  UniqueHandle process(info.hProcess);
  if (options.kill_tree) {
    if (!AssignProcessToJobObject(job.get(), process.get()) || ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const int err = static_cast<int>(GetLastError());
      // Never resumed: it has run no instruction of its own.
      TerminateProcess(process.get(), terminated_exit_code);
      throw OsError(fmt::format("cannot start {}: it cannot be put in a job object", argv[0]), err);
    }
  }

  auto impl = std::make_unique<Impl>();
  impl->process = std::move(process);
  impl->job = std::move(job);
  impl->pid = info.dwProcessId;
  impl->start_time = creation_time(impl->process.get()).value_or(0);
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

// The handle keeps the process object, and with it its pid, from being reused while we hold it:
// the one check after the open covers every later TerminateProcess.
std::shared_ptr<Process> Process::attach(long pid, std::uint64_t start_time) {
  if (pid <= 0) return nullptr;
  UniqueHandle handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                                  FALSE, static_cast<DWORD>(pid)));
  if (handle.get() == nullptr) return nullptr;
  if (creation_time(handle.get()) != start_time) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->process = std::move(handle);
  impl->pid = static_cast<DWORD>(pid);
  impl->start_time = start_time;
  return std::shared_ptr<Process>(new Process(std::move(impl)));
}

std::optional<std::uint64_t> process_start_time(long pid) {
  if (pid <= 0) return std::nullopt;
  const UniqueHandle handle(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (handle.get() == nullptr) return std::nullopt;
  return creation_time(handle.get());
}

// Closing the handle neither ends nor waits for the child; Windows keeps no zombies.
Process::~Process() = default;

long Process::pid() const noexcept { return static_cast<long>(_impl->pid); }

std::uint64_t Process::start_time() const noexcept { return _impl->start_time; }

bool Process::poll() {
  std::lock_guard lock(_impl->mutex);
  return _impl->check_locked();
}

std::optional<int> Process::returncode() {
  std::lock_guard lock(_impl->mutex);
  _impl->check_locked();
  return _impl->returncode;
}

std::optional<int> Process::end_signal() { return std::nullopt; }

int Process::wait() {
  // Any number of threads may wait on one process handle at the same time.
  if (WaitForSingleObject(_impl->process.get(), INFINITE) == WAIT_FAILED)
    throw OsError(fmt::format("waiting for process {} failed", _impl->pid),
                  static_cast<int>(GetLastError()));
  std::lock_guard lock(_impl->mutex);
  _impl->check_locked();
  return *_impl->returncode;
}

bool Process::wait_for(std::chrono::steady_clock::duration period) {
  // Rounded up: a wait of 0 ms for a period of 0.3 ms would make a caller's loop spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(period).count();
  if (ms > 0 && WaitForSingleObject(_impl->process.get(), static_cast<DWORD>(ms)) == WAIT_FAILED)
    Sleep(static_cast<DWORD>(ms));
  return poll();
}

// Windows has no polite request to end a process that has no window: both are TerminateProcess.
void Process::terminate() { _impl->force_end(); }

void Process::kill() { _impl->force_end(); }

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The name as CreateProcessW tries it in one folder: as it is, or with ".exe" when it has no
// extension.
std::optional<fs::path> try_in(const fs::path& folder, const fs::path& name) {
  fs::path path = folder / name;
  if (!name.has_extension()) path += L".exe";
  if (is_file(path)) return path;
  return std::nullopt;
}

std::wstring system_folder(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  const UINT n = get(buf, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(buf, n);
}

}  // namespace

std::optional<std::string> platform::size_refusal(const std::vector<std::string>& argv) {
  const std::optional<std::wstring> line = widen_exact(quote_windows_argv(argv));
  return line ? length_refusal(line->size() + 1) : std::nullopt;
}

// CreateProcessW with no application name: a name with a folder in it is taken relative to the
// caller's current folder (not the child's); a bare name is looked for in the caller's own
// folder, the current folder, the system folder, the 16-bit system folder, the Windows folder and
// then along PATH. `directory` plays no part.
std::optional<std::string> find_program(const std::string& program, const std::string& directory) {
  (void)directory;
  std::wstring wprogram;
  try {
    wprogram = widen_strict(program, "program");
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (wprogram.empty()) return std::nullopt;
  const fs::path name(wprogram);
  auto utf8 = [](const fs::path& p) {
    const std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
  };
  std::error_code ec;
  if (name.has_parent_path() || name.has_root_name()) {
    if (auto p = try_in(fs::current_path(ec), name)) return utf8(*p);
    return std::nullopt;
  }
  std::vector<fs::path> folders;
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n > 0 && n < MAX_PATH) folders.push_back(fs::path(std::wstring(self, n)).parent_path());
  folders.push_back(fs::current_path(ec));
  const std::wstring system = system_folder(GetSystemDirectoryW);
  const std::wstring windows = system_folder(GetWindowsDirectoryW);
  if (!system.empty()) folders.emplace_back(system);
  if (!windows.empty()) {
    folders.push_back(fs::path(windows) / L"System");
    folders.emplace_back(windows);
  }
  if (const DWORD len = GetEnvironmentVariableW(L"PATH", nullptr, 0); len > 0) {
    std::wstring path(len, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), len));
    std::size_t begin = 0;
    for (;;) {
      const std::size_t semi = path.find(L';', begin);
      const std::wstring entry = path.substr(begin, semi == std::wstring::npos ? semi : semi - begin);
      if (!entry.empty()) folders.emplace_back(entry);
      if (semi == std::wstring::npos) break;
      begin = semi + 1;
    }
  }
  for (const fs::path& folder : folders)
    if (auto p = try_in(folder, name)) return utf8(*p);
  return std::nullopt;
}

}  // namespace krolib
