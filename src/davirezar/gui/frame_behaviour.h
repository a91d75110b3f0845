// What the operator's window does, apart from what it looks like (frame_layout) and how a window
// system shows it (the backends, gui.cpp on Qt and gui_win.cpp on Win32): it keeps the worker's
// visibility request, decides on each 100 ms tick whether to apply it and repaint or to close
// because the worker has ended, and writes the window's log lines. No window-system type here.
// Fixed by the installation's interface, kept as they are: `_visible`, `_show`, `_hide`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "davirezar/frame_ref.h"

namespace davirezar {

// A backend's window derives from this: the worker reaches it as the FrameRef, and the backend
// asks it on each tick what to do.
class FrameBehaviour : public FrameRef {
 public:
  // The period of the window's one timer: visibility is applied and the bar repainted this often.
  static constexpr std::chrono::milliseconds tick_period{100};
  // How often the end of the session looks whether the worker has ended.
  static constexpr std::chrono::milliseconds end_of_session_poll{20};

  // Only store the request: the worker calls these from its own thread, and every window-system
  // call stays on the GUI thread, which applies the request on its next tick.
  void _show() final;
  void _hide() final;

 protected:
  struct Tick {
    bool visible = false;  // what the window is to be from now on
    bool close = false;    // the worker has ended: close the window instead of repainting it
    friend bool operator==(const Tick&, const Tick&) = default;
  };
  // The tick, given whether the worker thread still runs. Logs the closing line when it closes.
  Tick decide_tick(bool worker_alive) const;

  // Loads the splash image through `load` (true when it gave a usable image) and logs what was
  // asked for and what came of it. Without a path `load` is not called.
  static void load_bitmap(const std::optional<std::string>& bitmap_fn,
                          const std::function<bool(const std::string&)>& load);

  // The close handler's line, whoever closes the window.
  static void log_close_event();

  // The session ends (shut-down, restart, log-off), and the system ends the process once the
  // window has answered: INFO "the session ends, quitting", a quit request, and back only when
  // the worker has stopped every program (`worker_alive` false), as the answer must wait for it.
  static void end_of_session(const std::function<bool()>& worker_alive);

  // The Restart Manager asks the window to close (an installer replaces a file in use) and is
  // refused with one INFO line; nothing stops. If it ends the process all the same, a WARNING
  // says that the programs are left running without their supervisor.
  static void refuse_close_app();
  static void closed_by_restart_manager();

 private:
  // Written by the worker thread, read by the GUI thread on each tick.
  std::atomic<bool> _visible{false};
};

}  // namespace davirezar
