#include "davirezar/event_log.h"

namespace davirezar::event_log {

// The systems without the Event Log have the log file alone.
void report(EventId, std::initializer_list<std::string_view>) {}

}  // namespace davirezar::event_log
