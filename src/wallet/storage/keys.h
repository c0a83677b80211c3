// Wallet keys by purpose and index: the KeySource interface (derivation and Taproot key-path
// signing), the platform-key provider interface, and the HKDF-based ModeledKeySource for tests
// and tools.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/secret.h"
#include "error.h"

namespace quorvane::wallet::keys {

// The one-byte purpose of a wallet key, stored with every coin by the ledger; it is the purpose
// element of the key path m/3316'/purpose'/index'.
enum class KeyPurpose : uint8_t {
  Deposit = 0,
  PreEncumbrance = 1,
  OnboardingChange = 2,
  Reserve = 3,
  SwapDestination = 4,
};

// The purpose for a stored byte, or nothing for an unknown value.
std::optional<KeyPurpose> key_purpose_from_byte(uint8_t b);
// "deposit", "pre-encumbrance", "onboarding-change", "reserve", "swap-destination"; nothing for
// a value outside the enumeration.
std::optional<std::string_view> key_purpose_label(KeyPurpose p);

using SecretKey = crypto::SecretArray<32>;
using XOnly = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// Key derivation and key-path signing. Only derive_seckey differs between implementations.
class KeySource {
 public:
  virtual ~KeySource() = default;

  // The secret scalar of (purpose, index): non-zero and below the group order, or an Error.
  virtual Result<SecretKey> derive_seckey(KeyPurpose purpose, uint32_t index) const = 0;

  // x coordinate of derive_seckey(purpose, index)·G (the untweaked internal key). The secret is
  // wiped before return.
  Result<XOnly> derive_xonly(KeyPurpose purpose, uint32_t index) const;

  // BIP-340 signature over `sighash` by the key's BIP-341 output key (tweaked with no script
  // tree), without auxiliary randomness: one key and hash always give one signature. The secret
  // and the tweaked key pair are wiped before return.
  Result<Signature> sign_key_path(KeyPurpose purpose, uint32_t index,
                                  std::span<const uint8_t, 32> sighash) const;
};

// Tests and tools only: keys from HKDF-SHA256 over a 32-byte master secret (salt
// "morvel-wallet-keys-v1", info = label || 0x00 || index LE32 || counter, first valid candidate
// of 256). Exhaustion is Error::Abort "wallet key derivation exhausted attempts".
class ModeledKeySource final : public KeySource {
 public:
  explicit ModeledKeySource(std::span<const uint8_t, 32> master_secret) : master_(master_secret) {}
  Result<SecretKey> derive_seckey(KeyPurpose purpose, uint32_t index) const override;

 private:
  crypto::SecretArray<32> master_;
};

}  // namespace quorvane::wallet::keys

namespace quorvane::wallet::store {

// The 32-byte platform key from which every sealed file of the data directory derives its key.
// The ledger, the swap-record store and the hygiene tracker take it at open and read it once.
class EnclaveKeyProvider {
 public:
  virtual ~EnclaveKeyProvider() = default;
  virtual const crypto::SecretArray<32>& platform_key() const = 0;
};

}  // namespace quorvane::wallet::store
