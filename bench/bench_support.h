// Pieces the benchmarks share: a temporary directory per run, and the page that both HTTP
// servers serve (one definition, so that they are measured on the same bytes).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kro_bench {

// A fresh directory under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    _path = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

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
