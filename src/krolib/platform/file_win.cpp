#include "platform/file.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "krolib/error.h"
#include "platform/path.h"
#include "platform/unique_handle.h"

namespace krolib::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, DWORD err) {
  throw OsError(std::string(what) + " " + path, static_cast<int>(err));
}

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// Windows keeps no write bit: the read-only attribute is what _waccess tests (access lists are
// not looked at).
bool may_write(const std::string& path) noexcept {
  constexpr int write_permission = 2;
  return _waccess(path_from_utf8(path).c_str(), write_permission) == 0;
}

bool deleted_file_may_linger() noexcept { return true; }

FileStamp stamp_of(const std::string& path) noexcept {
  try {
    const std::wstring wide = path_from_utf8(path).native();
    // Devices (CON, NUL ...) are not opened, as the reader opens none.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DEVICE) != 0) return {};
    // Backup semantics: a directory opens too.
    const UniqueHandle h(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || !GetFileInformationByHandle(h.get(), &info)) return {};
    // FILETIME: 100 ns units since 1601-01-01, which lies this many of them before the Unix epoch.
    constexpr std::int64_t epoch_offset = 116'444'736'000'000'000;
    const auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
    const auto written = static_cast<std::int64_t>(join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    return FileStamp{true, info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                     (written - epoch_offset) * 100, join(info.nFileSizeHigh, info.nFileSizeLow)};
  } catch (const std::exception&) {
    return {};  // a path that is no UTF-8 text
  }
}

std::optional<RegularFileReader> RegularFileReader::open(const std::string& path) {
  // The test before opening keeps devices (CON, COM1, NUL ...) from being opened at all; the test
  // on the handle closes the gap in which the path may be replaced.
  const std::wstring wide = path_from_utf8(path).native();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return std::nullopt;
  // CreateFile never waits for a pipe's server: a busy pipe fails at once.
  const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("cannot open", path, err);
  }
  RegularFileReader reader(reinterpret_cast<std::intptr_t>(h), 0, path);
  if (GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) fail("cannot open", path, GetLastError());
  reader._size = static_cast<std::uint64_t>(size.QuadPart);
  return reader;
}

void RegularFileReader::_close() noexcept {
  if (_handle != no_handle) CloseHandle(native(std::exchange(_handle, no_handle)));
}

std::size_t RegularFileReader::read(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    DWORD r = 0;
    if (!ReadFile(native(_handle), buf + got, want, &r, nullptr)) fail("cannot read", _path, GetLastError());
    if (r == 0) break;
    got += r;
  }
  return got;
}

std::optional<std::uint64_t> file_size(std::FILE* f) noexcept {
  const __int64 n = _filelengthi64(_fileno(f));
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool truncate_file(std::FILE* f, std::uint64_t size) noexcept {
  return _chsize_s(_fileno(f), static_cast<__int64>(size)) == 0;
}

namespace {

// The size before a record is where a failed one is cut back to; no other append may run between.
std::mutex append_lock;

}  // namespace

bool append_whole(std::FILE* f, const char* data, std::size_t size) noexcept {
  std::lock_guard lock(append_lock);
  const auto size_before = file_size(f);
  if (std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0) return true;
  if (size_before) truncate_file(f, *size_before);
  std::clearerr(f);
  return false;
}

}  // namespace krolib::platform
