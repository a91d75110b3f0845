// Child of the guard tests: takes the single-instance guard as the supervisor does and writes
// is_ok() ("1" or "0") to the report file given as first argument. An instance that got the guard
// keeps it until the release file (second argument) appears; one that did not ends at once with
// exit code 1, as the supervisor refuses before it starts anything.
#include <windows.h>

#include <chrono>

#include "davirezar/mutex.h"
#include "support.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path report(argv[1]);
  const std::filesystem::path release(argv[2]);
  davirezar::Mutex guard(davirezar::single_instance_mutex_name);
  kro_wintest::write_file(report.wstring() + L"_", guard.is_ok() ? "1" : "0");
  std::filesystem::rename(report.wstring() + L"_", report);
  if (!guard.is_ok()) return 1;
  kro_wintest::wait_until([&] { return std::filesystem::exists(release); }, std::chrono::seconds(60));
  return 0;
}
