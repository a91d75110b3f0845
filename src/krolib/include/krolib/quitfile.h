// The quit handshake, both halves: another process asks for an orderly end by making a quit file
// (create_quit_file: "q_", then renamed); the watcher (QuitFile) deletes it and calls a callback,
// on its own background thread, once a second by default. Wrong use of the watcher's two states
// throws StateError; an error while deleting the file or inside the callback ends the watcher
// thread through the thread error hook. A quit file that cannot be made throws OsError.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "krolib/files.h"
#include "krolib/folder_watch.h"
#include "krolib/thread.h"

namespace krolib {

// The quit handshake's temporary name, in the directory where the quit file is made.
inline constexpr const char* quit_tmp_fn = "q_";

// Makes `quit_path` appear in one step: created empty as `q_` in `temp_dir` (the working
// directory when empty), exclusively and following no link (one found there is removed as
// itself, never written through), then renamed without replacing, so that a watcher never sees
// a half-made quit file. An existing `quit_path` is an error (OsError).
void create_quit_file(const std::string& quit_path, const std::string& temp_dir = {});

class QuitFile {
 public:
  // The path is kept as given; a relative one is resolved against the working directory at each
  // check. Constructing touches no file.
  explicit QuitFile(std::string fn);
  QuitFile(const QuitFile&) = delete;
  QuitFile& operator=(const QuitFile&) = delete;
  // Stops a running watcher and waits for its thread (up to one interval).
  ~QuitFile();

  // Deletes a regular file at the path and returns true; anything else (nothing, a directory) is
  // left alone and gives false. A failing deletion throws OsError. On Windows a deleted file stays
  // in its folder while its maker still holds it open: that same file is not taken again (false),
  // while a new one, once it has gone, is.
  bool check_and_delete();

  // Checks at once and then after every `interval`, calling `callback` on the watcher thread for
  // each file found. Arguments for the callback are bound by the caller (a lambda or std::bind).
  // The callback must not call stop_checking() on its own watcher.
  // Throws StateError "quit file checking thread already running" while a watcher is present.
  void start_checking(std::function<void()> callback,
                      std::chrono::duration<double> interval = std::chrono::seconds(1));

  // Ends the watcher; it notices only after its current sleep, so this blocks for up to one
  // interval plus one check and one callback. Throws StateError "no quit file checking thread
  // running" when no watcher is present.
  void stop_checking();

  const std::string& fn() const noexcept { return _fn; }

 protected:
  // On in a variant type: besides the look once per interval, the watcher looks at once when the
  // quit file's folder reports a change of the file, so that a request is acted on within
  // moments, and a stop ends the watcher at once instead of after its interval (still with no
  // check after it). Set before start_checking.
  bool change_notification = false;

 private:
  void _thread_proc();

  std::string _fn;
  // The controlling thread (constructor, start, stop, destructor) owns everything here. The watcher
  // thread reads `_callback` and `_interval`, which are set before it starts and dropped only after
  // it has been joined, and `_run`, the one value both threads touch while it runs.
  std::unique_ptr<Thread> _thread;
  std::function<void()> _callback;
  std::chrono::duration<double> _interval{0};
  std::atomic<bool> _run{false};
  // With change_notification: made before the thread starts, dropped after it ended; the stop
  // wakes it from the controlling thread.
  std::optional<FolderWatch> _watch;
  // The stamp of the file last deleted, while it lingers (Windows); owned by the thread that
  // checks: the watcher while it runs.
  std::optional<FileStamp> _taken;
};

}  // namespace krolib
