// Whether discovery can run, as `serve` shows it in its status JSON: built once at start-up and
// shown unchanged in every status snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/discovery/refusal.h"

namespace quorvane::net::discovery {

struct DiscoveryStatus {
  std::optional<std::string> last_refusal;  // the last refusal to report; none as built
  std::string reason;                       // why discovery is unavailable; empty when it is
  std::string scan_health = "idle";
  uint64_t relays_configured = 0;
  uint64_t active_offers = 0;
  uint64_t scans = 0;
  uint16_t quorum_q = 0;
  bool available = false;
  bool relay_list_custom = false;

  // A discovery that cannot start: the refusal's message as the reason, counters 0, and the
  // relay list "custom" until the caller sets the real classification.
  static DiscoveryStatus unavailable(Refusal refusal, uint64_t relays_configured,
                                     uint16_t quorum_q);
  // A discovery ready to run.
  static DiscoveryStatus ready(uint64_t relays_configured, uint16_t quorum_q,
                               bool relay_list_custom);

  // {"available":B,"reason":R,"relays_configured":N,"quorum_q":Q,"active_offers":A,"scans":S,
  //  "scan_health":H,"last_refusal":L,"relay_list":"custom"|"curated"}, no spaces.
  std::string json() const;

  bool operator==(const DiscoveryStatus&) const = default;
};

}  // namespace quorvane::net::discovery
