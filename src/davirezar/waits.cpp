#include "davirezar/waits.h"

#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "davirezar/status_file.h"
#include "krolib/folder_watch.h"
#include "krolib/fs.h"
#include "krolib/logging.h"

namespace davirezar {

namespace fs = std::filesystem;

namespace {

// Sleeps between two tests of a file's wait: a poll period, or less when the file's folder
// reports a change first. The watch is made before the first test, so that a change between
// that test and the first sleep still ends the sleep.
class FileChangeWait {
 public:
  FileChangeWait(const std::string& fn, bool change_notification) {
    if (change_notification) _watch.emplace(krolib::FolderWatch::of_file(fn));
  }
  void operator()(std::chrono::milliseconds poll_period) {
    if (_watch)
      _watch->wait(poll_period);
    else
      std::this_thread::sleep_for(poll_period);
  }

 private:
  std::optional<krolib::FolderWatch> _watch;
};

// The loop the three waits share, up to the limit: true once `test` succeeded (its success line
// logged), false at the limit (logged by the caller). The elapsed time is tested before the first
// test, so a limit of 0 or less tests nothing. `sleep(poll_period)` returns after the period at
// the latest.
template <class Test, class Sleep>
bool poll(const Test& test, Sleep&& sleep, std::optional<std::int64_t> timeout, std::string_view success,
          std::chrono::milliseconds poll_period, const std::function<bool()>& given_up = {}) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto limit = timeout ? std::chrono::duration<double>(static_cast<double>(*timeout))
                             : std::chrono::duration<double>::max();
  while (std::chrono::steady_clock::now() - t0 < limit) {
    if (given_up && given_up()) return false;
    if (test()) {
      krolib::log::info(success);
      return true;
    }
    sleep(poll_period);
  }
  return false;
}

// poll, logging ERROR "timeout reached ({timeout}s)" at the limit.
template <class Test, class Sleep>
bool poll_until(const Test& test, Sleep&& sleep, std::optional<std::int64_t> timeout, std::string_view success,
                std::chrono::milliseconds poll_period) {
  if (poll(test, std::forward<Sleep>(sleep), timeout, success, poll_period)) return true;
  log_timeout(*timeout);
  return false;
}

}  // namespace

void log_timeout(std::int64_t timeout) { krolib::log::error(fmt::format("timeout reached ({}s)", timeout)); }

bool poll_file(const std::function<bool()>& test, const std::string& fn, std::int64_t timeout,
               std::string_view success, std::chrono::milliseconds poll_period, bool change_notification,
               const std::function<bool()>& given_up) {
  return poll(test, FileChangeWait(fn, change_notification), timeout, success, poll_period, given_up);
}

bool wait_for_status(const std::string& fn, std::int64_t status, std::int64_t timeout,
                     std::chrono::milliseconds poll_period, bool change_notification) {
  return poll_until([&] { return get_status(fn) == status; }, FileChangeWait(fn, change_notification), timeout,
                    fmt::format("found correct status ({})", status), poll_period);
}

bool wait_for_quitfile_disappear(const std::string& fn, std::int64_t timeout,
                                 std::chrono::milliseconds poll_period, bool change_notification) {
  return poll_until(
      [&] {
        std::error_code ec;
        return !fs::is_regular_file(krolib::path_from_utf8(fn), ec);
      },
      FileChangeWait(fn, change_notification), timeout, "quit file is gone, good!", poll_period);
}

bool wait_for_process_exit(krolib::Process& proc, std::optional<std::int64_t> timeout,
                           std::chrono::milliseconds poll_period, bool change_notification) {
  return poll_until(
      [&] { return proc.poll(); },
      [&](std::chrono::milliseconds period) {
        if (change_notification)
          proc.wait_for(period);
        else
          std::this_thread::sleep_for(period);
      },
      timeout, "process is gone, good!", poll_period);
}

}  // namespace davirezar
