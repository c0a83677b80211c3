// The relay connections of one discovery session: one websocket per configured relay (each on
// its own Tor circuit), a health record per configured relay (a relay never reached still shows
// with its error), publishing one event to one relay or to all, one subscription sent to all,
// and collecting what the relays stream back — de-duplicated by event id across relays and
// across collects, bounded per relay and in total.
//
// Single-threaded: a pool is owned by its session. Connections are never reopened; a relay that
// failed stays failed for the life of the pool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "net/nostr/event.h"
#include "net/nostr/relay_connection.h"

namespace quorvane::net::nostr::relay {

// Events taken from one relay per collect.
inline constexpr size_t kMaxEventsPerRelay = 500;
// Events returned by one collect.
inline constexpr size_t kMaxEventsPerCollect = 2000;
// Ids one seen-id generation holds before it is rotated.
inline constexpr size_t kSeenIdGeneration = 8192;

struct RelayHealth {
  std::string url;                        // as configured ("ws://host:port" for from_connections)
  std::optional<std::string> last_error;  // display text of the last failure, or a note
  uint32_t failures = 0;
  bool live = false;  // connected and no publish has failed since

  bool operator==(const RelayHealth&) const = default;
};

class RelayPool {
 public:
  using Dial = std::function<Result<RelayConnection>(const RelayUrl&)>;

  // Connects to every URL in order through Tor's SOCKS address (RelayConnection::connect).
  // Never fails: a URL that does not parse or a relay that cannot be reached is recorded in
  // `health` (not live, one failure, the error's display text).
  static RelayPool connect_all(std::string_view socks_addr, const std::vector<std::string>& urls,
                               std::chrono::milliseconds io_timeout = kRelayIoTimeout);
  // The same with another way of opening each connection (tests dial loopback relays directly).
  static RelayPool connect_all_with(const std::vector<std::string>& urls, const Dial& dial);
  // A pool over open connections, each with a live record "ws://<host>:<port>".
  static RelayPool from_connections(std::vector<RelayConnection> connections);

  RelayPool(RelayPool&&) noexcept = default;
  RelayPool& operator=(RelayPool&&) noexcept = default;

  // RelayConnection::publish on connection `index`, after which its health record is updated:
  // an error makes it not live with one more failure; an acceptance clears the failures; a
  // refusal is noted in last_error. Out of range: Error::Validation "relay: publish to an index
  // the pool does not have".
  Result<RelayAck> publish_to(size_t index, const event::Event& ev,
                              std::chrono::milliseconds timeout);
  // publish_to on every connection in order (each waits for its own OK); the number accepted.
  size_t publish(const event::Event& ev, std::chrono::milliseconds timeout);
  // The subscription on every connection; the number of connections it was sent on. Failures
  // are dropped and do not touch the health records.
  size_t subscribe(std::string_view subscription_id, std::string_view filter_json);
  // Reads each connection in turn until its EOSE, its failure (recorded, counted), 500 events
  // from it, or the shared deadline; returns events not returned before by this pool, in
  // arrival order, at most 2000. Events are NOT verified here.
  std::vector<event::Event> collect(std::chrono::milliseconds timeout);

  // URL of connection `index`'s health record; "<unknown relay>" out of range.
  std::string relay_url(size_t index) const;

  size_t connection_count() const { return connections_.size(); }
  const std::vector<RelayHealth>& health() const { return health_; }
  const std::vector<size_t>& health_index() const { return health_index_; }

 private:
  // Hashes ids with a per-set random key, so a relay cannot aim ids at one bucket.
  struct IdHash {
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(const std::array<uint8_t, 32>& id) const;
  };
  using IdSet = std::unordered_set<std::array<uint8_t, 32>, IdHash>;
  static IdSet fresh_id_set();

  RelayPool() : seen_ids_(fresh_id_set()), seen_ids_previous_(fresh_id_set()) {}
  RelayHealth& health_of(size_t connection);
  bool seen(const std::array<uint8_t, 32>& id) const;
  void remember(const std::array<uint8_t, 32>& id);

  std::vector<RelayConnection> connections_;
  std::vector<size_t> health_index_;
  std::vector<RelayHealth> health_;
  IdSet seen_ids_;
  IdSet seen_ids_previous_;
};

}  // namespace quorvane::net::nostr::relay
