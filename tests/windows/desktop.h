// The operator's side of a Wine session, seen from a test that runs under Wine: a program started
// as Explorer starts one, the host's own programs (xdotool, xwd, curl) run on Linux, the X
// server's screen read back from an `xwd` capture, and the top-level windows of other processes
// (the loader's window, its message boxes) found through Win32. Helpers throw std::runtime_error
// when something they need cannot be made or read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace kro_wintest {

// A program started with DETACHED_PROCESS and no inherited handles, as Explorer starts a GUI
// program: no console, no standard streams. Killed at destruction if it still runs.
class DetachedProcess {
 public:
  DetachedProcess(const std::vector<std::string>& argv, const fs::path& cwd);
  // Started from the host's shell instead, as `wine64 PROGRAM ARGS` with WINEDEBUG=`channels`
  // (plus "+pid") and its Unix standard error in `trace`: Wine writes its debug channels there, a
  // stream that no Windows handle reaches, whatever the parent passes. Found by its image name
  // among the processes that were not there before the start (at most 20 s).
  static std::unique_ptr<DetachedProcess> traced(const std::vector<std::string>& argv, const fs::path& cwd,
                                                 const std::string& channels, const fs::path& trace);
  ~DetachedProcess();
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;

  unsigned long pid() const { return _pid; }
  bool running() const;
  // The exit code, or nullopt when the program still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 60s) const;
  // Ends it at once, as Task Manager's "End task" or `taskkill /F` do (TerminateProcess).
  void terminate() const;

 private:
  DetachedProcess(void* process, unsigned long pid) : _process(process), _pid(pid) {}
  void* _process;  // HANDLE
  unsigned long _pid;
};

// The host's name of a Windows path, by Wine's own drive mapping ("Z:\\tmp\\a" => "/tmp/a").
std::string unix_path(const fs::path& p);

struct UnixResult {
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a Linux program (argv[0] found on the host's PATH, standard input empty) and waits at most
// `timeout` for its end. Wine hands an ELF file given to CreateProcess to the host, but the handle
// it returns does not follow the host program, so a shell around it writes the exit status to a
// file once the program has ended, and that file is waited for.
UnixResult run_unix(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

// The X server's named windows (`xwininfo -root -tree`), mapped or not, with the names Wine gives
// them: a console window is titled with its program's path ("Z:\tmp\home\mixer.exe").
struct XWindow {
  std::string id;
  std::string name;
};
std::vector<XWindow> x_windows();
// True when the X window is mapped and not inside an unmapped one (`xwininfo -id`: IsViewable).
bool x_window_viewable(const std::string& id);

// The X server's whole screen, captured with `xwd -root` and decoded (ZPixmap, 24 or 32 bits per
// pixel, either byte order).
class Screenshot {
 public:
  static Screenshot capture();
  int width() const { return _width; }
  int height() const { return _height; }
  // 0xRRGGBB
  std::uint32_t rgb(int x, int y) const;

 private:
  int _width = 0;
  int _height = 0;
  std::vector<std::uint32_t> _pixels;
};

struct ScreenRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The visible top-level windows of process `pid`, in screen coordinates (without a window
// manager the X window stands where Win32 puts it).
std::vector<ScreenRect> visible_windows_of(unsigned long pid);

// A visible message box of process `pid`, found by its exact title: the text of its static
// control, read through Win32 as UTF-16 and given as UTF-8, and the X window that shows it.
// Boxes of other processes on the same desktop (other tests') are passed over.
struct ShownBox {
  std::string text;
  std::string x_window;
};
std::optional<ShownBox> find_box(const std::string& title, unsigned long pid);

// Presses `key` (an X key name: "Return", "Escape") on the X window, as the operator's keyboard
// would; true when xdotool could send it.
bool press_key(const std::string& x_window, const std::string& key);

}  // namespace kro_wintest
