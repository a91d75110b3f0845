// Frame: the supervisor's only window, frameless and on top, as a centred splash window or covering
// the screen. It paints the splash image (or a plain "#9999ff" area) and a progress bar of the
// share of running programs, applies the worker's visibility request every 100 ms, and closes
// itself, ending the event loop, once the worker thread has ended. An unreadable image is logged
// at ERROR and the window goes on without it. Qt types live here; callers use gui.h.
// Fixed by the installation's interface, kept as they are: `Frame(bitmap_fn, splash_mode,
// worker)` and Qt's handlers `closeEvent`, `timerEvent`, `paintEvent`.
#pragma once

#include <QMainWindow>
#include <QPixmap>

#include <optional>
#include <string>

#include "davirezar/gui/frame_behaviour.h"

class QPainter;

namespace davirezar {

class WorkerThread;

class Frame : public QMainWindow, public FrameBehaviour {
 public:
  // Shows the window at once (centred and fixed in splash mode, full screen otherwise).
  Frame(const std::optional<std::string>& bitmap_fn, bool splash_mode, const WorkerThread& worker);
  ~Frame() override;

  // Paints the bar for the fraction `filled` (not clamped) into the painter's viewport.
  void draw_progress(QPainter& painter, double filled);

  const bool splash_mode;
  const WorkerThread& worker;
  // Absent without an image path, a null pixmap when loading failed; either way no image.
  std::optional<QPixmap> bmp;
  int timer_id = 0;

 protected:
  // The fraction painted on each repaint; the worker's share of running programs.
  virtual double progress() const;

  void closeEvent(QCloseEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _has_image() const { return bmp && !bmp->isNull(); }
};

}  // namespace davirezar
