/*
 * Seals a 64-byte wallet seed in a passphrase-protected keystore file and opens it again. The file
 * holds the magic, a 16-byte random salt, a little-endian PBKDF2 iteration count and the sealed
 * seed. Create and restore seal a BIP39-derived seed under a PBKDF2 key and write the file
 * exclusively; open parses the header, rebuilds that key and unseals. A store built from a seed
 * also carries an HKDF platform key, and wallet keys follow the BIP32 path
 * m/3316'/purpose'/index'.
 */
#include "wallet/storage/keystore.h"

#include <secp256k1.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/bip32.h"
#include "crypto/bip39.h"
#include "crypto/hash.h"
#include "crypto/secp.h"
#include "crypto/storage.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace quorvane::wallet::keystore {
namespace {

namespace fs = std::filesystem;

// These offsets assume a 19-byte magic: the salt is bytes 19..34, the iteration count bytes
// 35..38, and the sealed blob runs from 39 to the end.
constexpr size_t kSaltOffset = 19;
constexpr size_t kIterOffset = 35;
constexpr size_t kBlobOffset = 39;
constexpr uint32_t kPathRoot = 3316;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The bytes 10 27 00 00 read as 10000.
uint32_t read_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool iterations_in_range(uint32_t n) {
  // Zero is refused, and the same bound applies when sealing and when parsing, so a written count
  // always parses back.
  return n >= 1 && n <= kMaxIterations;
}

bool magic_matches(std::span<const uint8_t> file) {
  // The length test comes first, so memcmp never reads past the end of a short file.
  return file.size() >= kMagic.size() &&
         std::memcmp(file.data(), kMagic.data(), kMagic.size()) == 0;
}

// Wipes a caller's buffer on every exit of seal_new.
struct WipeOnExit {
  std::span<uint8_t> bytes;
  // Runs on every return, the failure returns included, so the seed in the caller's buffer does
  // not outlive the call.
  ~WipeOnExit() { crypto::wipe(bytes); }
};

}  // namespace

crypto::SecretArray<32> derive_kek(std::span<const uint8_t> passphrase,
                                   std::span<const uint8_t, 16> salt, uint32_t iterations) {
  // The same passphrase, salt and count always give the same 32-byte key, so open can rebuild the
  // sealing key from the stored header.
  crypto::SecretArray<32> kek;
  crypto::pbkdf2_sha256(passphrase, salt, iterations, kek.span());
  return kek;
}

SoftwareKeyStore SoftwareKeyStore::from_seed(std::span<const uint8_t, 64> seed) {
  SoftwareKeyStore ks;
  ks.seed_ = Seed(seed);
  // The salt is the magic without its line feed.
  crypto::hkdf_sha256(bytes_of(kMagic.substr(0, kMagic.size() - 1)), seed, bytes_of("platform-key"),
                      ks.platform_key_.span());
  return ks;
}

SoftwareKeyStore SoftwareKeyStore::clone() const {
  SoftwareKeyStore ks;
  ks.seed_ = seed_.clone();
  ks.platform_key_ = platform_key_.clone();
  return ks;
}

Result<SoftwareKeyStore> SoftwareKeyStore::seal_new(const fs::path& dir,
                                                    std::span<const uint8_t> passphrase,
                                                    uint32_t iterations,
                                                    std::span<uint8_t, 64> seed) {
  WipeOnExit wipe_seed{seed};
  // The count is checked before the directory is created, so a refused count leaves the file
  // system untouched.
  if (!iterations_in_range(iterations)) {
    return fail(Error::validation("keystore: pbkdf2 iteration count out of range"));
  }
  if (!platform::ensure_dir(dir)) return fail(Error::abort("keystore dir create failed"));

  std::array<uint8_t, 16> salt{};
  // Each sealing gets a fresh salt, so the same passphrase yields a different key in each file.
  QV_CHECK(platform::fill_random(salt));
  std::vector<uint8_t> blob;
  {
    const crypto::SecretArray<32> kek = derive_kek(passphrase, salt, iterations);
    blob = QV_TRY(crypto::storage::seal(kek, seed));
  }

  std::vector<uint8_t> file;
  file.reserve(kKeystoreSize);
  file.insert(file.end(), kMagic.begin(), kMagic.end());
  file.insert(file.end(), salt.begin(), salt.end());
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(iterations >> (8 * i)));
  file.insert(file.end(), blob.begin(), blob.end());
  // Guards against a blob whose length differs from the fixed size that parse_keystore_file
  // requires.
  if (file.size() != kKeystoreSize) return fail(Error::abort("keystore file create failed"));

  const fs::path target = dir / kKeystoreFile;
  // Exclusive creation with owner-only permissions means an existing keystore is never replaced.
  const platform::CreateResult created = platform::create_exclusive(target, file, 0600);
  switch (created.outcome) {
    case platform::CreateOutcome::Created:
      break;
    case platform::CreateOutcome::AlreadyExists:
      return fail(Error::validation("keystore already exists — refusing to overwrite"));
    case platform::CreateOutcome::Failed:
      // After a failed write or flush the half-written file has been removed again.
      if (created.step == platform::FileStep::Create) {
        return fail(Error::abort("keystore file create failed"));
      }
      return fail(Error::abort("keystore write/sync failed"));
  }
  // The return value is built before wipe_seed's destructor runs, so from_seed still sees the
  // seed; the buffer is wiped only afterwards.
  return from_seed(std::span<const uint8_t, 64>(seed.data(), 64));
}

Result<CreatedKeystore> SoftwareKeyStore::create_with_iters(const fs::path& dir,
                                                            std::span<const uint8_t> passphrase,
                                                            uint32_t iterations) {
  crypto::SecretArray<32> entropy;
  QV_CHECK(platform::fill_random(entropy.span()));
  // Under BIP39, 32 bytes of entropy give 24 words. The empty BIP39 passphrase here matches
  // seed_of_mnemonic, so restoring these words yields the same seed; the keystore passphrase only
  // seals the file.
  auto words = crypto::bip39::entropy_to_mnemonic(entropy.span());
  if (!words) return fail(Error::abort("keystore: mnemonic encoding failed"));
  Seed seed = crypto::bip39::mnemonic_to_seed(words->view(), "");
  SoftwareKeyStore ks = QV_TRY(seal_new(dir, passphrase, iterations, seed.span()));
  // The words are returned so the caller can record them; the file holds only the sealed seed.
  return CreatedKeystore{std::move(ks), std::move(*words)};
}

Result<CreatedKeystore> SoftwareKeyStore::create(const fs::path& dir,
                                                 std::span<const uint8_t> passphrase) {
  return create_with_iters(dir, passphrase, kWriteIterations);
}

Result<SoftwareKeyStore> SoftwareKeyStore::restore(const fs::path& dir,
                                                   std::span<const uint8_t> passphrase,
                                                   std::string_view mnemonic) {
  Seed seed = QV_TRY(seed_of_mnemonic(mnemonic));
  // A restored keystore is always sealed with kWriteIterations, whatever count an earlier file
  // used.
  return seal_new(dir, passphrase, kWriteIterations, seed.span());
}

Result<Seed> seed_of_mnemonic(std::string_view mnemonic) {
  auto canonical = crypto::bip39::canonical_mnemonic(mnemonic);
  if (!canonical) {
    return fail(Error::validation("keystore restore: not a valid BIP39 mnemonic (" +
                                  canonical.error().message() + ")"));
  }
  Seed seed = crypto::bip39::mnemonic_to_seed(canonical->view(), "");
  // Only the canonical form is hashed, and that copy is cleared once the seed has been derived.
  canonical->clear();
  return seed;
}

Result<SoftwareKeyStore> SoftwareKeyStore::open(const fs::path& dir,
                                                std::span<const uint8_t> passphrase) {
  platform::FileRead read = platform::read_file(dir / kKeystoreFile);
  if (read.outcome != platform::ReadOutcome::Ok) {
    return fail(Error::abort("keystore file unreadable"));
  }
  const KeystoreHeader header = QV_TRY(parse_keystore_file(read.bytes));
  const crypto::SecretArray<32> kek = derive_kek(passphrase, header.salt, header.iterations);
  return unseal_keystore(header, kek);
}

Result<KeystoreHeader> parse_keystore_file(std::span<const uint8_t> file) {
  // The length and magic test comes before the read at offset 35, which keeps that read inside the
  // buffer.
  if (file.size() < kBlobOffset || !magic_matches(file)) {
    return fail(Error::validation("keystore: not a keystore file (bad magic/length)"));
  }
  KeystoreHeader header;
  header.iterations = read_u32le(file.data() + kIterOffset);
  // The count is checked before the exact size, so a damaged count is reported as such even when
  // the length is also wrong.
  if (!iterations_in_range(header.iterations)) {
    return fail(Error::validation("keystore: iteration count out of range (corrupted header?)"));
  }
  if (file.size() != kKeystoreSize) {
    return fail(Error::validation("keystore: sealed payload has wrong length"));
  }
  std::copy_n(file.begin() + kSaltOffset, header.salt.size(), header.salt.begin());
  // The span points into file, so file must outlive the header; open keeps read.bytes alive until
  // unsealing returns.
  header.sealed = file.subspan(kBlobOffset);
  return header;
}

Result<SoftwareKeyStore> unseal_keystore(const KeystoreHeader& header,
                                         const crypto::SecretArray<32>& kek) {
  auto plain = crypto::storage::open(kek, header.sealed);
  // An authentication failure cannot tell a wrong passphrase from a damaged blob, so both get one
  // message.
  if (!plain) return fail(Error::validation("keystore: wrong passphrase or corrupted file"));
  if (plain->size() != 64) {
    return fail(Error::validation("keystore: sealed payload has wrong seed length"));
  }
  return SoftwareKeyStore::from_seed(std::span<const uint8_t, 64>(plain->data(), 64));
}

Result<keys::SecretKey> SoftwareKeyStore::derive_seckey(keys::KeyPurpose purpose,
                                                        uint32_t index) const {
  auto master = crypto::bip32::master_from_seed(seed_.span());
  if (!master) return fail(Error::abort("keystore: bip32 master derivation failed"));
  // An index at or above kHardened is refused because OR-ing in the flag would leave it unchanged.
  // It would then collide with a lower index: 5 and 5 | kHardened would give the same path
  // element.
  if (index >= crypto::bip32::kHardened) {
    return fail(Error::validation("keystore: key index out of hardened range"));
  }
  const std::array<uint32_t, 3> path = {
      kPathRoot | crypto::bip32::kHardened,
      static_cast<uint32_t>(purpose) | crypto::bip32::kHardened,
      index | crypto::bip32::kHardened,
  };
  auto child = crypto::bip32::derive_path(*master, path);
  if (!child) return fail(Error::abort("keystore: bip32 child derivation failed"));
  // A child key that is zero or not below the group order is refused rather than returned.
  if (!secp256k1_ec_seckey_verify(crypto::secp_context(), child->key.data())) {
    return fail(Error::abort("keystore: derived key outside scalar group"));
  }
  return std::move(child->key);
}

KeystoreProbe probe_keystore_file(const fs::path& dir) {
  platform::FileRead read = platform::read_file(dir / kKeystoreFile);
  if (read.outcome == platform::ReadOutcome::Absent) return KeystoreProbe::Absent;
  // Something exists but cannot be read, so it counts as present rather than absent.
  if (read.outcome == platform::ReadOutcome::Unreadable) return KeystoreProbe::Present;
  const std::vector<uint8_t>& file = read.bytes;
  // Only the file's shape is checked here (magic, exact size and iteration range); neither the
  // passphrase nor the sealed contents are tested.
  if (file.size() > 38 && magic_matches(file) && file.size() == kKeystoreSize &&
      iterations_in_range(read_u32le(file.data() + kIterOffset))) {
    return KeystoreProbe::Present;
  }
  return KeystoreProbe::Malformed;
}

}  // namespace quorvane::wallet::keystore
