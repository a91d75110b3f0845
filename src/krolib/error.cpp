#include "krolib/error.h"

#include <fmt/format.h>

#include <system_error>

namespace krolib {

Error::Error(const std::string& msg, int os_error)
    : std::runtime_error(os_error != 0
                             ? msg + ": " + std::system_category().message(os_error)
                             : msg),
      _os_error(os_error) {}

std::string LineError::located() const {
  return _line == 0 ? _reason : fmt::format("{}: line {}: {}", _source, _line, _reason);
}

}  // namespace krolib
