#include "support/core.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "krolib/http_server.h"
#include "krolib/logging.h"

namespace kro_test_core {

namespace {

constexpr std::chrono::milliseconds poll_period{10};
// On Windows a file that another process has just renamed into place can refuse to open for a
// moment: the renamer still holds it with delete access, which the C run-time's open does not share.
constexpr std::chrono::milliseconds open_retry_limit{2000};
constexpr int temp_dir_attempts = 100;

}  // namespace

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

TempDir::TempDir(std::string_view prefix) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (int attempt = 0; attempt < temp_dir_attempts; ++attempt) {
    const fs::path p = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(gen()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      _path = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

std::uint16_t free_port() {
  const krolib::KroHttpServer probe("::", 0, [](const krolib::KroRequest&) { return krolib::KroResponse{}; });
  return probe.server_port();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(_path, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in.is_open()) {
    wait_until([&] {
      std::error_code ec;
      if (!fs::exists(p, ec)) return true;  // missing: fail at once
      in.open(p, std::ios::binary);
      return in.is_open();
    }, open_retry_limit);
  }
  if (!in) throw std::runtime_error("cannot read " + utf8(p));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + utf8(p));
  out << content;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(poll_period);
  }
  return true;
}

std::string strip_time(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return "";
  return line.substr(static_cast<std::size_t>(m.length(0)));
}

LogCapture::LogCapture() : _file(_dir / "test.log") {
  krolib::logging_reset();
  krolib::logging_setup("DEBUG", utf8(_file), false);
}

LogCapture::~LogCapture() { krolib::logging_reset(); }

std::vector<std::string> LogCapture::lines() const {
  return fs::exists(_file) ? split_lines(read_file(_file)) : std::vector<std::string>{};
}

std::string LogCapture::text() const { return fs::exists(_file) ? read_file(_file) : ""; }

std::vector<std::string> LogCapture::records() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    auto r = strip_time(line);
    if (!r.empty()) out.push_back(std::move(r));
  }
  return out;
}

bool LogCapture::contains(const std::string& record) const {
  const auto recs = records();
  return std::find(recs.begin(), recs.end(), record) != recs.end();
}

}  // namespace kro_test_core
