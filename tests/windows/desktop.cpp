#include "desktop.h"

#include <windows.h>
#include <tlhelp32.h>

#include <set>
#include <stdexcept>
#include <string_view>

#include "krolib/shlex.h"

namespace kro_wintest {

DetachedProcess::DetachedProcess(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::wstring cmd = widen(krolib::quote_windows_argv(argv));  // CreateProcessW may write into it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      cwd.c_str(), &si, &pi))
    throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  _process = pi.hProcess;
  _pid = pi.dwProcessId;
}

namespace {

// The ids of the running processes whose image is `image` ("loader.exe"), compared as Windows
// compares file names.
std::set<DWORD> pids_of(const std::wstring& image) {
  std::set<DWORD> out;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no process snapshot: " + std::to_string(GetLastError()));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, image.c_str()) == 0) out.insert(entry.th32ProcessID);
  CloseHandle(snapshot);
  return out;
}

}  // namespace

std::unique_ptr<DetachedProcess> DetachedProcess::traced(const std::vector<std::string>& argv, const fs::path& cwd,
                                                         const std::string& channels, const fs::path& trace) {
  const std::wstring image = fs::path(argv.at(0)).filename().wstring();
  const std::set<DWORD> before = pids_of(image);
  std::vector<std::string> shell{
      "Z:\\bin\\sh", "-c",
      "cd \"$1\" && trace=$2 && export WINEDEBUG=$3 && shift 3 && exec \"$0\" \"$@\" </dev/null >/dev/null 2>\"$trace\"",
      KRO_WINE_LOADER, unix_path(cwd), unix_path(trace), channels + ",+pid", unix_path(argv.at(0))};
  shell.insert(shell.end(), argv.begin() + 1, argv.end());
  std::wstring line = widen(krolib::quote_windows_argv(shell));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start the host's shell: " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  DWORD pid = 0;
  wait_until([&] {
    for (const DWORD p : pids_of(image))
      if (!before.contains(p)) pid = p;
    return pid != 0;
  }, 20s);
  HANDLE process = pid == 0 ? nullptr
                            : OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) throw std::runtime_error("no new " + argv.at(0) + " started from the host's shell");
  return std::unique_ptr<DetachedProcess>(new DetachedProcess(process, pid));
}

DetachedProcess::~DetachedProcess() {
  if (running()) {
    TerminateProcess(_process, 1);
    WaitForSingleObject(_process, INFINITE);
  }
  CloseHandle(_process);
}

bool DetachedProcess::running() const { return WaitForSingleObject(_process, 0) == WAIT_TIMEOUT; }

void DetachedProcess::terminate() const { TerminateProcess(_process, 1); }

std::optional<int> DetachedProcess::wait(std::chrono::milliseconds timeout) const {
  if (WaitForSingleObject(_process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(_process, &code);
  return static_cast<int>(code);
}

std::string unix_path(const fs::path& p) {
  // Wine's own export; it exists only under Wine, which is where these tests run.
  using Convert = char* (*)(const wchar_t*);
  static const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) throw std::runtime_error("not running under Wine: no wine_get_unix_file_name");
  char* name = convert(fs::absolute(p).c_str());
  if (!name) throw std::runtime_error("no host name for " + utf8(p));
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

UnixResult run_unix(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  TempDir dir("kro-unix");
  const std::string d = unix_path(dir.path());
  // Written under rc_ and renamed, so the status is never read half written.
  write_file(dir / "run.sh",
             "d=$1; shift\n"
             "\"$@\" <\"/dev/null\" >\"$d/out\" 2>\"$d/err\"\n"
             "echo $? >\"$d/rc_\" && mv \"$d/rc_\" \"$d/rc\"\n");
  std::vector<std::string> cmd{"Z:\\bin\\sh", unix_path(dir / "run.sh"), d};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  std::wstring line = widen(krolib::quote_windows_argv(cmd));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi))
    throw std::runtime_error("cannot start the host's shell: " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  UnixResult r;
  if (!wait_until([&] { return fs::exists(dir / "rc"); }, timeout)) {
    r.timed_out = true;
    return r;
  }
  r.status = std::stoi(read_file(dir / "rc"));
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  return r;
}

std::vector<XWindow> x_windows() {
  const UnixResult r = run_unix({"xwininfo", "-root", "-tree"});
  if (r.timed_out || r.status != 0) throw std::runtime_error("xwininfo failed: " + r.err);
  // `     0xe00001 "Z:\tmp\mixer.exe": ("conhost.exe" "conhost.exe")  657x400+4+23  +4+23`; an unnamed
  // one reads `0x400002 (has no name): ()`.
  std::vector<XWindow> windows;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t id = line.find_first_not_of(' ');
    const std::size_t open = line.find(" \"");
    const std::size_t close = line.rfind("\": (");
    if (id == std::string_view::npos || line.substr(id, 2) != "0x" || open == std::string_view::npos ||
        close == std::string_view::npos || close <= open)
      continue;
    windows.push_back({std::string(line.substr(id, open - id)), std::string(line.substr(open + 2, close - open - 2))});
  }
  return windows;
}

bool x_window_viewable(const std::string& id) {
  const UnixResult r = run_unix({"xwininfo", "-id", id});
  if (r.timed_out || r.status != 0) throw std::runtime_error("xwininfo -id " + id + " failed: " + r.err);
  return r.out.find("Map State: IsViewable") != std::string::npos;
}

namespace {

std::uint32_t be32(const std::string& b, std::size_t at) {
  const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b.at(i))); };
  return u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
}

// The shift that brings a colour mask's lowest bit to bit 0 (0xff0000 => 16).
int mask_shift(std::uint32_t mask) {
  int s = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

Screenshot Screenshot::capture() {
  TempDir dir("kro-xwd");
  const fs::path file = dir / "screen.xwd";
  const UnixResult r = run_unix({"xwd", "-root", "-silent", "-out", unix_path(file)});
  if (r.timed_out || r.status != 0) throw std::runtime_error("xwd failed: " + r.err);
  const std::string b = read_file(file);

  // The header: 25 big-endian 32-bit fields (X11's XWDFileHeader), then the window name up to
  // header_size, then ncolors colour entries of 12 bytes, then the pixels.
  if (b.size() < 100) throw std::runtime_error("xwd file too short");
  const std::uint32_t header_size = be32(b, 0), format = be32(b, 8), width = be32(b, 16),
                      height = be32(b, 20), byte_order = be32(b, 28), bits_per_pixel = be32(b, 44),
                      bytes_per_line = be32(b, 48), red_mask = be32(b, 56), green_mask = be32(b, 60),
                      blue_mask = be32(b, 64), ncolors = be32(b, 76);
  constexpr std::uint32_t z_pixmap = 2;
  if (format != z_pixmap || (bits_per_pixel != 32 && bits_per_pixel != 24))
    throw std::runtime_error("xwd file of an unexpected pixel format");
  const std::size_t data = header_size + std::size_t{ncolors} * 12;
  if (b.size() < data + std::size_t{bytes_per_line} * height) throw std::runtime_error("xwd file truncated");

  Screenshot s;
  s._width = static_cast<int>(width);
  s._height = static_cast<int>(height);
  s._pixels.resize(std::size_t{width} * height);
  const std::size_t bytes = bits_per_pixel / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = data + std::size_t{y} * bytes_per_line + x * bytes;
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
        v |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));  // 0: LSBFirst
      }
      const auto channel = [&](std::uint32_t mask) { return (v & mask) >> mask_shift(mask); };
      s._pixels[std::size_t{y} * width + x] =
          channel(red_mask) << 16 | channel(green_mask) << 8 | channel(blue_mask);
    }
  }
  return s;
}

std::uint32_t Screenshot::rgb(int x, int y) const {
  if (x < 0 || y < 0 || x >= _width || y >= _height) throw std::out_of_range("pixel off the screen");
  return _pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(_width) + static_cast<std::size_t>(x)];
}

std::vector<ScreenRect> visible_windows_of(unsigned long pid) {
  struct Search {
    unsigned long pid;
    std::vector<ScreenRect> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        RECT r;
        if (owner == s->pid && IsWindowVisible(w) && GetWindowRect(w, &r))
          s->found.push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::optional<ShownBox> find_box(const std::string& title, unsigned long pid) {
  struct Search {
    std::wstring title;
    unsigned long pid;
    HWND found;
  } search{widen(title), pid, nullptr};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        wchar_t cls[16] = {};
        GetClassNameW(w, cls, 16);
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(w, text.data(), static_cast<int>(text.size()))));
        if (owner == s->pid && std::wstring(cls) == L"#32770" && text == s->title && IsWindowVisible(w)) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (!search.found) return std::nullopt;

  constexpr int text_control_id = 0xFFFF;  // the message box's static text, on Windows as in Wine
  const int length = GetWindowTextLengthW(GetDlgItem(search.found, text_control_id));
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(GetDlgItemTextW(search.found, text_control_id, text.data(), length + 1));
  // Wine's X11 driver keeps the X window of each top-level window as this property.
  const auto x_window = reinterpret_cast<std::uintptr_t>(GetPropW(search.found, L"__wine_x11_whole_window"));
  if (x_window == 0) return std::nullopt;  // not on the X server yet
  return ShownBox{narrow(text), std::to_string(x_window)};
}

bool press_key(const std::string& x_window, const std::string& key) {
  return run_unix({"xdotool", "key", "--window", x_window, key}).status == 0;
}

}  // namespace kro_wintest
