// The Win32 window and boxes under Wine, on a real X display: the window's place and styles from
// the window manager's side, its pixels as PrintWindow captures them, images written and read back
// through WIC, its ticks driven by the message loop with a real worker over an empty program set;
// the boxes' text and icon as another thread finds them. The figures themselves are the layout's
// (tests/davirezar/frame_layout_test); here they must reach the screen. Without a display for the
// Wine session every test skips.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "davirezar/gui/frame_layout.h"
#include "davirezar/frame_ref.h"
#include "davirezar/gui/gui.h"
#include "davirezar/program_set.h"
#include "davirezar/worker.h"
#include "support.h"
#include "support/frame_rows.h"
#include "support/in_order.h"

namespace {

using namespace kro_wintest;
using namespace davirezar;
namespace layout = davirezar::frame_layout;

constexpr std::uint32_t no_image_rgb = 0x9999ff;
constexpr std::uint32_t background_rgb = 0x000055;
constexpr std::uint32_t fill_rgb = 0x5555ff;
constexpr std::uint32_t image_rgb = 0xc03020;
constexpr std::uint32_t image_corner_rgb = 0x20c030;
constexpr int watchdog_status = 99;

// The client area's pixels as 0xRRGGBB.
struct Capture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

Capture capture(HWND hwnd) {
  RECT client{};
  GetClientRect(hwnd, &client);
  Capture c;
  c.width = client.right;
  c.height = client.bottom;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = c.width;
  info.bmiHeader.biHeight = -c.height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HDC screen = GetDC(nullptr);
  const HDC mem = CreateCompatibleDC(screen);
  const HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  const HGDIOBJ old = SelectObject(mem, dib);
  EXPECT_TRUE(PrintWindow(hwnd, mem, PW_CLIENTONLY));
  GdiFlush();
  const auto* p = static_cast<const std::uint32_t*>(bits);
  c.pixels.assign(p, p + static_cast<std::size_t>(c.width) * c.height);
  for (auto& px : c.pixels) px &= 0xffffff;
  SelectObject(mem, old);
  DeleteObject(dib);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return c;
}

// The smallest box holding every pixel of colour `rgb`; all zero when there is none.
layout::PixelBox bounds_of(const Capture& c, std::uint32_t rgb) {
  layout::PixelBox box{c.width, c.height, 0, 0};
  bool any = false;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      if (c.at(x, y) == rgb) {
        any = true;
        box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1), std::max(box.bottom, y + 1)};
      }
  return any ? box : layout::PixelBox{};
}

bool near_colour(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance)
      return false;
  return true;
}

template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

// A w x h picture of image_rgb with image_corner_rgb at the top left, in the given container,
// written through WIC's own encoder.
void write_image(const fs::path& path, const GUID& container, int w, int h) {
  Released<IWICImagingFactory> factory;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IWICImagingFactory, reinterpret_cast<void**>(&factory.p))));
  Released<IWICStream> stream;
  ASSERT_TRUE(SUCCEEDED(factory.p->CreateStream(&stream.p)));
  ASSERT_TRUE(SUCCEEDED(stream.p->InitializeFromFilename(path.wstring().c_str(), GENERIC_WRITE)));
  Released<IWICBitmapEncoder> encoder;
  ASSERT_TRUE(SUCCEEDED(factory.p->CreateEncoder(container, nullptr, &encoder.p)));
  ASSERT_TRUE(SUCCEEDED(encoder.p->Initialize(stream.p, WICBitmapEncoderNoCache)));
  Released<IWICBitmapFrameEncode> frame;
  Released<IPropertyBag2> options;
  ASSERT_TRUE(SUCCEEDED(encoder.p->CreateNewFrame(&frame.p, &options.p)));
  ASSERT_TRUE(SUCCEEDED(frame.p->Initialize(options.p)));
  ASSERT_TRUE(SUCCEEDED(frame.p->SetSize(static_cast<UINT>(w), static_cast<UINT>(h))));
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  ASSERT_TRUE(SUCCEEDED(frame.p->SetPixelFormat(&format)));
  ASSERT_TRUE(IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) << "the encoder wants another pixel format";
  const UINT stride = static_cast<UINT>((w * 3 + 3) & ~3);
  std::vector<BYTE> rows(static_cast<std::size_t>(stride) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t rgb = x == 0 && y == 0 ? image_corner_rgb : image_rgb;
      BYTE* px = &rows[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3];
      px[0] = static_cast<BYTE>(rgb);
      px[1] = static_cast<BYTE>(rgb >> 8);
      px[2] = static_cast<BYTE>(rgb >> 16);
    }
  ASSERT_TRUE(SUCCEEDED(frame.p->WritePixels(static_cast<UINT>(h), stride, static_cast<UINT>(rows.size()), rows.data())));
  ASSERT_TRUE(SUCCEEDED(frame.p->Commit()));
  ASSERT_TRUE(SUCCEEDED(encoder.p->Commit()));
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) continue;  // a loop of the test's own ends with the test's wait
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

bool pump_until(const std::function<bool()>& cond) {
  return wait_until([&] {
    pump();
    return cond();
  });
}

// The top-level window of this process with the class and title given (any title when null):
// loader.exe's own windows and boxes may be on the same Wine desktop while this test runs.
HWND find_own_window(const wchar_t* window_class, const wchar_t* title) {
  for (HWND h = FindWindowExW(nullptr, nullptr, window_class, title); h != nullptr;
       h = FindWindowExW(nullptr, h, window_class, title)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == GetCurrentProcessId()) return h;
  }
  return nullptr;
}

// The one window of the process, whoever made it.
HWND find_frame() { return find_own_window(L"morvane_loader_frame", nullptr); }

layout::Rect window_rect(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

layout::Rect primary_monitor() {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  const RECT& r = info.rcMonitor;
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Ends a message loop that hangs with watchdog_status, so that a failure cannot stall the suite.
class Watchdog {
 public:
  Watchdog() : _id(SetTimer(nullptr, 0, 10000, [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(watchdog_status); })) {}
  ~Watchdog() { KillTimer(nullptr, _id); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  UINT_PTR _id;
};

// Windows exist only when Wine has a display: DISPLAY set for the whole Wine session.
bool can_create_windows() {
  const HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_create_windows()) GTEST_SKIP() << "no display: start the Wine session with DISPLAY set (Xvfb)";
    worker.start();
  }
  void TearDown() override {
    set_frame(nullptr);
    worker.quit();
    worker.join();
  }

  char arg0[7] = "loader";
  char* argv[2] = {arg0, nullptr};
  GuiApplication app{1, argv};
  WorkerThread worker{std::make_shared<ProgramSet>(), {}, ".",
                      WorkerSettings{std::chrono::milliseconds(10), std::chrono::milliseconds(10)}};
  TempDir dir;
  LogCapture log;
};

TEST_F(FrameTest, WithoutAUsableImageIsA400PixelSquareCentredTopmostFrameless9999ffWithTheBar) {
  for (const auto& row : kro_frame_rows::unusable_image_rows(dir)) {
    SCOPED_TRACE(row.name);
    const auto frame = create_frame(row.bitmap_fn, true, worker);
    const HWND hwnd = find_frame();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(kro_testing::appear_in_order(log.records(), row.records));
    EXPECT_TRUE(IsWindowVisible(hwnd));  // from construction until the first tick

    EXPECT_EQ(window_rect(hwnd), layout::window_rect(std::nullopt, true, primary_monitor()));
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU));
    EXPECT_TRUE(ex_style & WS_EX_TOPMOST);

    const Capture c = capture(hwnd);
    EXPECT_EQ(c.at(0, 0), no_image_rgb);
    EXPECT_EQ(c.at(399, 399), no_image_rgb);
    EXPECT_EQ(bounds_of(c, background_rgb), layout::covered({12, 378, 376, 14}));
    // An empty program set has progress 0: the fill is the one-pixel edge of a zero-wide rectangle.
    EXPECT_EQ(bounds_of(c, fill_rgb), layout::covered({14, 380, 0, 10}));
  }
  EXPECT_EQ(find_frame(), nullptr) << "the window outlived its owner";
}

TEST_F(FrameTest, SplashImageInBmpPngOrJpegIsDecodedAndShownAtItsSizeUnscaled) {
  struct Row {
    const char* name;
    GUID container;
    const char* file;
    int tolerance;  // JPEG is lossy, and its 8 x 8 blocks blur the one-pixel corner
  };
  const Row rows[] = {
      {"BMP", GUID_ContainerFormatBmp, "splash.bmp", 0},
      {"PNG", GUID_ContainerFormatPng, "splash.png", 0},
      {"JPEG", GUID_ContainerFormatJpeg, "splash.jpg", 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = dir / row.file;
    write_image(path, row.container, 300, 200);
    const auto frame = create_frame(path.string(), true, worker);
    const HWND hwnd = find_frame();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(log.contains("INFO: loading bitmap from " + path.string()));
    EXPECT_FALSE(log.contains("ERROR: failed to load bitmap!"));
    EXPECT_EQ(window_rect(hwnd), layout::window_rect(layout::Size{300, 200}, true, primary_monitor()));

    const Capture c = capture(hwnd);
    ASSERT_EQ(c.width, 300);
    ASSERT_EQ(c.height, 200);
    if (row.tolerance == 0) {
      EXPECT_EQ(c.at(0, 0), image_corner_rgb);
    }
    EXPECT_TRUE(near_colour(c.at(150, 60), image_rgb, row.tolerance)) << std::hex << c.at(150, 60);
    EXPECT_TRUE(near_colour(c.at(299, 199), image_rgb, row.tolerance)) << std::hex << c.at(299, 199);
    EXPECT_EQ(bounds_of(c, background_rgb), layout::covered({12, 178, 276, 14}));
  }
}

TEST_F(FrameTest, FullScreenModeCoversThePrimaryMonitorWithTheImageAtTopLeft) {
  const fs::path path = dir / "splash.png";
  write_image(path, GUID_ContainerFormatPng, 300, 200);
  const auto frame = create_frame(path.string(), false, worker);
  const HWND hwnd = find_frame();
  ASSERT_NE(hwnd, nullptr);
  const layout::Rect monitor = primary_monitor();
  EXPECT_EQ(window_rect(hwnd), monitor);

  const Capture c = capture(hwnd);
  EXPECT_EQ(c.at(0, 0), image_corner_rgb);
  EXPECT_EQ(c.at(299, 199), image_rgb);
  // Outside the image the window keeps the system's window colour.
  const COLORREF face = GetSysColor(COLOR_BTNFACE);
  EXPECT_EQ(c.at(300, 200), std::uint32_t{GetRValue(face)} << 16 | std::uint32_t{GetGValue(face)} << 8 | GetBValue(face));
  const layout::Bar bar = layout::bar_rects({monitor.width, monitor.height}, false, 0.0);
  EXPECT_EQ(bounds_of(c, background_rgb), layout::covered(bar.background));
}

TEST_F(FrameTest, VisibilityFollowsTheRequestAndTheWindowClosesItselfWhenTheWorkerEnds) {
  const auto frame = create_frame(std::nullopt, true, worker);
  const HWND hwnd = find_frame();
  ASSERT_NE(hwnd, nullptr);
  // Nothing asked for visibility (the frame is not registered for the worker): the first tick hides it.
  EXPECT_TRUE(pump_until([&] { return !IsWindowVisible(hwnd); }));
  frame->_show();
  EXPECT_TRUE(pump_until([&] { return IsWindowVisible(hwnd) != FALSE; }));
  frame->_hide();
  EXPECT_TRUE(pump_until([&] { return !IsWindowVisible(hwnd); }));

  // Ended while hidden: the loop ends all the same.
  worker.quit();
  const Watchdog watchdog;
  EXPECT_EQ(app.exec(), 0);
  EXPECT_FALSE(worker.is_alive());
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_TRUE(log.contains("INFO: detected end of worker thread, closing myself"));
  EXPECT_TRUE(log.contains("DEBUG: closeEvent"));
}

TEST_F(FrameTest, ClosingFromOutsideEndsTheLoopWhileTheWorkerRuns) {
  const auto frame = create_frame(std::nullopt, true, worker);
  const HWND hwnd = find_frame();
  ASSERT_NE(hwnd, nullptr);
  ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
  const Watchdog watchdog;
  EXPECT_EQ(app.exec(), 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_TRUE(worker.is_alive());
  EXPECT_TRUE(log.contains("DEBUG: closeEvent"));
  EXPECT_FALSE(log.contains("INFO: detected end of worker thread, closing myself"));
  // The ticks stopped with the close: a later request changes nothing and nothing fails.
  frame->_show();
  pump();
}

TEST(WindowlessFrame, WithoutADesktopTheLoopStillEndsOnceTheWorkerHasEnded) {
  if (can_create_windows()) GTEST_SKIP() << "this session has a desktop; the other tests cover it";
  char arg0[7] = "loader";
  char* argv[2] = {arg0, nullptr};
  GuiApplication app(1, argv);
  WorkerThread worker{std::make_shared<ProgramSet>(), {}, ".",
                      WorkerSettings{std::chrono::milliseconds(10), std::chrono::milliseconds(10)}};
  const LogCapture log;
  worker.start();
  const auto frame = create_frame(std::nullopt, true, worker);
  EXPECT_TRUE(log.text().find("ERROR: cannot create the window") != std::string::npos) << log.text();
  worker.quit();
  const Watchdog watchdog;
  EXPECT_EQ(app.exec(), 0);
  worker.join();
  EXPECT_TRUE(log.contains("INFO: detected end of worker thread, closing myself"));
}

// What a message box showed, read by another thread while the box waits, which then presses OK.
struct SeenBox {
  bool found = false;
  std::wstring text;
  HICON icon = nullptr;
};

// Message boxes keep their text in the static control 0xFFFF (Windows and Wine alike) and their
// icon in another static control.
SeenBox close_box_when_shown(const std::wstring& title) {
  SeenBox seen;
  HWND box = nullptr;
  seen.found = wait_until([&] { return (box = find_own_window(L"#32770", title.c_str())) != nullptr; });
  if (!seen.found) return seen;
  wchar_t text[512] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 512);
  seen.text = text;
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    const auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
    if (icon != nullptr) seen.icon = icon;
  }
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return seen;
}

TEST(MessageBoxes, ShowTheirUtf8TextInUtf16WithTheirIconAndReturnOnceClosed) {
  if (!can_create_windows()) GTEST_SKIP() << "no display: start the Wine session with DISPLAY set (Xvfb)";
  char arg0[7] = "loader";
  char* argv[2] = {arg0, nullptr};
  const GuiApplication app(1, argv);
  // Czech letters, and letters no single-byte code page holds together with them.
  const std::string text = "KRO7 již běží. Ωμέγα, 日本, €";  // the compiler's UTF-8
  const std::wstring expected = L"KRO7 již běží. Ωμέγα, 日本, €";
  struct Row {
    const char* name;
    void (*show)(const std::string&, const std::string&);
    const char* title;
    WORD icon;  // a system icon's resource number
  };
  const Row rows[] = {
      {"critical", &show_critical, "Chyba", 32513},  // IDI_ERROR
      {"information", &show_information, "Informace", 32516},  // IDI_INFORMATION
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SeenBox seen;
    std::thread closer([&] { seen = close_box_when_shown(widen(row.title)); });
    row.show(row.title, text);
    closer.join();
    ASSERT_TRUE(seen.found) << "no box titled " << row.title;
    EXPECT_EQ(seen.text, expected);
    EXPECT_EQ(seen.icon, LoadIconW(nullptr, MAKEINTRESOURCEW(row.icon)));
  }
}

}  // namespace
