#include "krolib/root.h"

#include <fmt/format.h>

#include "krolib/error.h"
#include "platform/path.h"
#include "platform/system.h"

namespace krolib {

namespace {

std::string root_in_effect() {
  const auto given = test_override(root_variable, max_root_length);
  if (!given) return std::string(kro_root);
  // Every path of the installation is "{root}/...": a relative root would move with the working
  // directory. "/tmp/kro-test-1" and "Z:/tmp/kro-test-1" are roots; "", "kro7" and "Z:kro7" are not.
  if (!platform::path_from_utf8(*given).has_root_directory())
    throw ValueError(fmt::format("{} is no absolute path: \"{}\"", root_variable, *given));
  return *given;
}

}  // namespace

const std::string& installation_root() {
  static const std::string root = root_in_effect();
  return root;
}

std::string kro_path(std::string_view rel) {
  std::string p = installation_root();
  if (!rel.empty()) {
    p += '/';
    p += rel;
  }
  return p;
}

std::optional<std::string> test_override(std::string_view name, std::size_t max_length) {
  if constexpr (!kro_test_overrides) {
    return std::nullopt;
  } else {
    auto value = platform::environment_variable(std::string(name));
    if (value && value->size() > max_length)
      throw ValueError(fmt::format("{} holds more than {} bytes", name, max_length));
    return value;
  }
}

}  // namespace krolib
