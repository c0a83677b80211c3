// Per-session bookkeeping of discovery scans: which wraps and payloads were already admitted and
// until when (the replay cache), how many events one pass may screen, and the tally of
// refusals. One Ingest lives for one command run, in memory only, on one thread. No operation
// here fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/discovery/refusal.h"

namespace quorvane::net::discovery::ingest {

inline constexpr uint64_t kDefaultPerPassCap = 2000;
inline constexpr uint64_t kDefaultReplayCap = 4096;
// Entries are kept this long past the payload's own expiry.
inline constexpr uint64_t kReplayGraceSecs = 3600;

using Key32 = std::array<uint8_t, 32>;

// SipHash-2-4 under keys drawn once per process: strangers choose the keys of these maps, so
// they must not be able to aim them at one bucket.
struct KeyedHash {
  size_t operator()(const Key32& key) const;
};

// Key → keep-until time (Unix seconds).
using ReplayMap = std::unordered_map<Key32, uint64_t, KeyedHash>;

// Bounded insert. Capacity 0 stores nothing. A present key, or any key while the map holds fewer
// than `capacity` entries, is simply (re)written. A full map first drops every entry whose
// keep-until is <= now, then, if still full, the one entry with the smallest keep-until.
void put(ReplayMap& map, const Key32& key, uint64_t keep_until, uint64_t capacity, uint64_t now);

class ReplayCache {
 public:
  // `capacity` bounds each of the two maps separately.
  explicit ReplayCache(uint64_t capacity) : capacity_(capacity) {}

  // True when the key is present and now < its keep-until time.
  bool seen_wrap(const Key32& wrap_id, uint64_t now) const;
  bool seen_reference(const Key32& reference, uint64_t now) const;
  // Keeps both keys until expiry + 3600 (saturating).
  void remember(const Key32& wrap_id, const Key32& reference, uint64_t expiry, uint64_t now);
  // Drops every entry whose keep-until is <= now.
  void sweep(uint64_t now);

  uint64_t capacity() const { return capacity_; }
  const ReplayMap& wraps() const { return wraps_; }
  const ReplayMap& references() const { return references_; }

 private:
  ReplayMap wraps_;
  ReplayMap references_;
  uint64_t capacity_;
};

class Ingest {
 public:
  // Per-pass cap 2000, replay cap 4096.
  Ingest() : Ingest(kDefaultPerPassCap, kDefaultReplayCap) {}
  static Ingest frozen() { return Ingest(); }
  static Ingest with_caps(uint64_t per_pass_cap, uint64_t replay_cap) {
    return Ingest(per_pass_cap, replay_cap);
  }

  bool seen_wrap(const Key32& wrap_id, uint64_t now) const {
    return replay_.seen_wrap(wrap_id, now);
  }
  bool seen_reference(const Key32& reference, uint64_t now) const {
    return replay_.seen_reference(reference, now);
  }
  void sweep(uint64_t now) { replay_.sweep(now); }

  // Counts one scan pass that brought n events and returns how many may be screened: all of
  // them up to the per-pass cap. The excess is counted as dropped and tallied as RateLimited.
  uint64_t admit(uint64_t n);
  // An admitted event: counted, and its wrap id and reference remembered until expiry + 3600.
  void accept(const Key32& wrap_id, const Key32& reference, uint64_t expiry, uint64_t now);
  // A refused event: counted and tallied; returns `r`.
  Refusal refuse(Refusal r);
  // How often `r` was tallied (0 when never).
  uint64_t refused(Refusal r) const;
  // "Name=count" items sorted by name, joined by one space; empty for an empty tally.
  std::string refusal_summary() const;

  // Each refusal seen, with its count, in the order first seen.
  const std::vector<std::pair<Refusal, uint64_t>>& tally() const { return tally_; }
  const ReplayCache& replay() const { return replay_; }
  uint64_t per_pass_cap() const { return per_pass_cap_; }
  uint64_t replay_cap() const { return replay_cap_; }
  uint64_t scans() const { return scans_; }
  uint64_t processed() const { return processed_; }
  uint64_t accepted() const { return accepted_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t replays() const { return replays_; }
  uint64_t duplicates() const { return duplicates_; }
  std::optional<Refusal> last_refusal() const { return last_refusal_; }

 private:
  Ingest(uint64_t per_pass_cap, uint64_t replay_cap)
      : replay_(replay_cap), per_pass_cap_(per_pass_cap), replay_cap_(replay_cap) {}
  void add_to_tally(Refusal r, uint64_t count);

  std::vector<std::pair<Refusal, uint64_t>> tally_;
  ReplayCache replay_;
  uint64_t per_pass_cap_;
  uint64_t replay_cap_;
  uint64_t scans_ = 0;
  uint64_t processed_ = 0;
  uint64_t accepted_ = 0;
  uint64_t dropped_ = 0;
  uint64_t replays_ = 0;
  uint64_t duplicates_ = 0;
  std::optional<Refusal> last_refusal_;
};

}  // namespace quorvane::net::discovery::ingest
