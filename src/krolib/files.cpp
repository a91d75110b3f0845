#include "krolib/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "krolib/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/system.h"

namespace krolib {

File::File(const std::string& path, const char* mode) : _f(platform::open_file(path, mode)), _path(path) {
  if (_f == nullptr) {
    const int err = errno;
    throw OsError(fmt::format("cannot open {}: {}", path, std::strerror(err)), err);
  }
}

File File::try_open(const std::string& path, const char* mode) {
  std::FILE* f = platform::open_file(path, mode);
  if (f == nullptr) return File();
  return File(f, path);
}

File File::create_new(const std::string& path, bool text_mode) {
  std::error_code ignored;
  // A link is removed as itself; what is still there afterwards makes the create fail.
  std::filesystem::remove(platform::path_from_utf8(path), ignored);
  std::FILE* f = platform::open_new_file(path, text_mode);
  if (f == nullptr) {
    const int err = errno;
    throw OsError(fmt::format("cannot create {}: {}", path, std::strerror(err)), err);
  }
  return File(f, path);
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

std::optional<FileHead> read_regular_file(const std::string& path, std::size_t max_bytes) {
  auto reader = platform::RegularFileReader::open(path);
  if (!reader) return std::nullopt;
  FileHead head;
  head.size = reader->size();
  // The first read is sized by the file (a status file holds a few dozen bytes, so nothing near
  // the limit is allocated for it); a file that grows after opening is read on in blocks.
  constexpr std::size_t growth_block = 64 * 1024;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(head.size, max_bytes));
  for (;;) {
    const std::size_t have = head.bytes.size();
    head.bytes.resize(have + want);
    const std::size_t got = reader->read(head.bytes.data() + have, want);
    head.bytes.resize(have + got);
    if (got < want || head.bytes.size() == max_bytes) break;
    want = std::min(growth_block, max_bytes - head.bytes.size());
  }
  // Only a further byte tells whether a file read up to the limit holds more.
  char more = 0;
  head.complete = head.bytes.size() < max_bytes || reader->read(&more, 1) == 0;
  return head;
}

FileStamp file_stamp(const std::string& path) noexcept { return platform::stamp_of(path); }

FileStamp settled_file_stamp(const std::string& path) {
  using namespace std::chrono;
  const FileStamp stamp = file_stamp(path);
  if (!stamp.present) return stamp;
  constexpr std::int64_t ns_per_s = 1'000'000'000;
  const nanoseconds tick = stamp.write_time_ns % ns_per_s == 0 ? coarse_time_stamp_tick : fine_time_stamp_tick;
  // A write stamped t happened by t plus a tick at the latest (the stamp is the time of the last
  // tick), and a write after now is stamped after now minus a tick; past t plus a tick the two
  // cannot meet. A write time ahead of the clock (another machine's, on a network drive) tells
  // nothing, but the write lies before this call, so one tick from now serves all the same.
  const auto written = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(stamp.write_time_ns)));
  const auto now = system_clock::now();
  if (now >= written + tick) return stamp;
  std::this_thread::sleep_for(std::min<nanoseconds>(tick, written + tick - now));
  return file_stamp(path);
}

void create_empty(const std::string& path) {
  std::FILE* f = platform::open_file(path, "w");
  if (f == nullptr) throw OsError("cannot create " + path, errno);
  if (std::fclose(f) != 0) throw OsError("cannot close " + path, errno);
}

void rename_no_replace(const std::string& from, const std::string& to) {
  platform::rename_no_replace(from, to);
}

void create_by_rename(const std::string& temp_path, const std::string& path) {
  File::create_new(temp_path).close();
  rename_no_replace(temp_path, path);
}

void rename_replacing(const std::string& from, const std::string& to) {
  // std::filesystem::rename replaces an existing target in one step (MoveFileEx with
  // MOVEFILE_REPLACE_EXISTING on Windows).
  std::error_code ec;
  std::filesystem::rename(platform::path_from_utf8(from), platform::path_from_utf8(to), ec);
  if (ec) throw OsError(fmt::format("cannot rename {} to {}: {}", from, to, ec.message()), ec.value());
}

void replace_by_rename(const std::string& temp_path, const std::string& path) {
  try {
    rename_replacing(temp_path, path);
  } catch (const OsError&) {
    std::error_code ignored;
    std::filesystem::remove(platform::path_from_utf8(temp_path), ignored);
    throw;
  }
}

void write_file_atomically(const std::string& path, std::string_view bytes, const std::string& temp_path,
                           bool text_mode) {
  try {
    File out = File::create_new(temp_path, text_mode);
    out.write(bytes);
    out.close();
  } catch (const OsError&) {
    std::error_code ignored;
    std::filesystem::remove(platform::path_from_utf8(temp_path), ignored);
    throw;
  }
  replace_by_rename(temp_path, path);
}

}  // namespace krolib
