// The floor of the GUI benchmark: a bare Qt Widgets program that only opens a window like the
// supervisor's (400 x 400, frameless, on top, centred, filled with one colour) and runs its event
// loop for a while.
//   gui_bare [--stamp FILE] [--seconds S] [--repaint]
// --stamp FILE  once the window is shown, write the wall-clock time (system_clock nanoseconds) to
//               FILE (written as FILE_ and renamed, so a reader never sees half of it)
// --seconds S   run the event loop this long, then quit [default: 1]
// --repaint     repaint every 100 ms, as the supervisor's window does while it is visible
#include <QApplication>
#include <QColor>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

constexpr std::chrono::milliseconds repaint_period{100};

class BareWindow : public QMainWindow {
 public:
  explicit BareWindow(bool repaint) {
    resize(400, 400);
    if (repaint) startTimer(repaint_period);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setFixedSize(size());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->geometry().center() - rect().center());
    show();
  }

 protected:
  void timerEvent(QTimerEvent* /*event*/) override { update(); }
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setPen(QColor("#9999ff"));
    painter.setBrush(QColor("#9999ff"));
    painter.drawRect(painter.viewport());
  }
};

void write_stamp(const std::string& fn) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string tmp = fn + "_";
  std::ofstream(tmp) << ns << "\n";
  std::filesystem::rename(tmp, fn);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> stamp;
  double seconds = 1;
  bool repaint = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stamp" && i + 1 < argc) {
      stamp = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--repaint") {
      repaint = true;
    } else {
      std::fprintf(stderr, "usage: %s [--stamp FILE] [--seconds S] [--repaint]\n", argv[0]);
      return 2;
    }
  }
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  BareWindow window(repaint);
  if (stamp) write_stamp(*stamp);
  QTimer::singleShot(std::chrono::milliseconds(static_cast<long>(seconds * 1000)), &app,
                     &QCoreApplication::quit);
  return QApplication::exec();
}
