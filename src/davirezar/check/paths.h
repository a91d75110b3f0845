// What lies at a path, as loader-check's findings name it, told without opening it (so without
// waiting on a FIFO or a device), and paths shown as the administrator finds them. Errors of the
// file system count as nothing there.
#pragma once

#include <filesystem>
#include <string>

namespace davirezar::check {

std::filesystem::path native(const std::string& path);

// A path in a finding, as the administrator finds the file: the Windows way on Windows.
std::string shown(const std::string& path);

// What lies at a path, for a finding: "nothing", "a folder", "a FIFO", "a device", "a socket",
// "a broken link", "no regular file"; "" for a regular file.
std::string kind_of(const std::string& path);

// "does not exist", "is a FIFO" ...: what a path that should be a folder is instead.
std::string not_a_folder(const std::string& path);

bool is_dir(const std::string& path);
// Anything, a broken link too.
bool is_present(const std::string& path);

}  // namespace davirezar::check
