#include "support.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdexcept>

#include "davirezar/web.h"
#include "krolib/root.h"

namespace kro_wintest {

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

WinsockClient::WinsockClient(const std::string& address, std::uint16_t port) : _s(INVALID_SOCKET) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);  // counted; balanced in the destructor
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    WSACleanup();
    throw std::runtime_error("getaddrinfo failed for " + address);
  }
  const SOCKET s = ::socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  const int rc = s == INVALID_SOCKET ? -1 : ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
  const int err = WSAGetLastError();
  freeaddrinfo(found);
  if (rc != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    throw std::runtime_error("cannot connect to " + address + ": " + std::to_string(err));
  }
  _s = s;
  DWORD ms = 10000;  // a hanging server fails the test instead of hanging it
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

WinsockClient::~WinsockClient() {
  closesocket(static_cast<SOCKET>(_s));
  WSACleanup();
}

void WinsockClient::send(const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int n = ::send(static_cast<SOCKET>(_s), data.data() + sent,
                         static_cast<int>(data.size() - sent), 0);
    if (n <= 0) throw std::runtime_error("send failed: " + std::to_string(WSAGetLastError()));
    sent += static_cast<std::size_t>(n);
  }
}

std::string WinsockClient::recv_some(std::size_t max) {
  std::string out(max, '\0');
  const int n = ::recv(static_cast<SOCKET>(_s), out.data(), static_cast<int>(max), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

void WinsockClient::set_receive_buffer(int bytes) {
  setsockopt(static_cast<SOCKET>(_s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

bool WinsockClient::closed_by_server() {
  char byte = 0;
  const int n = ::recv(static_cast<SOCKET>(_s), &byte, 1, 0);
  return n == 0 || (n < 0 && WSAGetLastError() == WSAECONNRESET);
}

std::string WinsockClient::read_to_end() {
  std::string out;
  char buf[4096];
  for (;;) {
    const int n = ::recv(static_cast<SOCKET>(_s), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

void set_variable(std::string_view name, const wchar_t* value) {
  SetEnvironmentVariableW(widen(name).c_str(), value);
}

}  // namespace

// The root with forward slashes: paths under it reach definition command lines, which are split
// by POSIX shell rules, where a backslash can escape.
TestRoot::TestRoot() {
  set_variable(krolib::root_variable, path().generic_wstring().c_str());
  set_variable(davirezar::web::control_port_variable, std::to_wstring(port()).c_str());
}

TestRoot::~TestRoot() {
  set_variable(krolib::root_variable, nullptr);
  set_variable(davirezar::web::control_port_variable, nullptr);
}

}  // namespace kro_wintest
