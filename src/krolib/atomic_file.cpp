#include "krolib/atomic_file.h"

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

}  // namespace krolib
