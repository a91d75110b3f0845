// Reading and writing record files beside the floors and peers on the same files in the same run:
// cat and xz -dc (the limits), Python's json.loads per line and msgpack.Unpacker, json.dumps for
// writing, and jq -c. The data set (2,000,000 generated records, fixed seed) is written once into
// the folder given on the command line: JSON lines, MessagePack, and both xz-compressed. Each
// figure is the best of three runs; peak RSS is that of this process, which runs only our side.
// One line puts our xz decoder beside liblzma's alone, in this process, without the readers.
//   records_bench bench/data
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <lzma.h>

#include "krolib/records.h"
#include "records/byte_source.h"
#include "records/xz_decoder.h"
#include "support/core.h"
#include "support/long_line_xz.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t record_count = 2'000'000;
// Each figure is the best of this many runs: the machine is shared, and the best run is the one
// least disturbed by others.
constexpr int repeats = 3;
constexpr std::uint64_t seed = 20240405;

// splitmix64: the same numbers on every platform and library, unlike std's distributions.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// ---------------------------------------------------------------------------------------------
// The data set

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void pack_str(std::string& out, const std::string& s) {
  if (s.size() < 32) {
    out += static_cast<char>(0xA0 | s.size());
  } else {
    out += '\xD9';
    out += static_cast<char>(s.size());
  }
  out += s;
}

void pack_double(std::string& out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  out += '\xCB';
  put_be(out, bits, 8);
}

void pack_uint(std::string& out, std::uint64_t v) {
  if (v < 128) {
    out += static_cast<char>(v);
  } else if (v < 65536) {
    out += '\xCD';
    put_be(out, v, 2);
  } else {
    out += '\xCE';
    put_be(out, v, 4);
  }
}

void pack_bool(std::string& out, bool b) { out += b ? '\xC3' : '\xC2'; }

void generate(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream json(dir / "records.jsonl", std::ios::binary);
  std::ofstream msgpack(dir / "records.msgpack", std::ios::binary);
  static const char* letters[] = {"a", "b", "c", "d", "e", "i", "k", "l", "m", "n", "o", "p", "r", "s",
                                  "t", "u", "v", "z", " ", "\u00e1", "\u010d", "\u010f", "\u00e9",
                                  "\u011b", "\u00ed", "\u0148", "\u00f3", "\u0159", "\u0161", "\u0165",
                                  "\u00fa", "\u016f", "\u00fd", "\u017e"};
  Random rnd{seed};
  std::int64_t millis = 1712345678125;
  std::string line, packed;
  for (std::size_t i = 0; i < record_count; ++i) {
    millis += 1 + static_cast<std::int64_t>(rnd.below(500));
    double t = static_cast<double>(millis) / 1000.0;
    auto id = static_cast<long long>(rnd.below(1000));
    std::string name = fmt::format("mixer-{}", id % 50);
    auto count = static_cast<long long>(rnd.below(100000));
    double level = rnd.unit() * 1000.0;
    bool flag = rnd.below(2) == 1;
    bool ok = rnd.below(4) != 0;
    std::string txt;
    for (std::uint64_t n = 3 + rnd.below(10); n > 0; --n) txt += letters[rnd.below(std::size(letters))];

    krolib::Map r{{"t", t}, {"id", id}, {"name", name},
                  {"vals", krolib::List{count, level, krolib::Value(), flag}}, {"ok", ok}, {"txt", txt}};
    line = krolib::to_json(r);
    line += '\n';
    json.write(line.data(), static_cast<std::streamsize>(line.size()));

    packed.clear();
    packed += '\x86';
    pack_str(packed, "t");
    pack_double(packed, t);
    pack_str(packed, "id");
    pack_uint(packed, static_cast<std::uint64_t>(id));
    pack_str(packed, "name");
    pack_str(packed, name);
    pack_str(packed, "vals");
    packed += '\x94';
    pack_uint(packed, static_cast<std::uint64_t>(count));
    pack_double(packed, level);
    packed += '\xC0';
    pack_bool(packed, flag);
    pack_str(packed, "ok");
    pack_bool(packed, ok);
    pack_str(packed, "txt");
    pack_str(packed, txt);
    msgpack.write(packed.data(), static_cast<std::streamsize>(packed.size()));
  }
  json.close();
  msgpack.close();
  if (!json || !msgpack) throw std::runtime_error("cannot write the data set");
  // One thread: a single xz block, so that no decoder can spread one file over several cores.
  for (const char* name : {"records.jsonl", "records.msgpack"}) {
    std::string cmd = fmt::format("xz -T1 -6 -kf '{}'", (dir / name).string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("xz failed: " + cmd);
  }
}

// ---------------------------------------------------------------------------------------------
// Measuring

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs a shell command; returns the wall time and what it printed.
std::pair<double, std::string> run(const std::string& cmd) {
  auto start = Clock::now();
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  double elapsed = seconds_since(start);
  if (status != 0) throw std::runtime_error(fmt::format("{} failed ({}): {}", cmd, status, out));
  return {elapsed, out};
}

struct Row {
  std::string name;
  double seconds;
  std::size_t records;  // 0 for the byte floors
  std::uintmax_t bytes;
  std::string note;
};

std::vector<Row> rows;

void print_row(const Row& r) {
  std::string rate = r.records ? fmt::format("{:8.2f}", static_cast<double>(r.records) / r.seconds / 1e6) : "       -";
  fmt::print("{:<44} {:8.3f} {} {:9.1f}  {}\n", r.name, r.seconds, rate,
                  static_cast<double>(r.bytes) / r.seconds / 1e6, r.note);
}

void print_header() {
  fmt::print("{:<44} {:>8} {:>8} {:>9}   (best of {} runs)\n", "", "seconds", "M rec/s", "MB/s", repeats);
}

double add(Row r) {
  print_row(r);
  rows.push_back(r);
  return r.seconds;
}

std::size_t count(krolib::RecordStream ds) {
  std::size_t n = 0;
  krolib::Map r;
  while (ds.next(r)) ++n;
  return n;
}

template <class F>
double ours(const std::string& name, std::uintmax_t bytes, F&& make_stream) {
  double s = 1e30;
  std::size_t n = 0;
  for (int i = 0; i < repeats; ++i) {
    auto start = Clock::now();
    n = count(make_stream());
    s = std::min(s, seconds_since(start));
  }
  add({name, s, n, bytes, fmt::format("peak RSS {:.1f} MB", peak_rss_mb())});
  if (n != record_count && name.find("filter") == std::string::npos)
    throw std::runtime_error(fmt::format("{} read {} records", name, n));
  return s;
}

constexpr const char* py_json = R"(import json, sys, time
n = 0
start = time.perf_counter()
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        json.loads(line)
        n += 1
print(n, time.perf_counter() - start)
)";

constexpr const char* py_msgpack = R"(import msgpack, sys, time
n = 0
start = time.perf_counter()
with open(sys.argv[1], "rb") as f:
    for _ in msgpack.Unpacker(f):
        n += 1
print(n, time.perf_counter() - start)
)";

// Copies the file, timing json.dumps and the write of each line only.
constexpr const char* py_dumps = R"(import json, sys, time
n = 0
spent = 0.0
clock = time.perf_counter
with open(sys.argv[1], encoding="utf-8") as f, open(sys.argv[2], "w") as out:
    for line in f:
        d = json.loads(line)
        start = clock()
        out.write(json.dumps(d) + "\n")
        spent += clock() - start
        n += 1
print(n, spent)
)";

// Debian's interpreter, the one python3-msgpack is installed for; KRO_PYTHON chooses another.
std::string python_command() {
  if (const char* chosen = std::getenv("KRO_PYTHON")) return chosen;
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Where the copies go: memory-backed when the machine has /dev/shm, so that both writers are
// timed writing, not waiting for the disk to take 300 MB of dirty pages.
fs::path scratch_dir(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm, ec) && fs::space(shm, ec).available > (std::uintmax_t{2} << 30)) return shm;
  return data_dir;
}

std::pair<std::size_t, double> python(const fs::path& script, const std::string& args) {
  std::size_t n = 0;
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    auto [wall, out] = run(fmt::format("{} '{}' {}", python_command(), script.string(), args));
    double s = 0;
    if (std::sscanf(out.c_str(), "%zu %lf", &n, &s) != 2) throw std::runtime_error("python said: " + out);
    best = std::min(best, s);
  }
  return {n, best};
}

double best_run(const std::string& cmd, int times = repeats) {
  double best = 1e30;
  for (int i = 0; i < times; ++i) best = std::min(best, run(cmd).first);
  return best;
}

// The xz decoder alone, ours against liblzma's (the one the readers used before, and xz -dc's), on
// the same file into the same 512 KiB buffer, one run each: decoded MB/s and their ratio.
void decoder_line(const fs::path& xz_file) {
  constexpr std::size_t piece = 512 * 1024;
  std::vector<char> out(piece);
  std::size_t ours_bytes = 0, reference_bytes = 0;
  auto start = Clock::now();
  {
    krolib::records_detail::FileByteSource input(xz_file.string());
    krolib::records_detail::XzDecoder decoder(input);
    while (const std::size_t k = decoder.read(out.data(), out.size())) ours_bytes += k;
  }
  const double ours_s = std::chrono::duration<double>(Clock::now() - start).count();

  start = Clock::now();
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&strm, std::uint64_t{256} << 20, LZMA_CONCATENATED) != LZMA_OK)
    throw std::runtime_error("liblzma refused to start");
  std::FILE* f = std::fopen(xz_file.string().c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + xz_file.string());
  std::vector<std::uint8_t> in(64 * 1024);
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    if (strm.avail_in == 0) {
      strm.next_in = in.data();
      strm.avail_in = std::fread(in.data(), 1, in.size(), f);
    }
    strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    strm.avail_out = out.size();
    ret = lzma_code(&strm, strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    reference_bytes += out.size() - strm.avail_out;
  }
  std::fclose(f);
  lzma_end(&strm);
  const double reference_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (ret != LZMA_STREAM_END || ours_bytes != reference_bytes) throw std::runtime_error("the xz decoders disagree");
  const double mb = static_cast<double>(ours_bytes) / 1e6;
  fmt::print("xz decoder on {} ({:.0f} MB decoded, one run): ours {:.1f} MB/s, liblzma {:.1f} MB/s, ours {:.2f} x liblzma's time\n",
             xz_file.filename().string(), mb, mb / ours_s, mb / reference_s, ours_s / reference_s);
}

// One line of 512 MiB in an xz file, read past by read_jsons_xz (the readers' limits test, whose
// time limit is only a generous guard), beside xz -dc of the same file: the decoding alone.
void long_line_rows(const fs::path& dir) {
  constexpr std::size_t mib = 512;
  const fs::path file = scratch_dir(dir) / "records_bench_long_line.jsonl.xz";
  kro_test_core::write_file(file, kro_long_line_xz::long_line_xz(mib));
  const std::uintmax_t decoded = std::uintmax_t{mib} << 20;
  const double floor = add({"xz -dc, one 512 MiB line (floor)", best_run("xz -dc '" + file.string() + "' > /dev/null"),
                            0, decoded, "MB/s of decoded bytes"});
  double s = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    if (count(krolib::read_jsons_xz(file.string())) != 2) throw std::runtime_error("the records around the long line were not read");
    s = std::min(s, seconds_since(start));
  }
  add({"read_jsons_xz past one 512 MiB line", s, 0, decoded, fmt::format("peak RSS {:.1f} MB", peak_rss_mb())});
  fs::remove(file);
  fmt::print("long line: read_jsons_xz {:.2f} x xz -dc's time\n", s / floor);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const fs::path dir = argc > 1 ? argv[1] : "bench/data";
    // --ours: only our own rows (for profiling); the peers take most of the run. --long-line: only
    // the long line's rows, which need no data set.
    const std::string option = argc > 2 ? argv[2] : "";
    const bool ours_only = option == "--ours";
    if (option == "--long-line") {
      fs::create_directories(dir);
      print_header();
      long_line_rows(dir);
      return 0;
    }
    const fs::path json = dir / "records.jsonl", msgpack = dir / "records.msgpack";
    const fs::path json_xz = dir / "records.jsonl.xz", msgpack_xz = dir / "records.msgpack.xz";
    if (!fs::exists(json_xz) || !fs::exists(msgpack_xz) || !fs::exists(json) || !fs::exists(msgpack)) {
      std::fprintf(stderr, "generating %zu records into %s (once) ...\n", record_count, dir.string().c_str());
      generate(dir);
    }
    const auto json_size = fs::file_size(json), msgpack_size = fs::file_size(msgpack);
    {
      std::ofstream(dir / "peer_json.py") << py_json;
      std::ofstream(dir / "peer_msgpack.py") << py_msgpack;
      std::ofstream(dir / "peer_dumps.py") << py_dumps;
    }
    fmt::print("{} records: JSON lines {:.0f} MB (xz {:.0f} MB), MessagePack {:.0f} MB (xz {:.0f} MB)\n",
               record_count, static_cast<double>(json_size) / 1e6, static_cast<double>(fs::file_size(json_xz)) / 1e6,
               static_cast<double>(msgpack_size) / 1e6, static_cast<double>(fs::file_size(msgpack_xz)) / 1e6);
    print_header();

    const std::string q_json = "'" + json.string() + "'", q_msgpack = "'" + msgpack.string() + "'";
    run("cat " + q_json + " " + q_msgpack + " > /dev/null");  // into the page cache
    double xz_json = 1, xz_msgpack = 1;
    std::pair<std::size_t, double> py_json_r{1, 1}, py_mp_r{1, 1}, py_dumps_r{1, 1};
    if (!ours_only) {
    add({"cat records.jsonl (floor)", best_run("cat " + q_json + " > /dev/null"), 0, json_size, ""});
    add({"cat records.msgpack (floor)", best_run("cat " + q_msgpack + " > /dev/null"), 0, msgpack_size, ""});
    xz_json = best_run("xz -dc '" + json_xz.string() + "' > /dev/null");
    add({"xz -dc records.jsonl.xz (floor)", xz_json, 0, json_size, "MB/s of decoded bytes"});
    xz_msgpack = best_run("xz -dc '" + msgpack_xz.string() + "' > /dev/null");
    add({"xz -dc records.msgpack.xz (floor)", xz_msgpack, 0, msgpack_size, ""});

    py_json_r = python(dir / "peer_json.py", q_json);
    add({"python json.loads per line", py_json_r.second, py_json_r.first, json_size, ""});
    py_mp_r = python(dir / "peer_msgpack.py", q_msgpack);
    add({"python msgpack.Unpacker", py_mp_r.second, py_mp_r.first, msgpack_size, ""});
    const fs::path python_copy = scratch_dir(dir) / "records_bench_python_copy.jsonl";
    py_dumps_r = python(dir / "peer_dumps.py", q_json + " '" + python_copy.string() + "'");
    add({"python json.dumps + write (write only)", py_dumps_r.second, py_dumps_r.first, json_size,
         "into " + python_copy.parent_path().string()});
    fs::remove(python_copy);
    add({"jq -c . (one run)", best_run("jq -c . " + q_json + " > /dev/null", 1), record_count, json_size, ""});
    }
    const auto [py_json_n, py_json_s] = py_json_r;
    const auto [py_mp_n, py_mp_s] = py_mp_r;
    const auto [py_dumps_n, py_dumps_s] = py_dumps_r;

    double plain_json = ours("read_jsons", json_size, [&] { return krolib::read_jsons(json.string()); });
    double plain_msgpack = ours("read_msgpacks", msgpack_size, [&] { return krolib::read_msgpacks(msgpack.string()); });
    decoder_line(json_xz);
    long_line_rows(dir);
    double our_json_xz = ours("read_jsons_xz", json_size, [&] { return krolib::read_jsons_xz(json_xz.string()); });
    double our_msgpack_xz =
        ours("read_msgpacks_xz", msgpack_size, [&] { return krolib::read_msgpacks_xz(msgpack_xz.string()); });
    // The middle 80 % of both files, merged.
    ours("filter_since_till + merge (jsonl, msgpack)", json_size + msgpack_size, [&] {
      std::optional<double> since = 1712345678.125 + 0.1 * 250.0 * record_count / 1000.0;
      std::optional<double> till = 1712345678.125 + 0.9 * 250.0 * record_count / 1000.0;
      return krolib::merge_iterables_by_t(krolib::filter_since_till(krolib::read_jsons(json.string()), since, till),
                                          krolib::filter_since_till(krolib::read_msgpacks(msgpack.string()), since, till));
    });
    const std::string copy = (scratch_dir(dir) / "records_bench_copy.jsonl").string();
    double copy_s = ours("read_jsons + save_to_jsons (copy)", json_size,
                         [&] { return krolib::save_to_jsons(copy, krolib::read_jsons(json.string())); });
    if (fs::file_size(copy) != json_size) throw std::runtime_error("the copy differs in size from its source");
    fs::remove(copy);
    fs::remove(copy + "_");
    double write_s = copy_s - plain_json;
    add({"save_to_jsons (write only: copy - read)", write_s, record_count, json_size,
         "into " + fs::path(copy).parent_path().string()});

    auto rate = [](std::size_t n, double s) { return static_cast<double>(n) / s; };
    double json_ratio = rate(record_count, plain_json) / rate(py_json_n, py_json_s);
    double msgpack_ratio = rate(record_count, plain_msgpack) / rate(py_mp_n, py_mp_s);
    double xz_ratio = std::max(our_json_xz / std::max(xz_json, plain_json), our_msgpack_xz / std::max(xz_msgpack, plain_msgpack));
    double write_ratio = rate(record_count, write_s) / rate(py_dumps_n, py_dumps_s);
    fmt::print("peak RSS {:.1f} MB; xz: jsonl {:.2f}, msgpack {:.2f} x max(xz -dc, plain)\n", peak_rss_mb(),
               our_json_xz / std::max(xz_json, plain_json), our_msgpack_xz / std::max(xz_msgpack, plain_msgpack));
    fmt::print("records: json {:.1f} x python, msgpack {:.1f} x python, xz {:.2f} x max(xz -dc, plain), write {:.1f} x python\n",
               json_ratio, msgpack_ratio, xz_ratio, write_ratio);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "records_bench: %s\n", e.what());
    return 1;
  }
}
