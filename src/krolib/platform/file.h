// A regular file opened the way a reader that must not hang opens it, a stream cut back to an
// earlier size, and records appended to a stream whole or not at all. RegularFileReader::open opens without blocking (a FIFO without a writer, a device)
// and checks on the open handle that it holds a regular file, so that nothing placed at the path
// can stop the caller or feed it without end. Errors are OsError with the OS code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "krolib/files.h"

namespace krolib::platform {

// A regular file open for reading; closed when the owner goes.
class RegularFileReader {
 public:
  // Nothing (no error) when the path holds no regular file: nothing at all, a directory, a FIFO,
  // a device, a socket. OsError when a regular file is there but cannot be opened.
  static std::optional<RegularFileReader> open(const std::string& path);
  RegularFileReader(RegularFileReader&& other) noexcept;
  RegularFileReader& operator=(RegularFileReader&& other) noexcept;
  RegularFileReader(const RegularFileReader&) = delete;
  RegularFileReader& operator=(const RegularFileReader&) = delete;
  ~RegularFileReader();

  // The size the file had when it was opened.
  std::uint64_t size() const noexcept { return _size; }
  // Fewer than `n` bytes only at the end of the file; OsError when the read fails.
  std::size_t read(char* buf, std::size_t n);

 private:
  RegularFileReader(std::intptr_t handle, std::uint64_t size, std::string path)
      : _handle(handle), _size(size), _path(std::move(path)) {}
  void _close() noexcept;

  static constexpr std::intptr_t no_handle = -1;
  std::intptr_t _handle = no_handle;  // a descriptor on POSIX, a HANDLE on Windows
  std::uint64_t _size = 0;
  std::string _path;
};

// krolib::file_stamp: stat(2) on POSIX; on Windows the attributes of a handle opened for them
// alone and shared with every other use, so that a program's rename over the file still works.
FileStamp stamp_of(const std::string& path) noexcept;

// True on Windows: a file deleted while another process holds it open (shared for deletion) stays
// in its folder until the last holder lets go, and, under Wine, may be deleted again.
bool deleted_file_may_linger() noexcept;

// True when this process may write to the file or directory at `path` (create and delete in it,
// for a directory), as the system's permission test says; nothing is opened or written.
bool may_write(const std::string& path) noexcept;

// The size of the open stream `f` (whose stdio buffer the caller has flushed), or nothing when
// the system does not tell.
std::optional<std::uint64_t> file_size(std::FILE* f) noexcept;

// Cuts the open stream `f` back to `size` bytes; false when it cannot.
bool truncate_file(std::FILE* f, std::uint64_t size) noexcept;

// Appends `size` bytes to the unbuffered append-mode stream `f` whole or not at all: a write cut
// short by a size or space limit is cut back off the file, so that the next record starts where
// this one would have. False when the record was dropped. Threads may call it at once on one
// stream without a lock of their own; on POSIX a record is one write(2) to the O_APPEND
// descriptor, which the kernel places whole at the end, so that writers do not wait for each other.
bool append_whole(std::FILE* f, const char* data, std::size_t size) noexcept;

}  // namespace krolib::platform
