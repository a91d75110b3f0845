#include "support.h"

#include <windows.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kro_wintest {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = fs::temp_directory_path() / ("kro-wintest-" + std::to_string(rd()));
    if (fs::create_directory(p)) {
      _path = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(_path, ec);
}

std::string TempDir::str() const { return utf8(_path); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + utf8(p));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + utf8(p));
  out << content;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string utf8(const fs::path& p) { return narrow(p.wstring()); }

fs::path sibling_program(const std::string& stem) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return fs::path(buf).parent_path() / (stem + ".exe");
}

int run_detached(const std::wstring& command_line, const std::optional<fs::path>& stderr_file,
                 std::chrono::milliseconds timeout) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE err = INVALID_HANDLE_VALUE;
  if (stderr_file) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    err = CreateFileW(stderr_file->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (err == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + utf8(*stderr_file));
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = err;
  }
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line;  // CreateProcessW may write into it
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, stderr_file ? TRUE : FALSE,
                                 DETACHED_PROCESS, nullptr, nullptr, &si, &pi);
  const DWORD create_error = GetLastError();
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!ok) throw std::runtime_error("CreateProcessW failed: " + std::to_string(create_error));
  CloseHandle(pi.hThread);
  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    return -1;
  }
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace kro_wintest
