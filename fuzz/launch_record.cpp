// The launch record's reader: any bytes give entries or one error, never an exception; no entry
// names a pid of 1 or less, a quit file outside its directory or a timeout past the bound, none
// carries a command, and what is written back of an entry reads back as the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "davirezar/launch_entry.h"
#include "krolib/records.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

bool same(const davirezar::LaunchEntry& a, const davirezar::LaunchEntry& b) {
  return a.key == b.key && a.pid == b.pid && a.start_time == b.start_time && a.boot == b.boot && a.exe == b.exe &&
         a.spawned == b.spawned && a.settings.fn == b.settings.fn && a.settings.forking == b.settings.forking &&
         a.settings.directory == b.settings.directory && a.settings.status_fn == b.settings.status_fn &&
         a.settings.quitfile == b.settings.quitfile && a.settings.stoptimeout == b.settings.stoptimeout &&
         a.status_stamp == b.status_stamp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const davirezar::LaunchRecordText text = davirezar::parse_launch_record(bytes);
  require(!text.error || text.entries.empty(), "an error leaves no entries");
  require(text.entries.size() <= davirezar::max_launch_record_entries, "entries within the bound");
  for (const davirezar::LaunchEntry& e : text.entries) {
    require(!e.pid || *e.pid > 1, "no entry names a pid of 1 or less");
    require(!(e.pid && e.refused), "a refused entry names no pid");
    require(davirezar::confined_quit_file(e.settings.quitfile) == e.settings.quitfile, "the quit file stays inside");
    require(e.settings.stoptimeout >= 0 && e.settings.stoptimeout <= davirezar::max_recorded_stop_timeout,
            "the stop timeout within the bound");
    const krolib::Map line = davirezar::launch_line(e);
    for (const auto& [key, value] : line) require(key.find("command") == std::string::npos, "no command is written");
    const davirezar::LaunchRecordText back = davirezar::parse_launch_record(krolib::to_json(line) + "\n");
    require(!back.error && back.entries.size() == 1, "a written entry reads back");
    // A refused pid is written as none, and reads back so.
    if (!e.refused) require(same(back.entries[0], e), "a written entry reads back as itself");
  }
  return 0;
}
