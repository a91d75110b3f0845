// The operator's side of the supervisor: the application object with its event loop, the splash
// or full-screen window and the two modal message boxes. Two backends, one chosen at build time:
// Qt Widgets (gui.cpp, `Frame` with its Qt types in gui_frame.h) and Win32 (gui_win.cpp); both
// draw from frame_layout and tick by frame_behaviour. No window-system type appears here, so the
// run sequence stays free of them. A splash image that cannot be loaded is logged and the window goes on without it;
// nothing here throws except on allocation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "davirezar/frame_ref.h"

namespace davirezar {

class WorkerThread;

// The application object. It must exist before the window and before either message box, and
// outlive them. One at a time per process.
class GuiApplication {
 public:
  // `argc` and `argv` as the process got them: Qt is given only the arguments after the program's
  // path (so Qt takes the first of those as its application name); Win32 needs none.
  GuiApplication(int argc, char** argv);
  ~GuiApplication();
  GuiApplication(const GuiApplication&) = delete;
  GuiApplication& operator=(const GuiApplication&) = delete;

  // Runs the event loop until it ends: when the window has closed, whether it closed itself
  // (worker ended) or was closed from outside. Returns the loop's exit code (0).
  int exec();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// The window `Frame(bitmap_fn, splash_mode, worker)`, shown at once. From its first tick it
// follows the visibility request, and it closes itself once `worker` is no longer alive, so the
// worker must be started before the event loop runs. `worker` is not owned and must outlive the
// window; the window must be destroyed before the application object.
std::unique_ptr<FrameRef> create_frame(const std::optional<std::string>& bitmap_fn,
                                       bool splash_mode, const WorkerThread& worker);

// Message boxes without a parent window; each returns once the operator has closed it.
void show_critical(const std::string& title, const std::string& text);

// Whether a box would reach anyone: always on Win32; on Qt only with a platform that has a screen
// (not "offscreen" or "minimal") and, for X11 or Wayland, a display named, since Qt ends the
// process when its application object finds none. Read before the application object exists.
bool boxes_can_be_seen();
void show_information(const std::string& title, const std::string& text);

}  // namespace davirezar
