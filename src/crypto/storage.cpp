/*
 * Seals and opens records with AES-256-GCM. derive_tek turns a 32-byte key and salt into the file
 * key with HKDF-SHA256. seal puts a fresh 12-byte nonce in front of the cipher's output, and open
 * splits it off again.
 */
#include "crypto/storage.h"

#include <array>

#include "crypto/hash.h"
#include "platform/random.h"

namespace quorvane::crypto::storage {

namespace {
constexpr std::string_view kInfo = "morvel-txn-enc";
constexpr size_t kNonceSize = 12;
}  // namespace

FileKey derive_tek(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> salt) {
  FileKey tek;
  hkdf_sha256(salt, key,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()),
              tek.span());
  return tek;
}

Result<std::vector<uint8_t>> seal(const FileKey& key, std::span<const uint8_t> plaintext) {
  std::array<uint8_t, kNonceSize> nonce;
  // A new nonce on every call means the same plaintext sealed twice gives different blobs. A
  // failed draw is reported before anything is encrypted.
  QV_CHECK(platform::fill_random(nonce));
  auto body = QV_TRY(aes256gcm_seal(key.span(), nonce, plaintext));
  std::vector<uint8_t> blob;
  blob.reserve(kNonceSize + body.size());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), body.begin(), body.end());
  return blob;
}

Result<SecretBytes> open(const FileKey& key, std::span<const uint8_t> blob) {
  // Only the nonce length is checked here. Anything at least 12 bytes long goes to aes256gcm_open,
  // and any failure there becomes the single authentication error below.
  if (blob.size() < kNonceSize) return fail(Error::validation("sealed record too short"));
  auto nonce = blob.first<kNonceSize>();
  auto plain = aes256gcm_open(key.span(), nonce, blob.subspan(kNonceSize));
  // A wrong key and a damaged file are deliberately indistinguishable.
  if (!plain) return fail(Error::validation("sealed record failed authentication (tampered or wrong key)"));
  return std::move(*plain);
}

}  // namespace quorvane::crypto::storage
