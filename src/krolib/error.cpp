#include "krolib/error.h"

#include <system_error>

namespace krolib {

Error::Error(const std::string& msg, int os_error)
    : std::runtime_error(os_error != 0
                             ? msg + ": " + std::system_category().message(os_error)
                             : msg),
      _os_error(os_error) {}

}  // namespace krolib
