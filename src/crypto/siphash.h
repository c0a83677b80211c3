// SipHash-2-4, a keyed hash for hash tables whose keys strangers choose: without the key, no one
// can aim many keys at one bucket and turn the table's lookups into a scan.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane::crypto {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// SipHash-2-4 of `bytes` under `key`.
uint64_t siphash24(const SipKey& key, std::span<const uint8_t> bytes);

// A key drawn once per process from the operating system's random source (when that fails, from
// std::random_device: still unpredictable enough to spread buckets).
const SipKey& process_sip_key();

// SipHash-2-4 under the process's key: a std::hash replacement for tables of stranger-chosen
// texts.
struct ProcessKeyedHash {
  size_t operator()(std::string_view text) const;
};

}  // namespace quorvane::crypto
