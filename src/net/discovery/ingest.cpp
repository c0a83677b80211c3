/*
 * Keeps the replay cache and the counters of one discovery run. put() bounds each keyed map, and
 * ReplayCache applies it to wrap ids and references with one shared keep-until time. Ingest routes
 * each scan through admit() first, then through accept() or refuse() for each screened event. Only
 * accept() writes to the replay cache, and refuse() and admit() feed the tally and the counters.
 */
#include "net/discovery/ingest.h"

#include <algorithm>

#include "crypto/siphash.h"
#include "saturating.h"

namespace quorvane::net::discovery::ingest {

size_t KeyedHash::operator()(const Key32& key) const {
  // The 64-bit SipHash result is narrowed to size_t, and the per-process key makes bucket
  // placement hard to predict from outside.
  return static_cast<size_t>(crypto::siphash24(crypto::process_sip_key(), key));
}

void put(ReplayMap& map, const Key32& key, uint64_t keep_until, uint64_t capacity, uint64_t now) {
  if (capacity == 0) return;
  // Eviction runs only when a new key would grow a full map. Rewriting a present key never removes
  // another entry.
  if (map.size() >= capacity && !map.contains(key)) {
    std::erase_if(map, [now](const auto& entry) { return entry.second <= now; });
    // Example with capacity 2, holding keep-until 50 and 90: at now 60, the entry at 50 expires
    // and makes room. At now 40 nothing has expired, so the entry at 50 is removed as the
    // smallest.
    if (map.size() >= capacity) {
      auto oldest = std::min_element(
          map.begin(), map.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      map.erase(oldest);
    }
  }
  map.insert_or_assign(key, keep_until);
}

bool ReplayCache::seen_wrap(const Key32& wrap_id, uint64_t now) const {
  auto it = wraps_.find(wrap_id);
  // Strict less-than agrees with sweep's <= test, so at now == keep-until an entry already counts
  // as gone.
  return it != wraps_.end() && now < it->second;
}

bool ReplayCache::seen_reference(const Key32& reference, uint64_t now) const {
  auto it = references_.find(reference);
  return it != references_.end() && now < it->second;
}

void ReplayCache::remember(const Key32& wrap_id, const Key32& reference, uint64_t expiry,
                           uint64_t now) {
  // Saturation keeps an expiry near the 64-bit maximum from wrapping to a keep-until in the past.
  const uint64_t keep_until = sat_add(expiry, kReplayGraceSecs);
  put(wraps_, wrap_id, keep_until, capacity_, now);
  put(references_, reference, keep_until, capacity_, now);
}

void ReplayCache::sweep(uint64_t now) {
  auto expired = [now](const auto& entry) { return entry.second <= now; };
  std::erase_if(wraps_, expired);
  std::erase_if(references_, expired);
}

void Ingest::add_to_tally(Refusal r, uint64_t count) {
  // A linear scan keeps entries in first-seen order, which tally() exposes.
  for (auto& [refusal, n] : tally_) {
    if (refusal == r) {
      n = sat_add(n, count);
      return;
    }
  }
  tally_.emplace_back(r, count);
}

uint64_t Ingest::admit(uint64_t n) {
  ++scans_;
  // Example with a cap of 2000 and n of 2500: 2000 is returned, and 500 is added to dropped and to
  // RateLimited.
  if (n <= per_pass_cap_) return n;
  const uint64_t excess = n - per_pass_cap_;
  dropped_ = sat_add(dropped_, excess);
  add_to_tally(Refusal::RateLimited, excess);
  last_refusal_ = Refusal::RateLimited;
  return per_pass_cap_;
}

void Ingest::accept(const Key32& wrap_id, const Key32& reference, uint64_t expiry, uint64_t now) {
  ++processed_;
  ++accepted_;
  replay_.remember(wrap_id, reference, expiry, now);
}

// Refusals never touch the replay cache, so a refused key can be accepted later.
Refusal Ingest::refuse(Refusal r) {
  ++processed_;
  if (r == Refusal::WrapReplayed) ++replays_;
  if (r == Refusal::DuplicateReference) ++duplicates_;
  add_to_tally(r, 1);
  last_refusal_ = r;
  return r;
}

uint64_t Ingest::refused(Refusal r) const {
  for (const auto& [refusal, n] : tally_) {
    if (refusal == r) return n;
  }
  return 0;
}

std::string Ingest::refusal_summary() const {
  std::vector<std::pair<std::string_view, uint64_t>> items;
  items.reserve(tally_.size());
  for (const auto& [refusal, n] : tally_) items.emplace_back(name(refusal), n);
  // Pairs sort by name, and the count breaks ties.
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& [item_name, n] : items) {
    if (!out.empty()) out.push_back(' ');
    out += item_name;
    out.push_back('=');
    out += std::to_string(n);
  }
  return out;
}

}  // namespace quorvane::net::discovery::ingest
