// The wallet's root secret: a 64-byte BIP-39 seed sealed in keystore.bin under a key derived from
// the passphrase. Unsealed it derives every wallet key (m/3316'/purpose'/index', all hardened)
// and the 32-byte platform key that keys every other sealed file of the data directory.
//
// keystore.bin, 131 bytes: "morvel-keystore-v1\n" | 16-byte salt | u32 LE PBKDF2 count |
// 12-byte nonce | 64-byte AES-256-GCM ciphertext | 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "crypto/secret.h"
#include "error.h"
#include "wallet/storage/keys.h"

namespace quorvane::wallet::keystore {

inline constexpr std::string_view kKeystoreFile = "keystore.bin";
inline constexpr std::string_view kMagic = "morvel-keystore-v1\n";
inline constexpr size_t kKeystoreSize = 131;
inline constexpr uint32_t kWriteIterations = 600000;
inline constexpr uint32_t kMaxIterations = 60000000;

using Seed = crypto::SecretArray<64>;
using PlatformKey = crypto::SecretArray<32>;

// The seed of a typed mnemonic (12-24 words, whitespace separated, checksum verified, taken as
// normalized): that of the words rejoined by single spaces, so spacing does not change the
// wallet. A bad mnemonic is Error::Validation "keystore restore: not a valid BIP39 mnemonic"
// followed by its cause in parentheses (the word-list refusal of crypto/bip39.h).
Result<Seed> seed_of_mnemonic(std::string_view mnemonic);

// Classification of keystore.bin without the passphrase.
enum class KeystoreProbe : uint8_t { Absent = 0, Present = 1, Malformed = 2 };

struct CreatedKeystore;

// The unsealed keystore. Move-only; clone() makes the explicit second copy the swap engine
// holds. Every copy wipes both its seed and its platform key when dropped.
class SoftwareKeyStore final : public keys::KeySource, public store::EnclaveKeyProvider {
 public:
  SoftwareKeyStore(SoftwareKeyStore&&) noexcept = default;
  SoftwareKeyStore& operator=(SoftwareKeyStore&&) noexcept = default;
  SoftwareKeyStore(const SoftwareKeyStore&) = delete;
  SoftwareKeyStore& operator=(const SoftwareKeyStore&) = delete;
  ~SoftwareKeyStore() override = default;  // SecretArray members wipe themselves

  // A fresh wallet: 32 bytes of OS entropy -> 24-word mnemonic -> seed (empty BIP-39
  // passphrase) -> seal_new. Returns the keystore and the words separated by single spaces.
  // The entropy buffer is wiped on every exit. Encoding failure: Error::Abort
  // "keystore: mnemonic encoding failed".
  static Result<CreatedKeystore> create_with_iters(const std::filesystem::path& dir,
                                                   std::span<const uint8_t> passphrase,
                                                   uint32_t iterations);
  // create_with_iters with 600000 iterations.
  static Result<CreatedKeystore> create(const std::filesystem::path& dir,
                                        std::span<const uint8_t> passphrase);

  // Writes keystore.bin from a typed mnemonic (seed_of_mnemonic) with 600000 iterations.
  static Result<SoftwareKeyStore> restore(const std::filesystem::path& dir,
                                          std::span<const uint8_t> passphrase,
                                          std::string_view mnemonic);

  // Creates the directory, seals `seed` under PBKDF2-HMAC-SHA256(passphrase, random salt,
  // iterations) and writes keystore.bin with exclusive create (0600), then flushes file and
  // directory. Never overwrites: an existing file is Error::Validation "keystore already exists
  // — refusing to overwrite" and stays untouched. `seed` is zeroed before return, always.
  static Result<SoftwareKeyStore> seal_new(const std::filesystem::path& dir,
                                           std::span<const uint8_t> passphrase, uint32_t iterations,
                                           std::span<uint8_t, 64> seed);

  // Reads and unseals keystore.bin. Checks in order: readable ("keystore file unreadable"),
  // magic and length >= 39, iteration count in range, length 131, authentication (a wrong
  // passphrase and a damaged file give the same "keystore: wrong passphrase or corrupted
  // file"), seed length. Changes nothing on disk.
  static Result<SoftwareKeyStore> open(const std::filesystem::path& dir,
                                       std::span<const uint8_t> passphrase);

  // The keystore of a seed; computes the platform key. Does not touch `seed`.
  static SoftwareKeyStore from_seed(std::span<const uint8_t, 64> seed);

  SoftwareKeyStore clone() const;

  // BIP-32 m/3316'/purpose'/index' from the seed, recomputed on every call. Index >= 2^31 is
  // Error::Validation "keystore: key index out of hardened range".
  Result<keys::SecretKey> derive_seckey(keys::KeyPurpose purpose, uint32_t index) const override;

  const PlatformKey& platform_key() const override { return platform_key_; }
  const Seed& seed() const { return seed_; }

 private:
  SoftwareKeyStore() = default;
  Seed seed_;
  PlatformKey platform_key_;
};

struct CreatedKeystore {
  SoftwareKeyStore keystore;
  crypto::SecretBytes mnemonic;  // 24 words, single spaces
};

// Never fails: Absent when the file does not exist, Present when it is well formed or cannot be
// read for another reason (open then reports it), Malformed otherwise.
KeystoreProbe probe_keystore_file(const std::filesystem::path& dir);

// What keystore.bin says before its key is derived; `sealed` points into the file image.
struct KeystoreHeader {
  std::array<uint8_t, 16> salt{};
  uint32_t iterations = 0;
  std::span<const uint8_t> sealed;
};
// The header checks of open, in its order (magic and length >= 39, iteration count, length 131),
// with its texts.
Result<KeystoreHeader> parse_keystore_file(std::span<const uint8_t> file);
// The rest of open once the key is derived: authentication, then the seed length.
Result<SoftwareKeyStore> unseal_keystore(const KeystoreHeader& header,
                                         const crypto::SecretArray<32>& kek);

// PBKDF2-HMAC-SHA256(passphrase, salt, iterations), 32 bytes.
crypto::SecretArray<32> derive_kek(std::span<const uint8_t> passphrase,
                                   std::span<const uint8_t, 16> salt, uint32_t iterations);

}  // namespace quorvane::wallet::keystore
