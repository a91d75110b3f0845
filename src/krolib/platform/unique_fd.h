// The owner of a POSIX file descriptor. Any negative value (a failed open's -1) is nothing held.
#pragma once

#include <unistd.h>

#include "platform/unique_resource.h"

namespace krolib::platform {

struct FdTraits {
  using value_type = int;
  static constexpr int empty = -1;
  static bool is_empty(int fd) noexcept { return fd < 0; }
  static void close(int fd) noexcept { ::close(fd); }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace krolib::platform
