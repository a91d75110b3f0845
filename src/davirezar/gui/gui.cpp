#include "davirezar/gui/gui.h"

#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QString>
#include <QTimerEvent>

#include <optional>
#include <vector>

#include "davirezar/gui/frame_layout.h"
#include "davirezar/gui/gui_frame.h"
#include "davirezar/worker.h"

namespace davirezar {

namespace {

namespace layout = frame_layout;

QColor qcolor(const layout::Colour& c) { return QColor(c.red, c.green, c.blue); }

QRect qrect(const layout::Rect& r) { return QRect(r.x, r.y, r.width, r.height); }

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

bool boxes_can_be_seen() {
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(':', 0, 0);
  if (platform == "offscreen" || platform.startsWith("minimal")) return false;
  if (platform == "xcb") return qEnvironmentVariableIsSet("DISPLAY");
  if (platform.startsWith("wayland")) return qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
  if (!platform.isEmpty()) return true;
  return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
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
  load_bitmap(bitmap_fn, [this](const std::string& fn) {
    bmp.emplace(QString::fromStdString(fn));
    return !bmp->isNull();
  });

  const std::optional<layout::Size> image =
      _has_image() ? std::optional(layout::Size{bmp->width(), bmp->height()}) : std::nullopt;
  const layout::Size size = image.value_or(layout::no_image_size);
  resize(size.width, size.height);

  timer_id = startTimer(tick_period);
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);

  if (splash_mode) {
    setFixedSize(this->size());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect g = screen->geometry();
      const layout::Rect r = layout::window_rect(image, true, {g.x(), g.y(), g.width(), g.height()});
      move(r.x, r.y);
    }
    show();
  } else {
    showFullScreen();
  }
}

Frame::~Frame() = default;

double Frame::progress() const { return worker.get_progress(); }

void Frame::timerEvent(QTimerEvent* /*event*/) {
  const Tick tick = decide_tick(worker.is_alive());
  setVisible(tick.visible);
  if (tick.close) {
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
    painter.setPen(qcolor(layout::no_image_colour));
    painter.setBrush(qcolor(layout::no_image_colour));
    painter.drawRect(painter.viewport());
  }
  draw_progress(painter, progress());
}

// drawRect with the width-1 pen that setPen(QColor) gives covers one pixel more to the right and
// below than the rectangle's width and height, as the layout's figures count on.
void Frame::draw_progress(QPainter& painter, double filled) {
  const QRect viewport = painter.viewport();
  const layout::Bar bar = layout::bar_rects({viewport.width(), viewport.height()}, splash_mode, filled);

  painter.setPen(qcolor(layout::bar_background_colour));
  painter.setBrush(qcolor(layout::bar_background_colour));
  painter.drawRect(qrect(bar.background));

  painter.setPen(qcolor(layout::bar_fill_colour));
  painter.setBrush(qcolor(layout::bar_fill_colour));
  painter.drawRect(qrect(bar.fill));
}

void Frame::closeEvent(QCloseEvent* event) {
  log_close_event();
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
