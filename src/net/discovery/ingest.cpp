#include "net/discovery/ingest.h"

#include <algorithm>
#include <random>

#include "platform/random.h"
#include "saturating.h"

namespace quorvane::net::discovery::ingest {

namespace {

struct SipKeys {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

const SipKeys& process_keys() {
  static const SipKeys keys = [] {
    std::array<uint8_t, 16> bytes{};
    if (!platform::fill_random(bytes)) {
      // Without the OS source the keys are still unpredictable enough to spread buckets.
      std::random_device rd;
      for (auto& b : bytes) b = static_cast<uint8_t>(rd());
    }
    SipKeys k;
    for (int i = 0; i < 8; ++i) {
      k.k0 |= uint64_t{bytes[i]} << (8 * i);
      k.k1 |= uint64_t{bytes[8 + i]} << (8 * i);
    }
    return k;
  }();
  return keys;
}

constexpr uint64_t rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

size_t KeyedHash::operator()(const Key32& key) const {
  const SipKeys& k = process_keys();
  SipState s{k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL,
             k.k0 ^ 0x6c7967656e657261ULL, k.k1 ^ 0x7465646279746573ULL};
  for (size_t w = 0; w < 4; ++w) {
    uint64_t m = 0;
    for (size_t i = 0; i < 8; ++i) m |= uint64_t{key[8 * w + i]} << (8 * i);
    s.absorb(m);
  }
  s.absorb(uint64_t{32} << 56);  // the message length closes the input
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return static_cast<size_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

void put(ReplayMap& map, const Key32& key, uint64_t keep_until, uint64_t capacity, uint64_t now) {
  if (capacity == 0) return;
  if (map.size() >= capacity && !map.contains(key)) {
    std::erase_if(map, [now](const auto& entry) { return entry.second <= now; });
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
  return it != wraps_.end() && now < it->second;
}

bool ReplayCache::seen_reference(const Key32& reference, uint64_t now) const {
  auto it = references_.find(reference);
  return it != references_.end() && now < it->second;
}

void ReplayCache::remember(const Key32& wrap_id, const Key32& reference, uint64_t expiry,
                           uint64_t now) {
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
