// The supervisor's milestones in the Windows Event Log: the Application log, source "loader", each
// with a fixed event id and type, its variable parts as the insertion strings of the message table
// that event_log.mc compiles into loader.exe. The installer registers the source; without that
// registration Windows still logs and shows the strings. The log file stays the full account:
// this gets the milestones only, never an access line or a DEBUG record. POSIX reports nothing.
// Never throws: an event that cannot be written is lost, not the run.
#pragma once

#include <initializer_list>
#include <string_view>

namespace davirezar::event_log {

// Fixed: the administrators' collectors filter by them (README). Kept in step with event_log.mc.
enum class EventId : unsigned {
  all_started = 1000,               // information: %1 programs, %2 seconds
  start_failed = 1001,              // error: %1 the first program that did not start
  program_failed_to_start = 1002,   // error: %1 definition file
  program_dropped = 1003,           // warning: %1 program key
  program_terminated = 1004,        // warning: %1 definition file
  program_killed = 1005,            // error: %1 definition file
  left_running_stopped = 1006,      // warning: %1 program key, %2 pid
  quit_requested = 1007,            // information: %1 where the request came from
  startup_ended = 1008,             // error: %1 the error
  program_restarted = 1009,         // warning: %1 definition file, %2 restarts in a row
  program_stalled = 1010,           // warning: %1 definition file, %2 HeartbeatTimeout seconds
};

enum class EventType { information, warning, error };

constexpr EventType event_type(EventId id) noexcept {
  switch (id) {
    case EventId::all_started:
    case EventId::quit_requested: return EventType::information;
    case EventId::program_dropped:
    case EventId::program_terminated:
    case EventId::left_running_stopped:
    case EventId::program_restarted:
    case EventId::program_stalled: return EventType::warning;
    case EventId::start_failed:
    case EventId::program_failed_to_start:
    case EventId::program_killed:
    case EventId::startup_ended: return EventType::error;
  }
  return EventType::error;
}

// The source of the events, as the installer registers it.
inline constexpr std::string_view event_source = "loader";

// Any thread. The strings are UTF-8.
void report(EventId id, std::initializer_list<std::string_view> strings);

}  // namespace davirezar::event_log
