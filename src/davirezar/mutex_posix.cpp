#include "davirezar/mutex.h"

namespace davirezar {

// No guard yet: a second instance is not detected here.
Mutex::Mutex(const std::string&) {}

Mutex::~Mutex() = default;

bool Mutex::is_ok() const noexcept { return true; }

std::string_view Mutex::platform_note() noexcept { return {}; }

}  // namespace davirezar
