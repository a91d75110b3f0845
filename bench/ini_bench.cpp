// How long the supervisor's status poll takes: KroConfigParser reading a typical status file and
// looking up Status, beside a plain std::ifstream read of the same file (the floor: opening and
// reading the file, nothing parsed). The window repaints 10 times a second and reads one status
// file per program, so a read must stay a small multiple of the floor.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "krolib/configparser.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 7;
constexpr int reads_per_round = 20000;
volatile long sink_out = 0;

const char* const status_text =
    "[General]\r\n"
    "Status=2\r\n"
    "Pid=4711\r\n"
    "Name=mixer\r\n"
    "Started=2031-04-07 06:05:04\r\n"
    "Heartbeat=2031-04-07 06:15:04.003002\r\n"
    "Version=7.2.1\r\n";

// The median of `rounds` rounds of `reads_per_round` calls, in microseconds per call.
template <class F>
double micros_per_call(F&& call) {
  std::vector<double> results;
  long sink = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < reads_per_round; ++i) sink += call();
    const std::chrono::duration<double, std::micro> spent = Clock::now() - t0;
    results.push_back(spent.count() / reads_per_round);
  }
  sink_out = sink;  // keeps the calls from being optimised away
  std::sort(results.begin(), results.end());
  return results[results.size() / 2];
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("kro_ini_bench_{}", Clock::now().time_since_epoch().count());
  fs::create_directories(dir);
  const std::string fn = (dir / "status.ini").string();
  {
    std::ofstream out(fn, std::ios::binary);
    out << status_text;
  }

  const double floor = micros_per_call([&] {
    std::ifstream in(fn, std::ios::binary);
    char block[4096];
    std::string bytes;
    while (in.read(block, sizeof block) || in.gcount() > 0)
      bytes.append(block, static_cast<std::size_t>(in.gcount()));
    return static_cast<long>(bytes.size());
  });
  // What the parser itself does to get the bytes: stdio without its buffer.
  const double stdio = micros_per_call([&] {
    std::FILE* f = std::fopen(fn.c_str(), "rb");
    std::setvbuf(f, nullptr, _IONBF, 0);
    char block[4096];
    std::string bytes;
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.append(block, n);
    std::fclose(f);
    return static_cast<long>(bytes.size());
  });
  const double parser = micros_per_call([&] {
    const krolib::KroConfigParser ini(fn);
    return static_cast<long>(ini.getint("General", "Status", std::nullopt).value_or(-1));
  });
  const double parse_only = micros_per_call([&] {
    const auto ini = krolib::KroConfigParser::from_bytes(status_text);
    return static_cast<long>(ini.getint("General", "Status", std::nullopt).value_or(-1));
  });
  const double missing = micros_per_call([&] {
    const krolib::KroConfigParser ini((dir / "missing.ini").string());
    return static_cast<long>(ini.getint("General", "Status", std::nullopt).value_or(-1));
  });
  fs::remove_all(dir);

  fmt::print("status file of {} bytes, median of {} rounds of {} reads\n",
             std::char_traits<char>::length(status_text), rounds, reads_per_round);
  fmt::print("  std::ifstream read (floor)        {:8.3f} us/read\n", floor);
  fmt::print("  KroConfigParser(fn) + getint      {:8.3f} us/read   ratio {:.2f}x the floor\n", parser,
             parser / floor);
  fmt::print("  fopen/fread read, unbuffered      {:8.3f} us/read   ratio {:.2f}x the floor\n", stdio,
             stdio / floor);
  fmt::print("  parse from memory + getint        {:8.3f} us/read\n", parse_only);
  fmt::print("  missing file + getint fallback    {:8.3f} us/read\n", missing);
  return 0;
}
