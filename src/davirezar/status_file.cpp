#include "davirezar/status_file.h"

#include <exception>

#include "krolib/configparser.h"
#include "krolib/files.h"

namespace davirezar {

StatusRead read_status(const std::string& fn) {
  try {
    // Bounded and without blocking: a FIFO or a link to /dev/zero at the path gives no status at
    // once, instead of a read that waits for good or grows without end.
    const auto head = krolib::read_regular_file(fn, max_status_file_size);
    if (!head) return {};
    if (!head->complete) return {std::nullopt, true};
    const auto parser = krolib::KroConfigParser::from_bytes(
        head->bytes, std::string(krolib::KroConfigParser::default_encoding), fn);
    return {parser.getint(status_section, status_key, std::nullopt)};
  } catch (const std::exception&) {
    // Programs rewrite their status file while we read it; a half-written file is "no status".
    return {};
  }
}

std::optional<std::int64_t> get_status(const std::string& fn) { return read_status(fn).status; }

}  // namespace davirezar
