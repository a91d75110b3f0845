// Sleeps until an entry of one folder changes, another thread wakes the sleeper, or a period has
// passed, whichever comes first: the platform's change notification (inotify on Linux, a change
// notification handle on Windows) under a period that stays the floor, so that a waiter that
// tests its condition after each wait() tests it at least as often as a plain poll would.
// A folder that cannot be watched (missing, no permission, the watch limit reached, a network
// folder that reports nothing) makes wait() a plain sleep of the period, and the watch is tried
// again at the next wait, so that a folder that appears later is watched from then on. A folder
// deleted under the watch is let go and watched again once it is back. Nothing throws but
// allocation. A watch holds two descriptors (one watch of one folder, one wake-up), whatever the
// number of names; on Linux the process keeps up to four instances of ended watches for the next.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krolib {

class FolderWatch {
 public:
  enum class Changes {
    any,        // an entry made, written, renamed, removed
    completed,  // an entry closed after writing, or renamed into place: not one half written
  };
  // Watches `folder` ("" is the working directory; a relative path is taken in the working
  // directory of now). Only changes of the entries named in `names` end a wait; none names
  // every entry. Windows reports neither names nor the closing of a file: there any change in
  // the folder ends a wait.
  explicit FolderWatch(std::string folder, std::vector<std::string> names = {}, Changes changes = Changes::any);
  // The folder that holds `file`, for changes of `file` itself:
  //   "status.ini" => "." for "status.ini";  "/kro7/a/st.ini" => "/kro7/a" for "st.ini"
  static FolderWatch of_file(std::string_view file);
  FolderWatch(FolderWatch&&) noexcept;
  FolderWatch& operator=(FolderWatch&&) noexcept;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  // One thread waits at a time. Returns true when a change or wake() ended the wait before
  // `period` had passed; never sleeps longer than `period` (on the monotonic clock). A change
  // made while nobody waits ends the next wait at once. Waits end on changes 1000 times a second
  // at most, however fast the folder changes, so that a waiter that tests after each never spins.
  bool wait(std::chrono::steady_clock::duration period);
  // Ends the current wait, or the next one when nobody waits; safe from any thread.
  void wake() noexcept;
  // Whether the folder is watched now (false: waits are plain sleeps until it can be).
  bool watching() const noexcept;

 private:
  enum class Outcome { timeout, woken, failed };
  // The platform's part: make the watch if it is not there, and wait once, up to `slice`.
  void _arm() noexcept;
  Outcome _wait_once(std::chrono::steady_clock::duration slice);

  struct Impl;
  std::unique_ptr<Impl> _impl;
  // When a wait last ended on a change: the next one ends no sooner than min_change_gap after it.
  std::chrono::steady_clock::time_point _last_change{};
};

}  // namespace krolib
