// The operator's side of the supervisor on plain Win32: a message loop, the window as a
// WS_POPUP/WS_EX_TOPMOST window with one 100 ms timer and GDI painting, the splash image decoded
// by the Windows Imaging Component, and MessageBoxW for the two boxes. What the window looks like
// comes from frame_layout, as for the Qt window.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "davirezar/gui/frame_behaviour.h"
#include "davirezar/gui/frame_layout.h"
#include "davirezar/gui/gui.h"
#include "davirezar/worker.h"
#include "krolib/logging.h"
#include "krolib/utf16.h"

namespace davirezar {

namespace {

namespace layout = frame_layout;
using krolib::widen;

constexpr wchar_t window_class_name[] = L"morvane_loader_frame";
constexpr UINT_PTR tick_timer_id = 1;
// Shown on top without taking the focus from the operator's other work: nothing in the window
// takes input. (Under Wine without a window manager an activated window also costs 2 s on every
// hide, waiting for a manager that never withdraws it.)
constexpr int show_command = SW_SHOWNOACTIVATE;
// The byte counts handed to WIC stay far inside 32 bits below the layout's image limit.
using layout::max_image_pixels;

COLORREF colorref(const layout::Colour& c) { return RGB(c.red, c.green, c.blue); }

void fill(HDC dc, const layout::Rect& r, const layout::Colour& colour) {
  const layout::PixelBox box = layout::covered(r);
  const RECT rect{box.left, box.top, box.right, box.bottom};
  SetDCBrushColor(dc, colorref(colour));
  FillRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

// Owns one reference of a COM interface.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (_p != nullptr) _p->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* operator->() const { return _p; }
  T* get() const { return _p; }
  T** out() { return &_p; }

 private:
  T* _p = nullptr;
};

// Owns a GDI object.
class GdiObject {
 public:
  GdiObject() = default;
  explicit GdiObject(HGDIOBJ h) : _h(h) {}
  ~GdiObject() {
    if (_h != nullptr) DeleteObject(_h);
  }
  GdiObject(GdiObject&& other) noexcept : _h(std::exchange(other._h, nullptr)) {}
  GdiObject& operator=(GdiObject&& other) noexcept {
    std::swap(_h, other._h);
    return *this;
  }
  HGDIOBJ get() const { return _h; }

 private:
  HGDIOBJ _h = nullptr;
};

// The device context of one WM_PAINT, from BeginPaint to EndPaint.
class PaintDc {
 public:
  explicit PaintDc(HWND hwnd) : _hwnd(hwnd), _dc(BeginPaint(hwnd, &_ps)) {}
  ~PaintDc() { EndPaint(_hwnd, &_ps); }
  PaintDc(const PaintDc&) = delete;
  PaintDc& operator=(const PaintDc&) = delete;
  HDC get() const { return _dc; }

 private:
  HWND _hwnd;
  PAINTSTRUCT _ps{};
  HDC _dc;
};

// A memory device context like a given one's.
class MemoryDc {
 public:
  explicit MemoryDc(HDC like) : _dc(CreateCompatibleDC(like)) {}
  ~MemoryDc() {
    if (_dc != nullptr) DeleteDC(_dc);
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC get() const { return _dc; }

 private:
  HDC _dc;
};

// An object selected into a device context for a scope. The one it replaced goes back at the
// end: a bitmap still selected into a DC cannot be deleted, nor should a DC be deleted with one of
// ours in it.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ object) : _dc(dc), _replaced(SelectObject(dc, object)) {}
  ~Selection() {
    if (_replaced != nullptr) SelectObject(_dc, _replaced);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  HDC _dc;
  HGDIOBJ _replaced;
};

// The splash image as a top-down 32-bit DIB section.
struct Image {
  GdiObject bitmap;
  layout::Size size;
};

// The colour a top-level window shows where nothing is painted (Qt's palette takes the same).
COLORREF window_background() { return GetSysColor(COLOR_BTNFACE); }

// BMP, PNG, JPEG and whatever else WIC decodes; the first frame. Transparent pixels are laid
// over the window's background colour once here, so painting is a plain copy. Nothing on failure.
std::optional<Image> decode_image(const std::string& path) {
  ComRef<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.out()))))
    return std::nullopt;
  ComRef<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFilename(widen(path).c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, decoder.out())))
    return std::nullopt;
  ComRef<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) return std::nullopt;
  ComRef<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out()))) return std::nullopt;
  if (FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr,
                                   0.0, WICBitmapPaletteTypeCustom)))
    return std::nullopt;
  UINT w = 0;
  UINT h = 0;
  if (FAILED(converter->GetSize(&w, &h)) || w == 0 || h == 0 ||
      static_cast<std::uint64_t>(w) * h > max_image_pixels)
    return std::nullopt;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(w);
  info.bmiHeader.biHeight = -static_cast<LONG>(h);  // top-down rows, as WIC copies them
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  GdiObject dib(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (dib.get() == nullptr || bits == nullptr) return std::nullopt;
  const UINT stride = w * 4;
  if (FAILED(converter->CopyPixels(nullptr, stride, stride * h, static_cast<BYTE*>(bits)))) return std::nullopt;

  const COLORREF bg = window_background();
  const std::uint32_t bg_rgb[3] = {GetBValue(bg), GetGValue(bg), GetRValue(bg)};
  auto* px = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i, px += 4) {
    const std::uint32_t rest = 255u - px[3];
    if (rest == 0) continue;
    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(px[c] + (bg_rgb[c] * rest + 127) / 255);
    px[3] = 255;
  }
  return Image{std::move(dib), layout::Size{static_cast<int>(w), static_cast<int>(h)}};
}

// The primary monitor's full rectangle (the work area would leave out the task bar).
layout::Rect primary_screen() {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info))
    return layout::Rect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  const RECT& r = info.rcMonitor;
  return layout::Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// The window. All of it runs on the thread that created it (the GUI thread) except _show() and
// _hide(), which only store the request.
class WinFrame : public FrameBehaviour {
 public:
  WinFrame(const std::optional<std::string>& bitmap_fn, bool splash_mode, const WorkerThread& worker)
      : _splash_mode(splash_mode), _worker(worker) {
    load_bitmap(bitmap_fn, [this](const std::string& fn) {
      _bmp = decode_image(fn);
      return _bmp.has_value();
    });

    const layout::Rect r = layout::window_rect(
        _bmp ? std::optional<layout::Size>(_bmp->size) : std::nullopt, _splash_mode, primary_screen());
    _hwnd = CreateWindowExW(WS_EX_TOPMOST, window_class_name, L"loader", WS_POPUP, r.x, r.y, r.width, r.height,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (_hwnd == nullptr) {
      // No desktop to show it on (a session without one): the run goes on without a window, and
      // a thread timer still ends the message loop once the worker has ended.
      krolib::log::error(fmt::format("cannot create the window (error {}), going on without it", GetLastError()));
      _windowless = this;
      _timer_id = SetTimer(nullptr, 0, static_cast<UINT>(tick_period.count()), &windowless_tick);
      return;
    }
    _timer_id = SetTimer(_hwnd, tick_timer_id, static_cast<UINT>(tick_period.count()), nullptr);
    ShowWindow(_hwnd, show_command);
    UpdateWindow(_hwnd);
  }

  ~WinFrame() override {
    if (_windowless == this) {
      if (_timer_id != 0) KillTimer(nullptr, _timer_id);
      _windowless = nullptr;
    }
    if (_hwnd == nullptr) return;
    if (_timer_id != 0) KillTimer(_hwnd, _timer_id);
    // Destroyed without a close (the run sequence drops a window that closed long ago, or a
    // refused start): nothing more to end.
    SetWindowLongPtrW(_hwnd, GWLP_USERDATA, 0);
    DestroyWindow(_hwnd);
  }

  WinFrame(const WinFrame&) = delete;
  WinFrame& operator=(const WinFrame&) = delete;

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      // The first message: from here on the window's messages reach the object, even those that
      // CreateWindowExW sends before it returns the handle.
      auto* created = static_cast<WinFrame*>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
      created->_hwnd = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    }
    auto* self = reinterpret_cast<WinFrame*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      switch (msg) {
        case WM_TIMER:
          if (wparam == tick_timer_id) self->timerEvent();
          return 0;
        case WM_PAINT:
          self->paintEvent();
          return 0;
        case WM_PRINTCLIENT:
          self->paint(reinterpret_cast<HDC>(wparam));
          return 0;
        case WM_ERASEBKGND:
          return 1;  // the paint covers every pixel
        case WM_CLOSE:
          self->closeEvent();
          return 0;
        // The Restart Manager (Windows Installer replacing a file in use) sends these with
        // ENDSESSION_CLOSEAPP: no end of the session, and an upgrade must never stop the plant.
        // Nor does the loader ask to be brought back after a forced close
        // (RegisterApplicationRestart): the new loader would stop what the old one left running
        // and start every program again.
        case WM_QUERYENDSESSION:
          if ((lparam & ENDSESSION_CLOSEAPP) == 0) break;
          refuse_close_app();
          return FALSE;
        case WM_ENDSESSION:
          if (wparam == FALSE) return 0;
          if ((lparam & ENDSESSION_CLOSEAPP) != 0)
            closed_by_restart_manager();
          else
            self->endSession();
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

 private:
  void timerEvent() {
    const Tick tick = decide_tick(_worker.is_alive());
    if (tick.visible != (IsWindowVisible(_hwnd) != FALSE)) ShowWindow(_hwnd, tick.visible ? show_command : SW_HIDE);
    if (tick.close) {
      SendMessageW(_hwnd, WM_CLOSE, 0, 0);
      return;
    }
    InvalidateRect(_hwnd, nullptr, FALSE);
  }

  void paintEvent() {
    const PaintDc dc(_hwnd);
    paint(dc.get());
  }

  // Drawn into a memory bitmap first, so that the 10 repaints a second never flicker. The same
  // picture goes to a caller's device context for WM_PRINTCLIENT (PrintWindow, screen capture).
  void paint(HDC dc) {
    RECT client{};
    GetClientRect(_hwnd, &client);
    const layout::Size size{client.right - client.left, client.bottom - client.top};
    // Declared in this order so that the canvas leaves the memory DC before either goes.
    const MemoryDc mem(dc);
    const GdiObject canvas(CreateCompatibleBitmap(dc, size.width, size.height));
    if (mem.get() == nullptr || canvas.get() == nullptr) return;
    const Selection on_canvas(mem.get(), canvas.get());
    if (_bmp) {
      SetDCBrushColor(mem.get(), window_background());
      FillRect(mem.get(), &client, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
      const MemoryDc img(mem.get());
      const Selection on_img(img.get(), _bmp->bitmap.get());
      BitBlt(mem.get(), 0, 0, _bmp->size.width, _bmp->size.height, img.get(), 0, 0, SRCCOPY);
    } else {
      SetDCBrushColor(mem.get(), colorref(layout::no_image_colour));
      FillRect(mem.get(), &client, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    }
    const layout::Bar bar = layout::bar_rects(size, _splash_mode, _worker.get_progress());
    fill(mem.get(), bar.background, layout::bar_background_colour);
    fill(mem.get(), bar.fill, layout::bar_fill_colour);
    BitBlt(dc, 0, 0, size.width, size.height, mem.get(), 0, 0, SRCCOPY);
  }

  static void CALLBACK windowless_tick(HWND, UINT, UINT_PTR id, DWORD) {
    WinFrame* self = _windowless;
    // Nothing to show: only the closing part of the tick applies.
    if (self == nullptr || id != self->_timer_id || !self->decide_tick(self->_worker.is_alive()).close) return;
    KillTimer(nullptr, id);
    self->_timer_id = 0;
    PostQuitMessage(0);
  }

  // Windows tells whoever ends the session why it waits: the programs are being stopped.
  void endSession() {
    ShutdownBlockReasonCreate(_hwnd, L"Zastavuji programy");
    end_of_session([this] { return _worker.is_alive(); });
    ShutdownBlockReasonDestroy(_hwnd);
  }

  // Whoever closes the window, itself or the system: the ticks stop at once, the window goes and
  // the message loop ends, also while the window is hidden. A later close finds no window.
  void closeEvent() {
    log_close_event();
    if (_timer_id != 0) KillTimer(_hwnd, _timer_id);
    _timer_id = 0;
    SetWindowLongPtrW(_hwnd, GWLP_USERDATA, 0);
    DestroyWindow(_hwnd);
    _hwnd = nullptr;
    PostQuitMessage(0);
  }

  const bool _splash_mode;
  const WorkerThread& _worker;
  std::optional<Image> _bmp;
  HWND _hwnd = nullptr;
  UINT_PTR _timer_id = 0;
  // The frame that has no window, reached by its thread timer (one frame at a time).
  static inline WinFrame* _windowless = nullptr;
};

}  // namespace

// ---- GuiApplication --------------------------------------------------------------------------

struct GuiApplication::Impl {
  bool com_initialised = false;
};

GuiApplication::GuiApplication(int /*argc*/, char** /*argv*/) : _impl(std::make_unique<Impl>()) {
  // One window pixel is one screen pixel: the bar's figures are whole pixels.
  SetProcessDPIAware();
  // WIC is reached through COM, on this thread, which owns the window.
  _impl->com_initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WinFrame::window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = window_class_name;
  // A second application object in one process finds the class registered already.
  RegisterClassExW(&wc);
}

GuiApplication::~GuiApplication() {
  if (_impl->com_initialised) CoUninitialize();
}

int GuiApplication::exec() {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got == -1) return 1;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

std::unique_ptr<FrameRef> create_frame(const std::optional<std::string>& bitmap_fn, bool splash_mode,
                                       const WorkerThread& worker) {
  return std::make_unique<WinFrame>(bitmap_fn, splash_mode, worker);
}

// UTF-16 boxes show every character, whatever the code page.
void show_critical(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool boxes_can_be_seen() { return true; }

void show_information(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

}  // namespace davirezar
