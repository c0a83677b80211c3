/*
 * Simulates a set of relays over one shared event store for tests. publish_to answers by relay
 * index, using the silent set and refusal_boundary. scan filters the store and hides events it has
 * already delivered. Delivery memory is shared by all scans until forget_deliveries() is called.
 */
#include "net/discovery/mock_relay_net.h"

#include <algorithm>

namespace quorvane::net::discovery::relays {

Result<RelayAck> MockRelayNet::publish_to(size_t index, const Event& ev,
                                          std::chrono::milliseconds) {
  if (index >= relays_) return fail(Error::validation("mock relay: index out of range"));
  // A publication is counted before the silent check, so attempts to silent relays are counted
  // too.
  ++publications_;
  if (silent_.contains(index)) return fail(Error::abort("relay: no OK before the deadline"));
  const bool stored = std::any_of(store_.begin(), store_.end(),
                                  [&](const Event& e) { return e.id == ev.id; });
  // The event is stored even when this relay then refuses, so later scans can still find it.
  if (!stored) store_.push_back(ev);
  if (index < refusal_boundary) return RelayAck{true, ""};
  return RelayAck{false, refusal_reason_};
}

std::vector<Event> MockRelayNet::scan(const ScanFilter& filter, std::chrono::milliseconds) {
  ++scans_;
  const std::string recipient = nostr::event::hex(filter.recipient);
  std::vector<Event> out;
  for (const Event& e : store_) {
    // The limit counts only returned events. Skipped or already-delivered events do not use it up.
    if (out.size() >= filter.limit) break;
    if (e.created_at < filter.since || e.tag_value("p") != recipient) continue;
    // insert reports false for an id already handed out by any earlier scan, whatever that scan's
    // filter was.
    if (!delivered_.insert(e.id).second) continue;
    out.push_back(e);
  }
  return out;
}

std::string MockRelayNet::relay_url(size_t index) const {
  return "ws://mock-relay-" + std::to_string(index) + ".onion";
}

size_t MockRelayNet::healthy() const {
  const auto silent = static_cast<size_t>(
      std::count_if(silent_.begin(), silent_.end(), [&](size_t i) { return i < relays_; }));
  return relays_ - silent;
}

}  // namespace quorvane::net::discovery::relays
