// The xz record readers of a build without liblzma (the MinGW cross build: liblzma is not
// packaged for MinGW). Plain JSON-lines and MessagePack files read as usual; an xz file fails
// at its first read with a clear error instead of the build failing.
#include <fmt/format.h>

#include "krolib/error.h"
#include "records/byte_source.h"

namespace krolib::records_detail {

std::unique_ptr<ByteSource> open_xz_source(const std::string& path) {
  throw StateError(fmt::format("cannot read {}: this build of krolib has no xz support (liblzma)",
                               path));
}

}  // namespace krolib::records_detail
