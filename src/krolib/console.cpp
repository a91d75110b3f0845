#include "krolib/console.h"

#include "platform/system.h"

namespace krolib {

bool write_console(std::FILE* stream, std::string_view text) { return platform::write_console(stream, text); }

}  // namespace krolib
