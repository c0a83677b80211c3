/*
 * Builds the discovery status in its two start-up forms, unavailable with a refusal's message or
 * ready, and writes any status as one JSON object whose members always come in the same order.
 */
#include "net/discovery/status.h"

#include "net/nostr/json.h"

namespace quorvane::net::discovery {

DiscoveryStatus DiscoveryStatus::unavailable(Refusal refusal, uint64_t relays_configured,
                                             uint16_t quorum_q) {
  DiscoveryStatus s;
  s.available = false;
  s.reason = std::string(message(refusal));
  s.relays_configured = relays_configured;
  s.quorum_q = quorum_q;
  s.relay_list_custom = true;
  return s;
}

DiscoveryStatus DiscoveryStatus::ready(uint64_t relays_configured, uint16_t quorum_q,
                                       bool relay_list_custom) {
  DiscoveryStatus s;
  s.available = true;
  // No reason is set, so a ready status writes "reason":"" and, until something sets last_refusal,
  // "last_refusal":null.
  s.relays_configured = relays_configured;
  s.quorum_q = quorum_q;
  s.relay_list_custom = relay_list_custom;
  return s;
}

std::string DiscoveryStatus::json() const {
  using nostr::json::json_string;
  std::string out = "{\"available\":";
  out += available ? "true" : "false";
  out += ",\"reason\":" + json_string(reason);
  out += ",\"relays_configured\":" + std::to_string(relays_configured);
  out += ",\"quorum_q\":" + std::to_string(quorum_q);
  out += ",\"active_offers\":" + std::to_string(active_offers);
  out += ",\"scans\":" + std::to_string(scans);
  out += ",\"scan_health\":" + json_string(scan_health);
  // An absent refusal is the JSON literal null, not an empty string; a present one is escaped like
  // every other text here.
  out += ",\"last_refusal\":" + (last_refusal ? json_string(*last_refusal) : std::string("null"));
  out += ",\"relay_list\":";
  out += relay_list_custom ? "\"custom\"" : "\"curated\"";
  out += "}";
  return out;
}

}  // namespace quorvane::net::discovery
