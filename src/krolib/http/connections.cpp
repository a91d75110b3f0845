#include "http/connections.h"

#include "platform/socket.h"

namespace krolib {

void KroHttpServer::Connections::room_made() noexcept {
  { std::lock_guard lock(room_mutex); }
  room.notify_all();
}

bool KroHttpServer::Connections::shed_one(clock::duration grace, clock::duration stalled) {
  const clock::rep at = now();
  std::lock_guard lock(mutex);
  Entry* chosen = nullptr;
  Shedding chosen_kind = Shedding::never;
  clock::rep chosen_since = 0;
  for (Entry& e : entries) {
    if (e.shed) continue;
    const Shedding kind = phase_rule(e.phase.load(std::memory_order_relaxed)).shedding;
    if (kind == Shedding::never || kind > chosen_kind) continue;
    clock::rep since = e.phase_since.load(std::memory_order_relaxed);
    if (kind == Shedding::past_grace && at - since < grace.count()) continue;
    if (kind == Shedding::when_stalled) {
      since = e.transfer_since.load(std::memory_order_relaxed);
      if (since == not_waiting || at - since < stalled.count()) continue;
    }
    if (kind == chosen_kind && since >= chosen_since) continue;
    if (kind != Shedding::when_stalled && e.socket->has_input()) continue;
    chosen = &e;
    chosen_kind = kind;
    chosen_since = since;
  }
  if (chosen == nullptr) return false;
  chosen->shed = true;
  chosen->socket->shutdown_both();
  return true;
}

}  // namespace krolib
