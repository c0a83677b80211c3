// The use-once signing key of discovery. A wrap key signs exactly one wrap; a reply key signs
// inner payloads and opens what is sealed to it. The secret and the key pair are wiped when the
// key is released, and the debug text never shows the secret.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include <secp256k1_extrakeys.h>

#include "crypto/secret.h"
#include "error.h"

namespace quorvane::net::nostr::key {

class EphemeralNostrKey {
 public:
  // Up to 8 draws of 32 bytes from the OS random source; the first valid secret key wins. A
  // failed source is returned as is; 8 invalid draws give Error::Abort "nostr: could not draw a
  // valid ephemeral key".
  static Result<EphemeralNostrKey> generate();
  // A key from fixed secret bytes (the built-in notice key); bytes that are zero or not below
  // the group order fail with Error::Validation "nostr: not a valid secp256k1 scalar".
  static Result<EphemeralNostrKey> from_secret_bytes(std::span<const uint8_t, 32> secret);

  EphemeralNostrKey(const EphemeralNostrKey&) = delete;
  EphemeralNostrKey& operator=(const EphemeralNostrKey&) = delete;
  EphemeralNostrKey(EphemeralNostrKey&& o) noexcept;
  EphemeralNostrKey& operator=(EphemeralNostrKey&& o) noexcept;
  ~EphemeralNostrKey();

  // The 32-byte x-only public key.
  const std::array<uint8_t, 32>& xonly_bytes() const { return xonly_; }
  // For signing (Event::sign) and for the NIP-44 conversation key.
  const secp256k1_keypair& keypair() const { return keypair_; }
  std::span<const uint8_t, 32> secret() const { return secret_.span(); }

  // Set by the wrap operations when the key signs its event; a consumed key is refused for any
  // further event.
  bool consumed() const { return consumed_; }
  void mark_consumed() { consumed_ = true; }

  // "EphemeralNostrKey { xonly: <64 hex>, secret: <redacted>, consumed: true|false }"
  std::string debug() const;

 private:
  EphemeralNostrKey() = default;

  crypto::SecretArray<32> secret_;
  secp256k1_keypair keypair_{};
  std::array<uint8_t, 32> xonly_{};
  bool consumed_ = false;
};

std::ostream& operator<<(std::ostream& os, const EphemeralNostrKey& key);

}  // namespace quorvane::net::nostr::key
