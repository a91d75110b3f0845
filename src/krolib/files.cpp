#include "krolib/files.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/syscall.h>
#endif
#endif

#include "krolib/error.h"

namespace krolib {

File::File(const std::string& path, const char* mode) : _f(std::fopen(path.c_str(), mode)), _path(path) {
  if (_f == nullptr) {
    const int err = errno;
    throw OsError(fmt::format("cannot open {}: {}", path, std::strerror(err)), err);
  }
}

File::File(File&& other) noexcept : _f(std::exchange(other._f, nullptr)), _path(std::move(other._path)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (_f != nullptr) std::fclose(_f);
    _f = std::exchange(other._f, nullptr);
    _path = std::move(other._path);
  }
  return *this;
}

File::~File() {
  if (_f != nullptr) std::fclose(_f);
}

std::size_t File::read(char* buf, std::size_t n) {
  const std::size_t got = std::fread(buf, 1, n, _f);
  if (got < n && std::ferror(_f)) {
    const int err = errno;
    throw OsError(fmt::format("cannot read {}: {}", _path, std::strerror(err)), err);
  }
  return got;
}

void File::write(const char* data, std::size_t n) {
  if (n > 0 && std::fwrite(data, 1, n, _f) != n) {
    const int err = errno;
    throw OsError(fmt::format("cannot write {}: {}", _path, std::strerror(err)), err);
  }
}

void File::close() {
  std::FILE* f = std::exchange(_f, nullptr);
  if (f != nullptr && std::fclose(f) != 0) {
    const int err = errno;
    throw OsError(fmt::format("cannot write {}: {}", _path, std::strerror(err)), err);
  }
}

void create_empty(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw OsError("cannot create " + path, errno);
  if (std::fclose(f) != 0) throw OsError("cannot close " + path, errno);
}

void rename_no_replace(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
  if (MoveFileExA(from.c_str(), to.c_str(), 0) == 0)
    throw OsError("cannot rename " + from + " to " + to, static_cast<int>(GetLastError()));
#else
#if defined(__linux__) && defined(SYS_renameat2)
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return;
  if (errno != EINVAL && errno != ENOSYS)
    throw OsError("cannot rename " + from + " to " + to, errno);
#endif
  // File systems without renameat2: link fails when the target exists, so nothing is replaced.
  if (::link(from.c_str(), to.c_str()) != 0)
    throw OsError("cannot rename " + from + " to " + to, errno);
  if (::unlink(from.c_str()) != 0) throw OsError("cannot remove " + from, errno);
#endif
}

void create_by_rename(const std::string& temp_path, const std::string& path) {
  create_empty(temp_path);
  rename_no_replace(temp_path, path);
}

void replace_by_rename(const std::string& temp_path, const std::string& path) {
  std::error_code ec;
  std::filesystem::rename(temp_path, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    throw OsError(fmt::format("cannot rename {} to {}: {}", temp_path, path, ec.message()), ec.value());
  }
}

void write_file_atomically(const std::string& path, std::string_view bytes, const std::string& temp_path,
                           bool text_mode) {
  try {
    File out(temp_path, text_mode ? "w" : "wb");
    out.write(bytes);
    out.close();
  } catch (const OsError&) {
    std::error_code ignored;
    std::filesystem::remove(temp_path, ignored);
    throw;
  }
  replace_by_rename(temp_path, path);
}

}  // namespace krolib
