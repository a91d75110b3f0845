#include "davirezar/gui.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QString>
#include <QTimerEvent>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "davirezar/gui_frame.h"
#include "davirezar/worker.h"
#include "krolib/logging.h"

namespace davirezar {

namespace {

const QColor no_image_colour{"#9999ff"};
const QColor bar_background_colour{"#000055"};
const QColor bar_fill_colour{"#5555ff"};

// Truncates towards zero like a cast, but a fraction that is not a number, or so large that the
// width leaves int's range, cannot make the cast undefined.
int truncated_width(double width) {
  if (!std::isfinite(width)) return 0;
  constexpr double lo = std::numeric_limits<int>::min();
  constexpr double hi = std::numeric_limits<int>::max();
  return static_cast<int>(std::trunc(std::clamp(width, lo, hi)));
}

}  // namespace

// ---- GuiApplication --------------------------------------------------------------------------

struct GuiApplication::Impl {
  // QApplication keeps references to argc and argv for its whole life, so they live beside it.
  int argc;
  std::vector<char*> argv;
  QApplication app;

  Impl(int argc_, char** argv_)
      : argc(argc_ > 1 ? argc_ - 1 : 0),
        argv(make_argv(argc_, argv_)),
        app(argc, argv.data()) {}

  static std::vector<char*> make_argv(int argc_, char** argv_) {
    std::vector<char*> v;
    for (int i = 1; i < argc_; ++i) v.push_back(argv_[i]);
    v.push_back(nullptr);
    return v;
  }
};

GuiApplication::GuiApplication(int argc, char** argv) : _impl(std::make_unique<Impl>(argc, argv)) {}
GuiApplication::~GuiApplication() = default;

int GuiApplication::exec() { return QApplication::exec(); }

std::unique_ptr<FrameRef> create_frame(const std::optional<std::string>& bitmap_fn,
                                       bool splash_mode, const WorkerThread& worker) {
  return std::make_unique<Frame>(bitmap_fn, splash_mode, worker);
}

void show_critical(const std::string& title, const std::string& text) {
  QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text));
}

void show_information(const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                  QMessageBox::Ok);
  // The operator only acknowledges the message: Enter and Escape both close the box.
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();
}

// ---- Frame -----------------------------------------------------------------------------------

Frame::Frame(const std::optional<std::string>& bitmap_fn, bool splash_mode_,
             const WorkerThread& worker_)
    : splash_mode(splash_mode_), worker(worker_) {
  if (bitmap_fn) {
    krolib::log::info(fmt::format("loading bitmap from {}", *bitmap_fn));
    bmp.emplace(QString::fromStdString(*bitmap_fn));
    if (bmp->isNull()) krolib::log::error("failed to load bitmap!");
  } else {
    krolib::log::info("no bitmap path specified!");
  }

  if (_has_image())
    resize(bmp->size());
  else
    resize(400, 400);

  timer_id = startTimer(tick_period);
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);

  if (splash_mode) {
    setFixedSize(size());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->geometry().center() - rect().center());
    show();
  } else {
    showFullScreen();
  }
}

Frame::~Frame() = default;

void Frame::_show() { _visible.store(true); }
void Frame::_hide() { _visible.store(false); }

double Frame::progress() const { return worker.get_progress(); }

void Frame::timerEvent(QTimerEvent* /*event*/) {
  setVisible(_visible.load());
  if (!worker.is_alive()) {
    krolib::log::info("detected end of worker thread, closing myself");
    close();
    return;
  }
  update();
}

void Frame::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  if (_has_image()) {
    painter.drawPixmap(0, 0, *bmp);
  } else {
    painter.setPen(no_image_colour);
    painter.setBrush(no_image_colour);
    painter.drawRect(painter.viewport());
  }
  draw_progress(painter, progress());
}

// drawRect with the width-1 pen that setPen(QColor) gives covers one pixel more to the right and
// below than the rectangle's width and height; the bar's figures count on that. Example, a 400 x
// 400 splash window: background (12, 378, 376, 14), fill (14, 380, 372 * filled, 10).
void Frame::draw_progress(QPainter& painter, double filled) {
  const int w = painter.viewport().width();
  const int h = painter.viewport().height();
  const int m = splash_mode ? bar_height + border : margin;
  const int top = h - (m + bar_height);

  painter.setPen(bar_background_colour);
  painter.setBrush(bar_background_colour);
  painter.drawRect(m, top, w - 2 * m, bar_height + 2 * border);

  painter.setPen(bar_fill_colour);
  painter.setBrush(bar_fill_colour);
  painter.drawRect(m + border, top + border,
                   truncated_width(static_cast<double>(w - 2 * m - 2 * border) * filled), bar_height);
}

void Frame::closeEvent(QCloseEvent* event) {
  krolib::log::debug("closeEvent");
  // A second close (from outside, after the window closed itself) finds the timer stopped.
  if (timer_id != 0) killTimer(timer_id);
  timer_id = 0;
  QMainWindow::closeEvent(event);
  // Qt 6.4 ends the event loop only when the last *visible* window closes. The window can close
  // while hidden: the worker may end between its _hide() and its next _show() (an error), and a
  // close request from outside can reach a hidden window too. Either way the run sequence must
  // go on to its shutdown, so the loop is ended here. Outside the event loop this does nothing.
  QCoreApplication::quit();
}

}  // namespace davirezar
