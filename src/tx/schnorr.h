// BIP-340 keys and signatures over libsecp256k1: x-only keys, signing (with or without auxiliary
// randomness) and verification. Secret keys are borrowed as 32-byte spans; the key pairs made
// from them inside these functions are wiped before returning.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "error.h"
#include "tx/script.h"

namespace quorvane::tx {

using Sig64 = std::array<uint8_t, 64>;
using Hash32 = std::array<uint8_t, 32>;

// True when the 32 bytes are the x coordinate of a curve point (a valid BIP-340 public key).
bool is_valid_xonly(std::span<const uint8_t, 32> key);

// The x-only public key of a secret key. Refuses a secret that is zero or not below the group
// order: Error::Validation "invalid secret key".
Result<XOnly> xonly_public_key(std::span<const uint8_t, 32> secret);

// BIP-340 signature of a message of any length. `aux` is the 32-byte auxiliary randomness; absent
// means all-zero, which makes the signature a function of key and message alone. Refuses an
// invalid secret key with Error::Validation "invalid secret key". The result is verified before
// it is returned (a fault in signing must never yield a bad signature).
Result<Sig64> bip340_sign(std::span<const uint8_t, 32> secret, std::span<const uint8_t> msg,
                          const std::optional<std::array<uint8_t, 32>>& aux = std::nullopt);

// BIP-340 verification of a signature over a message of any length. False for a key that is no
// x-only key.
bool bip340_verify(std::span<const uint8_t, 32> xonly_key, std::span<const uint8_t> msg,
                   std::span<const uint8_t, 64> sig);

}  // namespace quorvane::tx
