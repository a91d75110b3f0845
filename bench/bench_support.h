// Pieces the benchmarks share: the temporary directory of the tests' core, and the page that both
// HTTP servers serve (one definition, so that they are measured on the same bytes).
#pragma once

#include <string>

#include "support/core.h"

namespace kro_bench {

using kro_test_core::TempDir;

// 5000 bytes of text/html, a table of signal values, that compresses as such pages do.
inline constexpr std::size_t page_size = 5000;
inline std::string make_page() {
  std::string page = "<!doctype html>\n<html><body><table>\n";
  for (int i = 0; page.size() < page_size; ++i)
    page += "<tr><td>signal " + std::to_string(i) + "</td><td>value " + std::to_string(i * 37 % 1000) + "</td></tr>\n";
  page.resize(page_size);
  return page;
}

}  // namespace kro_bench
