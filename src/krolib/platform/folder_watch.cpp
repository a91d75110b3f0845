#include "krolib/folder_watch.h"

#include <algorithm>
#include <thread>

#include "platform/path.h"

namespace krolib {

namespace {

// While the folder cannot be watched, a wait tries the watch again this often: a folder that
// appears is then watched within this step, and a missing one costs one system call per step.
constexpr auto rearm_step = std::chrono::milliseconds(100);

// The shortest time between two waits that end on a change: a folder written without pause (a
// program's log beside its status file, which Windows does not tell apart) costs at most one
// test per step, and a change waits this long at most.
constexpr auto min_change_gap = std::chrono::milliseconds(1);

}  // namespace

FolderWatch FolderWatch::of_file(std::string_view file) {
  const auto path = platform::path_from_utf8(file);
  const auto folder = path.parent_path();
  return FolderWatch(folder.empty() ? std::string(".") : platform::path_to_utf8(folder),
                     {platform::path_to_utf8(path.filename())});
}

bool FolderWatch::wait(std::chrono::steady_clock::duration period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  _arm();
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    const bool watched = watching();
    switch (_wait_once(watched ? left : std::min<std::chrono::steady_clock::duration>(left, rearm_step))) {
      case Outcome::woken: {
        const auto too_soon = _last_change + min_change_gap - std::chrono::steady_clock::now();
        if (too_soon > too_soon.zero())
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              too_soon, deadline - std::chrono::steady_clock::now()));
        _last_change = std::chrono::steady_clock::now();
        return true;
      }
      case Outcome::failed:
        // The rest of the wait is then what it was before notification.
        std::this_thread::sleep_for(deadline - std::chrono::steady_clock::now());
        return false;
      case Outcome::timeout:
        if (watched) break;  // the deadline: the next round returns false
        // The folder may be there by now; if it is, something changed that the waiter has not seen.
        _arm();
        if (watching()) return true;
        break;
    }
  }
}

}  // namespace krolib
