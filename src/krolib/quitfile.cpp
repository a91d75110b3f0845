#include "krolib/quitfile.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/files.h"
#include "krolib/folder_watch.h"
#include "krolib/fs.h"
#include "platform/file.h"
#include "platform/path.h"

namespace krolib {

namespace fs = std::filesystem;

void create_quit_file(const std::string& quit_path, const std::string& temp_dir) {
  const std::string temp =
      temp_dir.empty() ? quit_tmp_fn : path_to_utf8(path_from_utf8(temp_dir) / quit_tmp_fn);
  create_by_rename(temp, quit_path);
}

QuitFile::QuitFile(std::string fn) : _fn(std::move(fn)) {}

QuitFile::~QuitFile() {
  if (!_thread) return;
  try {
    stop_checking();
  } catch (...) {
    // Only a callback destroying its own watcher gets here (the join would wait for itself); the
    // thread is then left to finish on its own.
  }
}

bool QuitFile::check_and_delete() {
  std::error_code ec;
  const fs::path path = platform::path_from_utf8(_fn);
  if (!fs::is_regular_file(path, ec)) {
    _taken.reset();
    return false;
  }
  // The quit file this watcher deleted, still there because its maker holds it open (Windows):
  // one request, taken once. Wine opens and deletes it again, with the stamp it had; Windows
  // refuses both until the file has gone.
  const bool may_linger = platform::deleted_file_may_linger();
  const FileStamp stamp = may_linger ? file_stamp(_fn) : FileStamp{};
  if (_taken && stamp == *_taken) return false;
  if (fs::remove(path, ec)) {
    if (may_linger) _taken = stamp;
    return true;
  }
  // A file that somebody else removed between the test and the deletion was never ours to
  // consume: no hit, and no reason to end the watcher over it.
  if (!ec || ec == std::errc::no_such_file_or_directory) return false;
  if (_taken && !stamp.present && ec == std::errc::permission_denied) return false;
  throw OsError(fmt::format("cannot delete quit file {}", _fn), ec.value());
}

void QuitFile::start_checking(std::function<void()> callback, std::chrono::duration<double> interval) {
  if (_thread) throw StateError("quit file checking thread already running");
  _callback = std::move(callback);
  _interval = interval;
  _run.store(true);
  if (change_notification) _watch.emplace(FolderWatch::of_file(_fn));
  _thread = std::make_unique<Thread>(next_thread_name(), [this] { _thread_proc(); },
                                     Thread::Kind::background);
  _thread->start();
}

void QuitFile::stop_checking() {
  if (!_thread) throw StateError("no quit file checking thread running");
  _run.store(false);
  if (_watch) _watch->wake();
  _thread->join();
  _thread.reset();
  _watch.reset();
  _callback = nullptr;
  _interval = std::chrono::duration<double>::zero();
}

void QuitFile::_thread_proc() {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(_interval);
  while (_run.load()) {
    if (check_and_delete()) _callback();
    // Not a wait on the run flag: a stop takes effect once the current sleep is over, never in
    // the middle of one, and no check follows it.
    if (!_watch) {
      std::this_thread::sleep_for(_interval);
      continue;
    }
    const auto next = std::chrono::steady_clock::now() + interval;
    for (auto left = interval; left > left.zero() && _run.load(); left = next - std::chrono::steady_clock::now()) {
      if (_watch->wait(left) && _run.load() && check_and_delete()) _callback();
    }
  }
}

}  // namespace krolib
