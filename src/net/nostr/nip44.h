// NIP-44 version 2 encryption of discovery payloads to one recipient key: an ECDH conversation
// key, per-message keys from HKDF, ChaCha20, HMAC-SHA256 over nonce and ciphertext,
// length-hiding padding and standard base64. It interoperates with NIP-44 v2 for the sizes this
// wallet accepts, which are tighter than the standard's: plaintexts of 1 to 8192 bytes, payload
// texts of at most 33284 characters.
//
// Every failure is Error::Validation with a fixed "nip44: " text (a failed draw of a nonce is
// the random source's Error::Abort). Conversation keys, message keys and padded plaintexts are
// wiped on every path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "error.h"

namespace quorvane::net::nostr::nip44 {

inline constexpr size_t kMinPlaintext = 1;
inline constexpr size_t kMaxPlaintext = 8192;
// Longest payload text `decrypt` looks at, in characters.
inline constexpr size_t kMaxPayloadChars = 33284;
// Version, nonce, the smallest padded plaintext (2 + 32) and the tag.
inline constexpr size_t kMinPayloadBytes = 99;
inline constexpr uint8_t kVersion = 2;

// The 32 bytes two parties share. Make one for a single seal or open and drop it at once.
class ConversationKey {
 public:
  // HKDF-SHA256 extract, salt "nip44-v2", over the unhashed x coordinate of our_secret · P, where
  // P is the even-y point with x = peer_xonly. derive(a, B) == derive(b, A). Refusals:
  // "nip44: our secret is not a valid scalar", "nip44: peer key is not a valid point",
  // "nip44: ECDH failed".
  static Result<ConversationKey> derive(std::span<const uint8_t, 32> our_secret,
                                        std::span<const uint8_t, 32> peer_xonly);
  // A key given as bytes (known-answer tests, keys derived elsewhere).
  static ConversationKey from_bytes(std::span<const uint8_t, 32> bytes);

  std::span<const uint8_t, 32> bytes() const { return key_.span(); }
  // "ConversationKey(<redacted>)"
  std::string debug() const { return "ConversationKey(<redacted>)"; }

 private:
  ConversationKey() = default;
  crypto::SecretArray<32> key_;
};

std::ostream& operator<<(std::ostream& os, const ConversationKey& key);

// Per-message keys: HKDF-SHA256 expand of the conversation key with the nonce as info, 76 bytes.
struct MessageKeys {
  crypto::SecretArray<32> chacha_key;
  crypto::SecretArray<12> chacha_nonce;
  crypto::SecretArray<32> hmac_key;
};

std::ostream& operator<<(std::ostream& os, const MessageKeys& keys);

MessageKeys message_keys(const ConversationKey& key, std::span<const uint8_t, 32> nonce);

// HMAC-SHA256 under the HMAC key of the nonce followed by the ciphertext.
std::array<uint8_t, 32> mac(std::span<const uint8_t, 32> hmac_key,
                            std::span<const uint8_t, 32> nonce,
                            std::span<const uint8_t> ciphertext);

// Padded length of an n-byte plaintext (n >= 1): 32 up to 32 bytes; above, chunks of 32 bytes up
// to 256 and of one eighth of the next power of two beyond.
size_t padded_len(size_t n);

// The payload text for a plaintext of 1..=8192 bytes ("nip44: plaintext length is out of range"
// before any key is derived) under a given 32-byte nonce.
Result<std::string> encrypt_with_nonce(const ConversationKey& key,
                                       std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t, 32> nonce);
// The same with a fresh nonce from the OS random source.
Result<std::string> encrypt(const ConversationKey& key, std::span<const uint8_t> plaintext);

// Opens a payload text. Checks, in order: size cap, "#" encoding marker, base64 (canonical
// padding and spare bits), at least 99 bytes, version 2, the MAC (constant-time compare; nothing
// is decrypted before it matches), then the declared length against the padding. The plaintext
// is returned as bytes; it need not be UTF-8.
Result<std::vector<uint8_t>> decrypt(const ConversationKey& key, std::string_view payload);

}  // namespace quorvane::net::nostr::nip44
