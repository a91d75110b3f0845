// The folder watch on Windows: a change notification handle of the folder
// (FindFirstChangeNotificationW: names, sizes and writes of its entries) and an auto-reset event
// for wake(), waited for together. The handle tells no names, so that any change in the folder
// ends a wait; the caller's test sorts out whether it was the awaited one.
#include <windows.h>

#include <utility>

#include "krolib/folder_watch.h"
#include "platform/path.h"
#include "platform/unique_handle.h"

namespace krolib {

namespace {

constexpr DWORD change_filter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

bool is_folder(const std::wstring& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

struct FolderWatch::Impl {
  std::wstring folder;
  HANDLE change = INVALID_HANDLE_VALUE;
  platform::UniqueHandle wake_event;

  ~Impl() { disarm(); }

  // Tried at construction and again at each wait while it fails: a folder missing now may be
  // there later.
  void arm() noexcept {
    if (change == INVALID_HANDLE_VALUE) change = FindFirstChangeNotificationW(folder.c_str(), FALSE, change_filter);
  }

  void disarm() noexcept {
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    change = INVALID_HANDLE_VALUE;
  }
};

FolderWatch::FolderWatch(std::string folder, std::vector<std::string> /*names*/, Changes /*changes*/)
    : _impl(std::make_unique<Impl>()) {
  _impl->folder = platform::path_from_utf8(folder.empty() ? std::string(".") : folder).wstring();
  _impl->wake_event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  _impl->arm();
}

FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

bool FolderWatch::watching() const noexcept { return _impl && _impl->change != INVALID_HANDLE_VALUE; }

void FolderWatch::wake() noexcept {
  if (_impl && _impl->wake_event) SetEvent(_impl->wake_event.get());
}

void FolderWatch::_arm() noexcept { _impl->arm(); }

FolderWatch::Outcome FolderWatch::_wait_once(std::chrono::steady_clock::duration slice) {
  Impl& w = *_impl;
  const bool watched = w.change != INVALID_HANDLE_VALUE;
  // Rounded up: a wait of 0 ms for a slice of 0.3 ms would make the caller's loop spin.
  const auto ms = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
  HANDLE handles[2];
  DWORD n = 0;
  if (w.wake_event) handles[n++] = w.wake_event.get();
  if (watched) handles[n++] = w.change;
  if (n == 0) {
    Sleep(ms);
    return Outcome::timeout;
  }
  const DWORD r = WaitForMultipleObjects(n, handles, FALSE, ms);
  if (r == WAIT_TIMEOUT) return Outcome::timeout;
  const DWORD index = r - WAIT_OBJECT_0;
  if (index >= n) return Outcome::failed;
  if (watched && handles[index] == w.change) {
    // A folder deleted under the handle would signal it for good: let it go, and watch the
    // path again at the next look.
    if (!is_folder(w.folder) || !FindNextChangeNotification(w.change)) w.disarm();
  }
  return Outcome::woken;
}

}  // namespace krolib
