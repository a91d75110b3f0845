// The status page (GET /status): one self-contained HTML document with its CSS and script inline,
// built into the executable from status_page.html, so nothing is read from disk at run time.
#pragma once

#include <string_view>

namespace davirezar {

std::string_view status_page() noexcept;

}  // namespace davirezar
