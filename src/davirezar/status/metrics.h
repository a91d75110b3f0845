// GET /metrics: the supervisor's state in the Prometheus text exposition format (version 0.0.4),
// taken from the status view's snapshot and this process's own figures, so that one Prometheus
// server can watch every operator machine. Like the status view it is read-only, shows no
// command lines, arguments or directories, and never waits for the worker. The metrics and
// their meaning are listed in the README. Nothing here throws but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

#include "davirezar/status/status.h"
#include "krolib/process_stats.h"

namespace davirezar {

inline constexpr std::string_view metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the exposition format writes it between double quotes: backslash, double
// quote and line feed escaped. `a"b\c` => `a\"b\\c`.
std::string escape_label_value(std::string_view value);

// The whole exposition: HELP and TYPE for every family, families in a fixed order, programs in
// the snapshot's order. A family with no sample (no start phase yet) keeps its HELP and TYPE.
std::string metrics_text(const StatusSnapshot& snapshot, const krolib::ProcessStats& process);

}  // namespace davirezar
