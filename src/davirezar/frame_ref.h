// The process-wide reference `frame` to the one operator window. The run sequence sets it before
// the worker starts; the worker reaches the window only through it, from its own thread, to ask
// for visibility. While no window exists the requests have no effect.
// Fixed by the installation's interface, kept as they are: `frame`, `_show`, `_hide`.
#pragma once

namespace davirezar {

class FrameRef {
 public:
  virtual ~FrameRef() = default;
  // Set the visibility request; safe from any thread, applied by the window on its next tick.
  virtual void _show() = 0;
  virtual void _hide() = 0;
};

void set_frame(FrameRef* f) noexcept;
FrameRef* frame() noexcept;

}  // namespace davirezar
