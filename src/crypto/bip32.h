// BIP-32 private derivation: the master key from a seed and child keys (hardened or normal),
// with the standard 78-byte serialization for checking against published vectors. Private keys
// and chain codes are secrets and are wiped when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/secret.h"
#include "error.h"

namespace quorvane::crypto::bip32 {

inline constexpr uint32_t kHardened = 0x80000000u;

// Version bytes of serialized extended private keys.
inline constexpr uint32_t kVersionMainnetPrivate = 0x0488ADE4u;  // "xprv"
inline constexpr uint32_t kVersionTestnetPrivate = 0x04358394u;  // "tprv"
inline constexpr uint32_t kVersionMainnetPublic = 0x0488B21Eu;   // "xpub"
inline constexpr uint32_t kVersionTestnetPublic = 0x043587CFu;   // "tpub"

struct ExtendedPrivKey {
  SecretArray<32> key;  // a valid non-zero scalar below the group order
  SecretArray<32> chain_code;
  uint8_t depth = 0;
  uint32_t child_number = 0;
  std::array<uint8_t, 4> parent_fingerprint{};

  ExtendedPrivKey clone() const;
  // 78 bytes: version, depth, parent fingerprint, child number, chain code, 0x00 || key.
  SecretArray<78> serialize(uint32_t version) const;
  // 78 bytes of the matching extended public key (compressed point in place of the key).
  Result<std::array<uint8_t, 78>> serialize_public(uint32_t version) const;
};

// Master key: HMAC-SHA512(key "Bitcoin seed", seed). The seed must be 16-64 bytes, else
// Error::Validation "bip32: seed length must be 16-64 bytes"; an unusable left half (zero or not
// below the group order) is Error::Abort "bip32: master key outside scalar group".
Result<ExtendedPrivKey> master_from_seed(std::span<const uint8_t> seed);

// One child step; `index` >= kHardened selects hardened derivation. A depth overflow, or a
// tweak that is not below the order or yields zero, is Error::Abort "bip32: invalid child key"
// (the standard's "skip to the next index" is left to the caller).
Result<ExtendedPrivKey> derive_child(const ExtendedPrivKey& parent, uint32_t index);

// Walks `path` from `root`.
Result<ExtendedPrivKey> derive_path(const ExtendedPrivKey& root, std::span<const uint32_t> path);

// The 33-byte compressed public key of a secret key; Error::Validation "bip32: invalid secret
// key" when the bytes are not a valid scalar.
Result<std::array<uint8_t, 33>> public_key(std::span<const uint8_t, 32> seckey);

// First four bytes of HASH160 of the compressed public key.
std::array<uint8_t, 4> fingerprint(std::span<const uint8_t, 33> pubkey);

}  // namespace quorvane::crypto::bip32
