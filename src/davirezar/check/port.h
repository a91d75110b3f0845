// loader-check's look at the control port: who holds it, asked once with GET /status.json within
// the probe's time (krolib/port_probe), and the finding for it: a running loader, named, and a
// program too slow to tell are warnings, another program an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "davirezar/check/findings.h"
#include "krolib/port_probe.h"

namespace davirezar::check {

class PortHolder {
 public:
  PortHolder(std::uint16_t port, std::chrono::milliseconds probe_timeout);
  std::uint16_t port() const noexcept { return _port; }
  std::chrono::milliseconds probe_timeout() const noexcept { return _probe_timeout; }
  // The holder's answer to GET /status.json, asked at the first call; nothing when the port is free.
  const std::optional<krolib::ProbeAnswer>& answer();
  // The loader on the port, as loader_of names it; nothing when none is there.
  std::optional<std::string> running_loader();
  // "v12.3, phase running" from a loader's GET /status.json; nothing for any other answer.
  static std::optional<std::string> loader_of(const krolib::ProbeAnswer& answer);

 private:
  const std::uint16_t _port;
  const std::chrono::milliseconds _probe_timeout;
  std::optional<std::optional<krolib::ProbeAnswer>> _answer;
};

// The finding for whoever holds the port; none when it is free.
void check_port(Findings& out, PortHolder& holder);

}  // namespace davirezar::check
