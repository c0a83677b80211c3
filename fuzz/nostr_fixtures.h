// Fixed keys shared by the Nostr fuzz targets and the seed writer, so that seeds sealed or
// signed by make_seeds open in the targets.
#pragma once

#include <array>
#include <cstdint>

namespace quorvane::fuzz {

// The conversation key the NIP-44 target opens payloads with.
inline std::array<uint8_t, 32> nip44_conversation_key() {
  std::array<uint8_t, 32> k;
  k.fill(0x44);
  return k;
}

// The secret of the discovery key wraps are sealed to.
inline std::array<uint8_t, 32> discovery_recipient_secret() {
  std::array<uint8_t, 32> k;
  k.fill(0x21);
  return k;
}

// The reader's clock for the wrap shape check.
inline constexpr uint64_t kDiscoveryNow = 1'700'000'000;

}  // namespace quorvane::fuzz
