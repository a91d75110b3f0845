// Files: one move-only owner of an open file, a bounded read that nothing placed at a path can
// make hang, the ways files handed to other programs appear whole or not at all (written under
// a temporary name and renamed into place, or created empty under a temporary name and renamed
// without replacing), and a stamp that tells whether a file has been written since a first look.
// Throws OsError (with the OS error code) when a step fails; a failed atomic write leaves no
// temporary file behind; the stamps never fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace krolib {

// An open C stream, closed when the owner goes. Errors name the path.
class File {
 public:
  File() = default;
  // std::fopen modes ("rb", "w", "a" ...); throws OsError "cannot open {path}: {reason}".
  File(const std::string& path, const char* mode);
  // The same without the exception: a File that is not open when std::fopen fails (errno tells why).
  static File try_open(const std::string& path, const char* mode);
  // A temporary file of one's own, open for writing (binary, or text: "\n" as the platform's line
  // end): whatever lies at `path` is removed first (a link itself, never what it names), then the
  // file is created only if nothing is there, so that a file or link placed at the name by anyone
  // else is never written through; one placed there in between makes it fail. Throws OsError
  // "cannot create {path}: {reason}".
  static File create_new(const std::string& path, bool text_mode = false);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const noexcept { return _f != nullptr; }
  const std::string& path() const noexcept { return _path; }
  std::FILE* get() const noexcept { return _f; }

  // Fewer than `n` bytes only at the end of the file.
  std::size_t read(char* buf, std::size_t n);
  void write(const char* data, std::size_t n);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // Flushes and closes; throws when the data may not all have reached the file.
  void close();

 private:
  File(std::FILE* f, const std::string& path) : _f(f), _path(path) {}
  std::FILE* _f = nullptr;
  std::string _path;
};

// The start of a regular file, as read_regular_file gives it.
struct FileHead {
  std::string bytes;       // at most the limit asked for, from the start of the file
  bool complete = false;   // `bytes` is the whole file
  std::uint64_t size = 0;  // the file's size when it was opened
};

// At most `max_bytes` from the start of the regular file at `path`, read from a handle opened
// without blocking and checked to be a regular file. Nothing, without an error, when no regular
// file is there (nothing at all, a directory, a FIFO, a device, a socket, a link to one), so that
// neither a FIFO without a writer nor an endless device can stop or flood the caller.
// OsError when a regular file is there but cannot be opened or read.
//   a 3-byte file, max 8  => {"abc", complete, 3};  a 2 MiB file, max 1 MiB => {1 MiB, not complete}
std::optional<FileHead> read_regular_file(const std::string& path, std::size_t max_bytes);

// One look at what lies at a path: nothing, or what tells one version of a file from another (its
// volume and file id, the device and inode on POSIX; the time of its last write; its size). Two
// looks at one path give equal stamps unless the file was created, removed, replaced (a rename
// over it gives another file id) or written between them; a write in place to the same size
// within the file system's time-stamp tick is the one change they can miss, which
// settled_file_stamp rules out for the writes after it. Plain numbers, so that a record can keep
// one.
struct FileStamp {
  bool present = false;
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
  std::int64_t write_time_ns = 0;  // since the Unix epoch
  std::uint64_t size = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (a link is followed); an absent stamp when nothing is there or
// the system tells nothing about it.
FileStamp file_stamp(const std::string& path) noexcept;

// Time-stamp ticks: NTFS keeps 100 ns but writes the system time of the last timer tick (15.6 ms),
// Linux the kernel's coarse clock (1 to 10 ms); FAT keeps 2 s, ext3 and HFS+ 1 s.
inline constexpr std::chrono::milliseconds fine_time_stamp_tick{50};
inline constexpr std::chrono::milliseconds coarse_time_stamp_tick{2000};

// file_stamp, taken once the file's last write lies a time-stamp tick in the past, so that every
// later write gives another stamp, in place and to the same size too. The tick is
// fine_time_stamp_tick, or coarse_time_stamp_tick for a write time of whole seconds (the mark of
// a file system with coarse times). Waits at most one tick, and only for a file written within
// the last one.
FileStamp settled_file_stamp(const std::string& path);

// Creates `path` empty, truncating an existing file.
void create_empty(const std::string& path);

// Renames `from` to `to` in one step, failing (EEXIST) rather than replacing an existing `to`,
// on every platform. A POSIX rename(2) would replace silently.
void rename_no_replace(const std::string& from, const std::string& to);

// Creates `temp_path` empty (File::create_new) and renames it to `path` without replacing: `path`
// appears in one step, and an existing `path` is an error (the quit-file handshake).
void create_by_rename(const std::string& temp_path, const std::string& path);

// Renames `from` over `to` in one step, replacing an existing `to`; throws OsError "cannot rename
// {from} to {to}: {reason}" and leaves `from` where it was when it cannot.
void rename_replacing(const std::string& from, const std::string& to);

// rename_replacing for a temporary file of one's own: a failure also removes `temp_path`.
void replace_by_rename(const std::string& temp_path, const std::string& path);

// Writes `bytes` to `temp_path` (File::create_new) and renames it over `path`. In text mode "\n"
// becomes the platform's line end (CR LF on Windows, where the installation's INI files have them).
void write_file_atomically(const std::string& path, std::string_view bytes, const std::string& temp_path,
                           bool text_mode = false);

}  // namespace krolib
