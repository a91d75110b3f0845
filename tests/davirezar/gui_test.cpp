// The real window on Qt's offscreen platform (one 1920 x 1080 screen), pixels read from grab(),
// driven by a real worker thread over an empty program set.
#include <QApplication>
#include <QColor>
#include <QEventLoop>
#include <QImage>
#include <QPalette>
#include <QTimer>
#include <QTimerEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "davirezar/frame_ref.h"
#include "davirezar/gui/gui.h"
#include "davirezar/gui/gui_frame.h"
#include "davirezar/main.h"
#include "davirezar/program_set.h"
#include "davirezar/worker.h"
#include "support/frame_rows.h"
#include "support/in_order.h"
#include "support/testing.h"

namespace {

using namespace davirezar;
using namespace kro_testing;

constexpr QRgb no_image_rgb = 0x9999ff;
constexpr QRgb background_rgb = 0x000055;
constexpr QRgb fill_rgb = 0x5555ff;
constexpr QRgb image_rgb = 0xc03020;
constexpr QRgb image_corner_rgb = 0x20c030;

// The one Qt application object of this test program. The screen is the size of the full-screen
// figures worked out for a real operator's display.
void ensure_app() {
  static GuiApplication* app = [] {
    static TempDir dir;
    write_file(dir / "screens.json",
               R"({"screens": [{"name": "kro", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
               R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + (dir / "screens.json").string()).c_str());
    static char arg0[] = "gui_test";
    static char* argv[] = {arg0, nullptr};
    return new GuiApplication(1, argv);
  }();
  (void)app;
}

// Observes the window from inside, as Qt's own CloseEventSplash does: counts ticks and closes,
// can drive one tick by hand, and can paint a fixed fraction instead of the worker's.
class TestFrame : public Frame {
 public:
  using Frame::Frame;

  void tick() {
    QTimerEvent event(timer_id);
    timerEvent(&event);
  }

  std::optional<double> fixed_progress;
  int ticks = 0;
  int close_events = 0;
  bool visible_at_close = false;

 protected:
  double progress() const override { return fixed_progress ? *fixed_progress : Frame::progress(); }
  void timerEvent(QTimerEvent* event) override {
    ++ticks;
    Frame::timerEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    ++close_events;
    visible_at_close = isVisible();
    Frame::closeEvent(event);
  }
};

// The smallest rectangle holding every pixel of colour `rgb`, empty when there is none.
QRect bounds_of(const QImage& grabbed, QRgb rgb) {
  const QImage img = grabbed.convertToFormat(QImage::Format_RGB32);
  QRect r;
  for (int y = 0; y < img.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); ++x)
      if ((line[x] & 0xffffff) == rgb) r |= QRect(x, y, 1, 1);
  }
  return r;
}

QRgb rgb_at(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xffffff; }

// A rectangle as drawRect covers it with a width-1 pen: one pixel more each way.
QRect covered(int x, int y, int w, int h) { return QRect(x, y, w + 1, h + 1); }

// Runs the event loop until `cond` holds (or a deadline passes).
bool process_until(const std::function<bool()>& cond) {
  return wait_until([&] {
    QCoreApplication::processEvents();
    return cond();
  });
}

// Runs the event loop for `period`, for checks that something does NOT happen.
void process_for(std::chrono::milliseconds period) {
  QEventLoop loop;
  QTimer::singleShot(period, &loop, &QEventLoop::quit);
  loop.exec();
}

// Ends a run of the event loop that has hung with status 99, so a failure cannot stall the suite.
class Watchdog {
 public:
  Watchdog() {
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, [] { QCoreApplication::exit(watchdog_status); });
    _timer.start(std::chrono::milliseconds(10s));
  }
  static constexpr int watchdog_status = 99;

 private:
  QTimer _timer;
};

// A splash image: one colour with a different top-left pixel, so that its placement shows.
std::string write_image(const TempDir& dir, int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor::fromRgb(image_rgb));
  img.setPixel(0, 0, QColor::fromRgb(image_corner_rgb).rgb());
  const std::string fn = (dir / "splash.png").string();
  EXPECT_TRUE(img.save(QString::fromStdString(fn)));
  return fn;
}

// Every test has a running worker over an empty program set, so the window's ticks find it alive
// until the test ends it. The window is not registered as the process-wide frame unless a test
// wants the worker's own visibility requests to reach it.
class FrameTest : public ::testing::Test {
 protected:
  FrameTest() {
    ensure_app();
    worker.start();
    // Past its start phase before a test registers a window: its _show() and _hide() would
    // otherwise reach that window in the midst of a test's own worker.
    EXPECT_TRUE(wait_until([&] { return log.contains("INFO: all programs started, entering monitoring loop"); }));
  }
  ~FrameTest() override {
    set_frame(nullptr);
    worker.quit();
    worker.join();
  }

  WorkerThread worker{std::make_shared<ProgramSet>(), {}, ".",
                      WorkerSettings{std::chrono::milliseconds(10), std::chrono::milliseconds(10)}};
  TempDir dir;
  LogCapture log;
};

TEST_F(FrameTest, WithoutAUsableImageIsA400PixelSquareFilledWith9999ff) {
  for (const auto& row : kro_frame_rows::unusable_image_rows(dir)) {
    SCOPED_TRACE(row.name);
    TestFrame frame(row.bitmap_fn, true, worker);
    frame.fixed_progress = 0.0;
    EXPECT_TRUE(appear_in_order(log.records(), row.records));
    EXPECT_EQ(frame.size(), QSize(400, 400));
    EXPECT_TRUE(frame.isVisible());

    const QImage img = frame.grab().toImage();
    ASSERT_EQ(img.size(), QSize(400, 400));
    EXPECT_EQ(bounds_of(img, no_image_rgb), QRect(0, 0, 400, 400));
    EXPECT_EQ(rgb_at(img, 399, 399), no_image_rgb);
    EXPECT_EQ(rgb_at(img, 11, 385), no_image_rgb);
    EXPECT_EQ(bounds_of(img, background_rgb), covered(12, 378, 376, 14));
  }
}

TEST_F(FrameTest, SplashModeShowsAnImageAtItsSizeFixedAndCentredOnTheScreen) {
  const std::string fn = write_image(dir, 600, 300);
  TestFrame frame(fn, true, worker);
  frame.fixed_progress = 0.0;

  EXPECT_TRUE(log.contains("INFO: loading bitmap from " + fn));
  EXPECT_FALSE(log.contains("ERROR: failed to load bitmap!"));
  EXPECT_TRUE(frame.isVisible());
  EXPECT_EQ(frame.size(), QSize(600, 300));
  EXPECT_EQ(frame.minimumSize(), QSize(600, 300));
  EXPECT_EQ(frame.maximumSize(), QSize(600, 300));
  // Screen centre (959, 539) minus the window's rect centre (299, 149), as Qt computes centres.
  EXPECT_EQ(frame.pos(), QPoint(660, 390));
  EXPECT_TRUE(frame.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(frame.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

  const QImage img = frame.grab().toImage();
  ASSERT_EQ(img.size(), QSize(600, 300));
  EXPECT_EQ(rgb_at(img, 0, 0), image_corner_rgb);
  EXPECT_EQ(rgb_at(img, 599, 299), image_rgb);
  EXPECT_EQ(bounds_of(img, no_image_rgb), QRect());
  EXPECT_EQ(bounds_of(img, background_rgb), covered(12, 278, 576, 14));
}

TEST_F(FrameTest, FullScreenModeCoversTheScreenWithTheImageAtTopLeftUnscaled) {
  const std::string fn = write_image(dir, 600, 300);
  struct Row {
    const char* name;
    std::optional<std::string> bitmap_fn;
  };
  const Row rows[] = {{"no image", std::nullopt}, {"600 x 300 image", fn}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestFrame frame(row.bitmap_fn, false, worker);
    frame.fixed_progress = 0.0;
    EXPECT_TRUE(frame.isFullScreen());
    ASSERT_TRUE(process_until([&] { return frame.geometry() == QRect(0, 0, 1920, 1080); }))
        << frame.geometry().x() << "," << frame.geometry().y() << " " << frame.width() << "x"
        << frame.height();

    const QImage img = frame.grab().toImage();
    ASSERT_EQ(img.size(), QSize(1920, 1080));
    if (row.bitmap_fn) {
      EXPECT_EQ(rgb_at(img, 0, 0), image_corner_rgb);
      EXPECT_EQ(rgb_at(img, 599, 299), image_rgb);
      // Outside the image the window keeps its palette's background.
      const QRgb window_rgb = frame.palette().color(QPalette::Window).rgb() & 0xffffff;
      EXPECT_EQ(rgb_at(img, 600, 0), window_rgb);
      EXPECT_EQ(rgb_at(img, 1919, 1079), window_rgb);
    } else {
      EXPECT_EQ(bounds_of(img, no_image_rgb), QRect(0, 0, 1920, 1080));
    }
    EXPECT_EQ(bounds_of(img, background_rgb), covered(80, 990, 1760, 14));
  }
}

TEST_F(FrameTest, BarFillsTheShareOfRunningProgramsTruncatedToWholePixels) {
  struct Row {
    const char* name;
    bool splash_mode;
    double progress;
    QRect background;
    QRect fill;
  };
  const Row rows[] = {
      {"splash, none running", true, 0.0, covered(12, 378, 376, 14), covered(14, 380, 0, 10)},
      {"splash, half running", true, 0.5, covered(12, 378, 376, 14), covered(14, 380, 186, 10)},
      {"splash, one of three", true, 1.0 / 3, covered(12, 378, 376, 14), covered(14, 380, 124, 10)},
      {"splash, all running", true, 1.0, covered(12, 378, 376, 14), covered(14, 380, 372, 10)},
      {"full screen, half", false, 0.5, covered(80, 990, 1760, 14), covered(82, 992, 878, 10)},
      {"full screen, all", false, 1.0, covered(80, 990, 1760, 14), covered(82, 992, 1756, 10)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestFrame frame(std::nullopt, row.splash_mode, worker);
    frame.fixed_progress = row.progress;
    if (!row.splash_mode) {
      ASSERT_TRUE(process_until([&] { return frame.size() == QSize(1920, 1080); }));
    }

    const QImage img = frame.grab().toImage();
    EXPECT_EQ(bounds_of(img, background_rgb), row.background);
    EXPECT_EQ(bounds_of(img, fill_rgb), row.fill);
    // The background's border stays visible right of the fill, even when full.
    EXPECT_EQ(rgb_at(img, row.fill.right() + 1, row.fill.center().y()), background_rgb);
    EXPECT_EQ(rgb_at(img, row.background.right(), row.fill.center().y()), background_rgb);
  }
}

TEST_F(FrameTest, PaintsTheWorkersProgress) {
  // An empty program set has progress 0: the fill is the one-pixel edge of a zero-wide rectangle.
  TestFrame frame(std::nullopt, true, worker);
  const QImage img = frame.grab().toImage();
  EXPECT_EQ(bounds_of(img, fill_rgb), covered(14, 380, 0, 10));
}

TEST_F(FrameTest, VisibilityFollowsTheRequestOnTheNextTick) {
  TestFrame frame(std::nullopt, true, worker);
  EXPECT_TRUE(frame.isVisible());  // from construction until the first tick

  frame.tick();  // no request yet: hidden
  EXPECT_FALSE(frame.isVisible());
  frame._show();
  EXPECT_FALSE(frame.isVisible());  // stored only; applied by the tick
  frame.tick();
  EXPECT_TRUE(frame.isVisible());
  frame._hide();
  frame.tick();
  EXPECT_FALSE(frame.isVisible());

  // The same through the window's own timer, with the request set from another thread.
  const int ticks_before = frame.ticks;
  krolib::Thread requester("requester", [&] { frame._show(); });
  requester.start();
  requester.join();
  EXPECT_TRUE(process_until([&] { return frame.isVisible(); }));
  EXPECT_EQ(frame.ticks, ticks_before + 1);
  EXPECT_EQ(frame.close_events, 0);
}

TEST_F(FrameTest, ClosesItselfWhenTheWorkerEndsAndTheEventLoopEndsAlsoWhileHidden) {
  struct Row {
    const char* name;
    bool registered;  // the worker's own _show()/_hide() reach the window
    bool visible_at_close;
  };
  // Registered, the worker's last act before it stops the programs is _show(). Unregistered, the
  // request stays false, as when an error ends the worker between its _hide() and its next _show().
  const Row rows[] = {{"shown", true, true}, {"hidden", false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerThread short_worker(std::make_shared<ProgramSet>(), {}, ".",
                              WorkerSettings{std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
    TestFrame frame(std::nullopt, true, short_worker);
    if (row.registered) set_frame(&frame);
    short_worker.start();
    short_worker.quit();

    Watchdog watchdog;
    EXPECT_EQ(QApplication::exec(), 0);
    set_frame(nullptr);
    short_worker.join();

    EXPECT_EQ(frame.close_events, 1);
    EXPECT_EQ(frame.visible_at_close, row.visible_at_close);
    EXPECT_FALSE(frame.isVisible());
    const auto records = log.records();
    const auto closing = std::find(records.begin(), records.end(),
                                   "INFO: detected end of worker thread, closing myself");
    ASSERT_NE(closing, records.end());
    EXPECT_EQ(std::find(closing, records.end(), "DEBUG: closeEvent"), closing + 1);

    // The close stopped the timer: no tick follows.
    const int ticks = frame.ticks;
    process_for(3 * Frame::tick_period);
    EXPECT_EQ(frame.ticks, ticks);
  }
}

TEST_F(FrameTest, ClosingFromOutsideStopsTheTicksAndEndsTheEventLoopWhileTheWorkerRuns) {
  struct Row {
    const char* name;
    bool visible;
  };
  // A close request can reach the window while the worker keeps it hidden (between the start
  // and the stop phase); the event loop must end then too.
  const Row rows[] = {{"shown", true}, {"hidden", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestFrame frame(std::nullopt, true, worker);
    if (row.visible) frame._show();
    QTimer::singleShot(3 * Frame::tick_period, &frame, [&] { frame.close(); });

    Watchdog watchdog;
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(worker.is_alive());
    EXPECT_EQ(frame.close_events, 1);
    EXPECT_EQ(frame.visible_at_close, row.visible);
    EXPECT_FALSE(log.contains("INFO: detected end of worker thread, closing myself"));
    EXPECT_TRUE(log.contains("DEBUG: closeEvent"));

    // Later requests are stored and never applied: no tick follows.
    const int ticks = frame.ticks;
    EXPECT_GE(ticks, 1);
    frame._show();
    process_for(3 * Frame::tick_period);
    EXPECT_EQ(frame.ticks, ticks);
    EXPECT_FALSE(frame.isVisible());
  }
}

}  // namespace

namespace {

TEST(StartUpFailureBox, NamesTheReasonAndTheLogFileInCzech) {
  const struct {
    const char* name;
    std::string reason;
    std::string text;
  } cases[] = {
      {"no datadir", "no datadir",
       "Spuštění se nezdařilo: no datadir\n\nPodrobnosti najdete v souboru /kro7/log/loader.log."},
      {"a Windows-1250 name", "file /kro7/loader/data/m\xe8.ini does not exist",
       "Spuštění se nezdařilo: file /kro7/loader/data/mč.ini does not exist\n\n"
       "Podrobnosti najdete v souboru /kro7/log/loader.log."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_up_failure_text(c.reason, "/kro7/log/loader.log"), c.text);
  }
  // A long reason is cut at a character, not inside one.
  std::string reason = "x";
  while (reason.size() < 2 * start_up_failure_reason_size) reason += "ř";
  const std::string text = start_up_failure_text(reason, "/kro7/log/loader.log");
  const std::string head = "Spuštění se nezdařilo: ";
  const std::string shown = text.substr(head.size(), text.find("…") - head.size());
  EXPECT_EQ(shown.size(), start_up_failure_reason_size - 1);
  EXPECT_TRUE(shown.ends_with("ř"));
}

TEST(StartUpFailureBox, IsShownOnlyWhereAScreenCanShowIt) {
  const struct {
    const char* name;
    std::optional<std::string> platform, display, wayland;
    bool seen;
  } cases[] = {
      {"offscreen", "offscreen", ":1", std::nullopt, false},
      {"offscreen with its options", "offscreen:configfile=/tmp/s.json", ":1", std::nullopt, false},
      {"minimal", "minimal", ":1", std::nullopt, false},
      {"xcb with a display", "xcb", ":1", std::nullopt, true},
      {"xcb without one", "xcb", std::nullopt, std::nullopt, false},
      {"wayland with a display", "wayland", std::nullopt, "wayland-0", true},
      {"no platform, an X display", std::nullopt, ":1", std::nullopt, true},
      {"no platform, no display", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
    const ScopedEnv display("DISPLAY", c.display);
    const ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(boxes_can_be_seen(), c.seen);
  }
}

}  // namespace
