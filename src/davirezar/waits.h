// The waits of a program's start and stop: for its status file to read a value, for its quit
// file to vanish, for its child to end. Each tests until its test succeeds (logging its success
// line, true) or `timeout` seconds have passed (ERROR "timeout reached ({timeout}s)", false); a
// timeout of 0 or less makes no test. Between two tests each sleeps at most `poll_period`; with
// `change_notification` it tests again as soon as the file's folder reports a change or the child
// ends, so that the wait costs the program's own time and not the rest of a poll. Nothing here
// throws because of a file's contents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "krolib/process.h"

namespace davirezar {

// The three waits test their condition this often, on the monotonic clock.
inline constexpr std::chrono::milliseconds default_poll_period{100};

bool wait_for_status(const std::string& fn, std::int64_t status, std::int64_t timeout,
                     std::chrono::milliseconds poll_period = default_poll_period,
                     bool change_notification = true);
bool wait_for_quitfile_disappear(const std::string& fn, std::int64_t timeout,
                                 std::chrono::milliseconds poll_period = default_poll_period,
                                 bool change_notification = true);
// Without a timeout, waits as long as the child lives.
bool wait_for_process_exit(krolib::Process& proc, std::optional<std::int64_t> timeout,
                           std::chrono::milliseconds poll_period = default_poll_period,
                           bool change_notification = true);

// The waits' loop for a test of the caller's on the file `fn` (a program's own status reads):
// true once `test` succeeded (its `success` line logged); false at the limit, with nothing logged
// then, so that the caller may look once more before log_timeout. `given_up`, when set, is asked
// before each test and ends the wait at once (false, nothing logged) when it says so.
bool poll_file(const std::function<bool()>& test, const std::string& fn, std::int64_t timeout,
               std::string_view success, std::chrono::milliseconds poll_period, bool change_notification,
               const std::function<bool()>& given_up = {});
// ERROR "timeout reached ({timeout}s)".
void log_timeout(std::int64_t timeout);

}  // namespace davirezar
