#include "davirezar/event_log.h"

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "krolib/utf16.h"

namespace davirezar::event_log {

namespace {

WORD win_type(EventType type) {
  switch (type) {
    case EventType::information: return EVENTLOG_INFORMATION_TYPE;
    case EventType::warning: return EVENTLOG_WARNING_TYPE;
    case EventType::error: return EVENTLOG_ERROR_TYPE;
  }
  return EVENTLOG_ERROR_TYPE;
}

// Opened once and kept to the process's end, which closes it.
HANDLE source() {
  static HANDLE handle = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    handle = RegisterEventSourceW(nullptr, krolib::widen(event_source).c_str());
  });
  return handle;
}

}  // namespace

void report(EventId id, std::initializer_list<std::string_view> strings) {
  try {
    const HANDLE h = source();
    if (h == nullptr) return;
    std::vector<std::wstring> wide;
    wide.reserve(strings.size());
    for (const std::string_view s : strings) wide.push_back(krolib::widen(s));
    std::vector<LPCWSTR> pointers;
    for (const auto& w : wide) pointers.push_back(w.c_str());
    ReportEventW(h, win_type(event_type(id)), 0, static_cast<DWORD>(id), nullptr, static_cast<WORD>(pointers.size()),
                 0, pointers.empty() ? nullptr : pointers.data(), nullptr);
  } catch (const std::exception&) {
    // Out of memory for the strings: the event is lost, the log file has it.
  }
}

}  // namespace davirezar::event_log
