// An in-memory relay net for tests of the discovery protocol: n relays sharing one event store,
// with relays that can be made silent (no answer) or made to refuse (from a boundary index on).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "net/discovery/relays.h"

namespace quorvane::net::discovery::relays {

class MockRelayNet final : public RelayNet {
 public:
  explicit MockRelayNet(size_t relays) : refusal_boundary(relays), relays_(relays) {}

  // Out of range: Error::Validation "mock relay: index out of range". A silent relay: Error::Abort
  // "relay: no OK before the deadline". Otherwise the event is stored (once per id) and relays
  // below `refusal_boundary` accept; the others refuse with the refusal reason. The time-out is
  // ignored.
  Result<RelayAck> publish_to(size_t index, const Event& ev,
                              std::chrono::milliseconds timeout) override;
  // Stored events in order, up to `limit`, with created_at >= since, whose first "p" tag names
  // the recipient, and that were not delivered before (until forget_deliveries).
  std::vector<Event> scan(const ScanFilter& filter, std::chrono::milliseconds wait) override;
  size_t relay_count() const override { return relays_; }
  // "ws://mock-relay-<index>.onion".
  std::string relay_url(size_t index) const override;
  // The relays that are not silent.
  size_t healthy() const override;

  void set_silent_relay(size_t index) { silent_.insert(index); }
  void set_refusal_reason(std::string reason) { refusal_reason_ = std::move(reason); }
  // Stores `ev` without any check.
  void inject(Event ev) { store_.push_back(std::move(ev)); }
  void forget_deliveries() { delivered_.clear(); }

  const std::vector<Event>& stored() const { return store_; }
  uint64_t publications() const { return publications_; }
  uint64_t scans() const { return scans_; }

  // Relays at or above this index refuse; n (nobody refuses) as constructed.
  size_t refusal_boundary;

 private:
  size_t relays_;
  std::vector<Event> store_;
  std::string refusal_reason_;
  std::set<std::array<uint8_t, 32>> delivered_;
  std::set<size_t> silent_;
  uint64_t publications_ = 0;
  uint64_t scans_ = 0;
};

}  // namespace quorvane::net::discovery::relays
