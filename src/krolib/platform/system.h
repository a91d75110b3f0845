// The little that differs between the systems outside processes, sockets and wildcards: where the
// running executable lies, whether there is a standard error stream, the local time, a rename that
// never replaces, the narrow code page of file names and text files, the log file's code page, and
// the environment's variables. Only rename_no_replace fails (OsError with the OS code); the others
// answer something always.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace krolib::platform {

// The running program's executable; empty when the system does not tell.
std::filesystem::path executable_path();

// False for a process without a standard error stream (a GUI-subsystem program on Windows, a
// POSIX process started with descriptor 2 closed).
bool has_stderr() noexcept;

// `t` broken down in the local time zone.
std::tm local_time(std::time_t t) noexcept;

// Renames `from` to `to` in one step, failing (EEXIST) rather than replacing an existing `to`.
void rename_no_replace(const std::string& from, const std::string& to);

// The codec name of the narrow code page: "utf-8" on POSIX; "cp1250" on Windows, the code page
// of the installation's machines.
std::string_view narrow_encoding() noexcept;

// UTF-8 `text` in the system's active ANSI code page, the one the log file is written in: unchanged
// on POSIX (and on a Windows whose active code page is UTF-8); elsewhere on Windows every character
// the code page lacks, and every broken UTF-8 sequence, becomes one "?", so that no record is lost
// for want of a letter. On a Windows-1250 machine:
//   "kůň" => "k\xf9\xf2";  "жø" => "??";  "a\xff" => "a?"
std::string to_ansi_code_page(std::string_view text);

// Writes UTF-8 `text` to the console when `stream` (stdout or stderr) is one: on Windows through
// WriteConsoleW, so that every letter shows whatever the console's code page. False, and nothing
// written, when the stream is redirected (a file, a pipe) and on POSIX, whose terminals take the
// bytes: the caller writes them itself.
bool write_console(std::FILE* stream, std::string_view text);

// The value of the environment variable `name`, in UTF-8; nullopt when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

}  // namespace krolib::platform
