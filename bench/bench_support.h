// Pieces the benchmarks share: the temporary directory of the tests' core, and the page that both
// HTTP servers serve (one definition, so that they are measured on the same bytes).
#pragma once

#include <cstdlib>
#include <iostream>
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

// A benchmark's command line: "--NAME VALUE" pairs only.
struct CommandLine {
  const char* program;  // "supervision_bench"
  const char* options;  // for the usage line: "--refprog PATH [--programs N]"

  [[noreturn]] void fail(const std::string& msg) const {
    std::cerr << program << ": " << msg << "\nusage: " << program << " " << options << "\n";
    std::exit(2);
  }

  // Hands each pair to `take(name, value)`, which returns false for a name it does not know; a
  // name without a value, or one `take` does not know, fails.
  template <class Take>
  void parse(int argc, char** argv, Take take) const {
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (i + 1 >= argc) fail(name + " wants a value");
      if (!take(name, std::string(argv[++i]))) fail("unknown option " + name);
    }
  }
};

}  // namespace kro_bench
