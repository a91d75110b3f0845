// How a program reaches the record of what runs: it says when its child has started and when it
// has ended (stopped, or let go as dead). The worker hands each program the launch record
// (launch_record.h) through this interface; without one a program records nothing. Worker thread
// only. Neither call throws: a record that cannot be written is the record's own business.
#pragma once

#include <optional>
#include <string>

#include "davirezar/definition.h"
#include "krolib/files.h"
#include "krolib/process.h"

namespace davirezar {

class LaunchRecordRef {
 public:
  virtual ~LaunchRecordRef() = default;
  // The program kept under `key` has spawned `child` (its pid and start time, by which a later
  // supervisor knows it again); `settings` stop it should its definition be gone by then, and
  // `status_stamp` (its status file as the spawn found it) tells a later supervisor whether a 2 is
  // the new instance's report.
  virtual void started(const std::string& key, const krolib::Process& child, const StopSettings& settings,
                       const std::optional<krolib::FileStamp>& status_stamp) = 0;
  virtual void ended(const std::string& key) = 0;
};

}  // namespace davirezar
