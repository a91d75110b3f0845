#include "davirezar/version.h"

#include <algorithm>
#include <atomic>

namespace davirezar {

namespace {
// Set once by the entry, before any thread starts; atomic so that no reader needs to know that.
std::atomic<std::uint32_t> stamped_build{0};
}  // namespace

std::uint32_t build_number() { return stamped_build.load(std::memory_order_relaxed); }

void set_build_number(std::uint32_t number) { stamped_build.store(number, std::memory_order_relaxed); }

std::string build_version() {
  std::string out(version);
  for (auto points = std::count(out.begin(), out.end(), '.'); points < 2; ++points) out += ".0";
  return out + "." + std::to_string(build_number());
}

}  // namespace davirezar
