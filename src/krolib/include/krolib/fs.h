// File-system helpers: the first existing file, directory or wildcard match among candidates
// (these never fail: an unusable candidate is passed over), a copy that replaces its target in one
// atomic rename, and a directory listing that remembers when each file was first seen. Paths are
// used exactly as given. `copy_safe` and `find_files_with_age` throw OsError with the OS code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krolib/value.h"

namespace krolib {

// The first candidate that leads to a regular file (a link to one counts), or absent.
std::optional<std::string> try_file(const std::vector<std::string>& fns);

// The first candidate that leads to a directory, or absent.
std::optional<std::string> try_dir(const std::vector<std::string>& fns);

// All matches, files and directories, of the first pattern that matches anything, in listing
// order; absent (never an empty list) when none does. "*", "?" and "[...]" within one component;
// a name beginning with "." is matched only by a component beginning with ".".
std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& fns);

// True when this process may write to the file or directory at `path` (for a directory: create
// files in it), by the system's permission test; nothing is opened or written.
bool is_writable(const std::string& path);

// Every std::string path in krolib is UTF-8 text, on Windows too; these are the way between such a
// text and std::filesystem (whose std::string forms mean the ANSI code page on Windows).
std::filesystem::path path_from_utf8(std::string_view utf8);
// `generic`: "/" as the separator on every system.
std::string path_to_utf8(const std::filesystem::path& path, bool generic = false);

// A path as the system opens it, for a message: unchanged on POSIX; on Windows with backslashes,
// and a path rooted at the current drive given that drive:
//   "/kro7/demo/x.exe" => "C:\kro7\demo\x.exe";  "data/load.list" => "data\load.list"
std::string path_as_opened(const std::string& path);

// The running program's executable file ("/opt/kro7/bin/loader", "C:\kro7\bin\loader.exe"); an
// empty path when the system does not tell.
std::filesystem::path executable_path();

// The temporary name `copy_safe` writes first: `dst` with its last character replaced by "_"
// ("data.ini" => "data.in_"), so it lies beside the target. Where that would be the target itself
// ("data_") or the source file, "_" is appended to `dst` until it is neither ("data_" => "data__").
std::string copy_safe_temp_name(const std::string& src, const std::string& dst);

// Replaces (or creates) `dst` with a copy of `src`'s contents and permission bits, written under
// the temporary name and renamed over `dst` in one step: a reader sees the old or the whole new
// file. Whatever lies at the temporary name is removed first (a link itself, never what it names)
// and the file made afresh. A failed copy removes its partial temporary file; one left by a failed
// rename stays.
void copy_safe(const std::string& src, const std::string& dst);

// The regular files of directory `path` (subdirectories skipped), in listing order, each with its
// time stamp from `files_with_age` when it has one there, else `t`. Passing the previous result
// and the current time on each look gives every present file the time it was first seen. Throws
// OsError when `path` is missing or not a directory.
Map find_files_with_age(const std::string& path, double t);
Map find_files_with_age(const std::string& path, double t, const Map& files_with_age);
Map find_files_with_t(const std::string& path, double t);
Map find_files_with_t(const std::string& path, double t, const Map& files_with_age);

}  // namespace krolib
