#include "davirezar/check/port.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "krolib/codec.h"
#include "krolib/records.h"

namespace davirezar::check {

PortHolder::PortHolder(std::uint16_t port, std::chrono::milliseconds probe_timeout)
    : _port(port), _probe_timeout(probe_timeout) {}

const std::optional<krolib::ProbeAnswer>& PortHolder::answer() {
  if (!_answer) {
    _answer.emplace();
    if (!krolib::port_is_free(_port)) *_answer = krolib::probe_http_get(_port, "/status.json", _probe_timeout);
  }
  return *_answer;
}

std::optional<std::string> PortHolder::running_loader() {
  const auto& held = answer();
  return held ? loader_of(*held) : std::nullopt;
}

std::optional<std::string> PortHolder::loader_of(const krolib::ProbeAnswer& answer) {
  const auto& reply = answer.reply;
  if (!reply || reply->status != 200) return std::nullopt;
  try {
    std::istringstream in(reply->body);
    for (krolib::Map& status : krolib::read_jsons_raw(in)) {
      const krolib::Value* v = status.find("version");
      const krolib::Value* phase = status.find("phase");
      if (v == nullptr || !v->is_text()) return std::nullopt;
      std::string out = "v" + v->as_text();
      if (phase != nullptr && phase->is_text()) out += ", phase " + phase->as_text();
      return out;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void check_port(Findings& out, PortHolder& holder) {
  const std::optional<krolib::ProbeAnswer>& answer = holder.answer();
  if (!answer) return;
  const std::string where = fmt::format("port {}", holder.port());
  if (auto loader = PortHolder::loader_of(*answer)) {
    out.warning(
        where, 0,
        fmt::format("held by a running loader ({}): a second loader would run without its control endpoint", *loader));
    return;
  }
  // What came agrees with an HTTP reply, but too slowly to tell whose: a loader too busy to
  // answer in time is possible, so this is no error.
  constexpr std::string_view http = "HTTP/1.";
  const std::string_view head = answer->head;
  const std::size_t n = std::min(head.size(), http.size());
  if (answer->timed_out && n > 0 && head.substr(0, n) == http.substr(0, n)) {
    out.warning(where, 0,
                fmt::format("held by a program whose answer to GET /status.json did not end within {:g} s ({} bytes "
                            "came, \"{}\"): a busy loader or another program; a second loader would run without its "
                            "control endpoint",
                            static_cast<double>(holder.probe_timeout().count()) / 1000, answer->received,
                            krolib::printable(head)));
    return;
  }
  out.error(where, 0, "held by another program: the loader would run without its control endpoint");
}

}  // namespace davirezar::check
