// Discovery wraps: the kind-4444 events that carry every offer, take and reply to relays. A wrap
// is signed by a use-once key, its content is the signed inner payload sealed with NIP-44 v2 to
// the recipient, and its three tags name the recipient, an hour-rounded expiry and the proof-of-
// work nonce with its committed target:
//   ["p", <recipient hex>], ["expiration", <decimal>], ["nonce", <decimal>, "20"]
//
// Failures are Error::Validation unless said otherwise; errors of sealing, signing and the
// search are returned unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "net/discovery/pow_search.h"
#include "net/nostr/event.h"
#include "net/nostr/key.h"

namespace quorvane::net::nostr::wrap {

inline constexpr uint16_t KIND = 4444;
// How far ahead of the reader's clock a wrap's created_at may lie.
inline constexpr uint64_t MAX_FUTURE_SECONDS = 600;
inline constexpr uint64_t EXPIRY_ROUNDING = 3600;

inline constexpr std::string_view kKeyReused =
    "nostr: this ephemeral identity was already used — discovery keys are use-once (a reuse "
    "would link two offers to one key)";

// The expiry rounded up to a whole multiple of 3600 seconds (an exact multiple stays); one whose
// rounding would overflow becomes the largest 64-bit value.
uint64_t round_expiry(uint64_t expiry);

// The three tags, in order: p, expiration (rounded), nonce with its target.
std::vector<event::Tag> wrap_tags(std::span<const uint8_t, 32> recipient, uint64_t expiry,
                                  std::string_view nonce_text, uint32_t target);

// The payload sealed with NIP-44 v2 under the conversation key of the ephemeral secret and the
// recipient, with a fresh 32-byte nonce from the OS random source.
Result<std::string> seal_content(const key::EphemeralNostrKey& key,
                                 std::span<const uint8_t, 32> recipient,
                                 std::span<const uint8_t> payload);

// Seals the payload, mines 20 bits of proof of work, and signs the wrap with `key`, which is then
// consumed. A consumed key fails with Error::Ordering (kKeyReused) — found after sealing and
// mining, so a refused call has spent that work. A call that fails before signing leaves the
// key as it was. `options` tune the search (its time limit above all).
Result<event::Event> mine_and_wrap(key::EphemeralNostrKey& key,
                                   std::span<const uint8_t, 32> recipient,
                                   std::span<const uint8_t> payload, uint64_t created_at,
                                   uint64_t expiry,
                                   const discovery::pow::SearchOptions& options = {});

// A wrap signed without mining, with the given nonce text and target: seal, then as sign_wrap.
Result<event::Event> wrap(key::EphemeralNostrKey& key, std::span<const uint8_t, 32> recipient,
                          std::span<const uint8_t> payload, uint64_t created_at, uint64_t expiry,
                          std::string_view nonce_text, uint32_t target);
// The same for content already sealed: refuse a consumed key, consume it, tags, sign.
Result<event::Event> sign_wrap(key::EphemeralNostrKey& key, std::span<const uint8_t, 32> recipient,
                               std::string content, uint64_t created_at, uint64_t expiry,
                               std::string_view nonce_text, uint32_t target);

// The receiving side's shape check of a wrap's kind and tags, in a fixed order (kind 4444; exactly
// three tags, one each of p, expiration and nonce; p a 64-digit hex key; expiration 1-20 digits;
// nonce [nonce, 1-20 digits, 1-3 digits]).
Status validate_wrap_tags(const event::Event& wrap);
// validate_wrap_tags, then created_at at most 600 s ahead of `now`: "discovery: wrap created_at
// is too far in the future".
Status validate_wrap_shape(const event::Event& wrap, uint64_t now);

// Opens a wrap sealed to `our_key`: the NIP-44 conversation key of our secret and the wrap's
// pubkey, then decrypt (its errors unchanged).
Result<std::vector<uint8_t>> unwrap(const key::EphemeralNostrKey& our_key,
                                    const event::Event& wrap);

}  // namespace quorvane::net::nostr::wrap
