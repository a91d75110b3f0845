// The folder watch on Linux: one inotify instance with one watch on the folder, and an eventfd
// for wake(), both polled together with ppoll (a timeout in nanoseconds: poll()'s milliseconds
// would stretch a 0.1 s floor by up to one more millisecond at every wait).
//
// The watch is on the folder, not on the file: the programs replace their status file by rename,
// and a watch on the file's inode would go with the old file.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "krolib/folder_watch.h"
#include "platform/unique_fd.h"

namespace krolib {

namespace {

using platform::UniqueFd;

constexpr std::uint32_t any_events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t completed_events = IN_CLOSE_WRITE | IN_MOVED_TO;
// The folder itself went away or elsewhere: the watch no longer tells of the path.
constexpr std::uint32_t folder_gone_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

timespec to_timespec(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return {static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

// Closing an inotify instance waits for the kernel's grace period (synchronize_srcu): 10 to 20 ms
// a close, which every wait of a start or a stop would pay (measured by bench/supervision). The
// instances of ended watches are kept here, their watch removed, for the next watch to take; a
// few at most, as few watches live at once.
class IdleInstances {
 public:
  UniqueFd take() {
    std::lock_guard lock(_mutex);
    if (_fds.empty()) return UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    UniqueFd fd = std::move(_fds.back());
    _fds.pop_back();
    return fd;
  }
  // Beyond the few kept, the instance is closed here.
  void give_back(UniqueFd fd) {
    std::lock_guard lock(_mutex);
    if (_fds.size() < max_idle) _fds.push_back(std::move(fd));
  }

 private:
  static constexpr std::size_t max_idle = 4;
  std::mutex _mutex;
  std::vector<UniqueFd> _fds;
};

IdleInstances& idle_instances() {
  static IdleInstances* instances = new IdleInstances;  // never destroyed: watches may outlive statics
  return *instances;
}

}  // namespace

struct FolderWatch::Impl {
  std::string folder;
  std::vector<std::string> names;
  std::uint32_t entry_events = any_events;
  UniqueFd inotify_fd;
  int watch = -1;
  UniqueFd wake_fd;

  ~Impl() {
    if (inotify_fd) {
      // Its queued events, and the IN_IGNORED of the removal, name a watch the next owner's
      // watch is not: it passes them over.
      disarm();
      idle_instances().give_back(std::move(inotify_fd));
    }
  }

  // Tried at construction and again at each wait while it fails: a folder that is missing now,
  // or a limit reached now, may be fine later.
  void arm() noexcept {
    if (!inotify_fd) inotify_fd = idle_instances().take();
    if (!inotify_fd || watch >= 0) return;
    watch = ::inotify_add_watch(inotify_fd.get(), folder.c_str(), entry_events | IN_DELETE_SELF | IN_MOVE_SELF |
                                                                IN_ONLYDIR);
  }

  void disarm() noexcept {
    if (watch >= 0) ::inotify_rm_watch(inotify_fd.get(), watch);
    watch = -1;
  }

  bool counts(const inotify_event& e) const {
    if (e.mask & IN_Q_OVERFLOW) return true;  // events were lost: any of them may be ours
    if ((e.mask & entry_events) == 0) return false;
    if (names.empty()) return true;
    if (e.len == 0) return false;
    const std::string_view name(e.name, ::strnlen(e.name, e.len));
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Reads what is queued; true when an event of interest was among it.
  bool drain() {
    alignas(inotify_event) std::array<char, 4096> buf;
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(inotify_fd.get(), buf.data(), buf.size());
      if (n <= 0) break;  // EAGAIN: all read
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + off);
        if (e->wd != watch && !(e->mask & IN_Q_OVERFLOW)) {
          // An earlier watch of this instance (an earlier owner's, or ours before the folder went).
        } else if (e->mask & folder_gone_events) {
          // The next wait watches the path again, whatever folder then stands there.
          if (e->mask & IN_IGNORED) watch = -1;
          else disarm();
          relevant = true;
        } else if (counts(*e)) {
          relevant = true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return relevant;
  }
};

FolderWatch::FolderWatch(std::string folder, std::vector<std::string> names, Changes changes)
    : _impl(std::make_unique<Impl>()) {
  _impl->folder = folder.empty() ? std::string(".") : std::move(folder);
  _impl->names = std::move(names);
  _impl->entry_events = changes == Changes::completed ? completed_events : any_events;
  _impl->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  _impl->arm();
}

FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

bool FolderWatch::watching() const noexcept { return _impl && _impl->watch >= 0; }

void FolderWatch::wake() noexcept {
  if (!_impl || !_impl->wake_fd) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(_impl->wake_fd.get(), &one, sizeof one);
}

void FolderWatch::_arm() noexcept { _impl->arm(); }

FolderWatch::Outcome FolderWatch::_wait_once(std::chrono::steady_clock::duration slice) {
  Impl& w = *_impl;
  const bool watched = w.watch >= 0;
  std::array<pollfd, 2> fds{};
  nfds_t n = 0;
  if (w.wake_fd) fds[n++] = {w.wake_fd.get(), POLLIN, 0};
  if (watched) fds[n++] = {w.inotify_fd.get(), POLLIN, 0};
  const timespec timeout = to_timespec(slice);
  const int r = ::ppoll(fds.data(), n, &timeout, nullptr);
  if (r < 0) return errno == EINTR ? Outcome::timeout : Outcome::failed;
  if (r == 0) return Outcome::timeout;
  bool woken = false;
  if (w.wake_fd && (fds[0].revents & POLLIN)) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(w.wake_fd.get(), &count, sizeof count);
    woken = true;
  }
  if (watched) {
    const short revents = fds[n - 1].revents;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // Never seen from inotify; should it come, the next look starts a fresh instance,
      // instead of a poll that returns at once for good.
      w.inotify_fd.reset();
      w.watch = -1;
    } else if ((revents & POLLIN) && w.drain()) {
      woken = true;
    }
  }
  // Events of other entries only: the caller's loop waits on for the rest of its period.
  return woken ? Outcome::woken : Outcome::timeout;
}

}  // namespace krolib
