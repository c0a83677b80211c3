// Hashes, MACs and key derivation over OpenSSL 3. None of these can fail on valid lengths; they
// abort the process only if OpenSSL itself is broken (allocation failure inside libcrypto).
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "error.h"

namespace quorvane::crypto {

using Hash32 = std::array<uint8_t, 32>;
using Hash64 = std::array<uint8_t, 64>;

Hash32 sha256(std::span<const uint8_t> data);
Hash32 sha256(std::string_view data);
// SHA-256 of SHA-256 (Bitcoin txids).
Hash32 sha256d(std::span<const uint8_t> data);

// SHA-1, only for the websocket upgrade's accept token (RFC 6455 names it); never for anything
// that needs collision resistance.
std::array<uint8_t, 20> sha1(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::span<const uint8_t> data);
  Sha256& update(std::string_view data);
  // Returns the digest and starts over: the object can hash a new message.
  Hash32 finish();

 private:
  void* ctx_;
};

// BIP-340 tagged hash: SHA256(SHA256(tag) || SHA256(tag) || msg...). The midstate for each tag is
// computed once and cached.
Hash32 tagged_hash(std::string_view tag, std::span<const uint8_t> msg);
// Same over several pieces, concatenated.
Hash32 tagged_hash(std::string_view tag, std::initializer_list<std::span<const uint8_t>> pieces);

Hash32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Hash64 hmac_sha512(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HKDF-SHA256 (RFC 5869).
Hash32 hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// `out` may be at most 255 * 32 bytes (more aborts: a programming error, not a run-time input).
void hkdf_sha256_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        std::span<uint8_t> out);
void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out);

// PBKDF2 with HMAC-SHA256 / HMAC-SHA512 (RFC 8018); iterations >= 1.
void pbkdf2_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                   uint32_t iterations, std::span<uint8_t> out);
void pbkdf2_sha512(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                   uint32_t iterations, std::span<uint8_t> out);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
// Seal fails only if OpenSSL does: Error::Abort "AES-256-GCM seal failed".
Result<std::vector<uint8_t>> aes256gcm_seal(std::span<const uint8_t, 32> key,
                                            std::span<const uint8_t, 12> nonce,
                                            std::span<const uint8_t> plaintext,
                                            std::span<const uint8_t> aad = {});
// Open returns nothing when the input is shorter than a tag or does not authenticate.
std::optional<SecretBytes> aes256gcm_open(std::span<const uint8_t, 32> key,
                                          std::span<const uint8_t, 12> nonce,
                                          std::span<const uint8_t> ciphertext_and_tag,
                                          std::span<const uint8_t> aad = {});

// ChaCha20 (RFC 8439 layout: 32-bit counter, 96-bit nonce), XORs the key stream into `data`.
void chacha20_xor(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
                  uint32_t counter, std::span<uint8_t> data);

}  // namespace quorvane::crypto
