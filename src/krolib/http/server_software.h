// The Server header's value, the same on error answers and on the application's answers.
#pragma once

#include <string_view>

namespace krolib::http {

inline constexpr std::string_view server_software = "KroHttpServer/1.0";

}  // namespace krolib::http
