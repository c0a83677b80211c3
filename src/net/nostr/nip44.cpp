/*
 * Implements NIP-44 v2 sealing and opening of one payload. `ConversationKey::derive` runs ECDH
 * between our secret and the peer's x-only key and HKDF-extracts the raw shared x coordinate.
 * `message_keys` expands that key with each 32-byte nonce into a ChaCha20 key, a ChaCha20 nonce
 * and an HMAC key. `encrypt_with_nonce` prefixes the plaintext with its length and pads it,
 * encrypts, MACs nonce and ciphertext, and base64-encodes version, nonce, ciphertext and tag.
 * `decrypt` reverses this, and checks the MAC before it decrypts anything.
 */
#include "net/nostr/nip44.h"

#include <openssl/crypto.h>
#include <secp256k1_ecdh.h>

#include <bit>

#include "crypto/hash.h"
#include "crypto/secp.h"
#include "encoding/base64.h"
#include "platform/random.h"

namespace quorvane::net::nostr::nip44 {

namespace {

// HKDF salt fixed by NIP-44 v2 for the extract step.
constexpr std::string_view kSalt = "nip44-v2";
constexpr size_t kNonceBytes = 32;
constexpr size_t kTagBytes = 32;

// Every refusal in this file is a validation error with a fixed text.
std::unexpected<Error> refuse(const char* message) {
  return fail(Error::validation(message));
}

Status check_plaintext_len(size_t n) {
  if (n < kMinPlaintext || n > kMaxPlaintext) {
    return refuse("nip44: plaintext length is out of range");
  }
  return {};
}

// libsecp256k1's ECDH hashes the shared point by default; NIP-44 wants the bare x coordinate.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  // Returning 1 tells `secp256k1_ecdh` that the custom hash succeeded; the 32 output bytes are the
  // bare x coordinate.
  std::copy(x32, x32 + 32, output);
  return 1;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Characters of a text that should be base64: UTF-8 lead bytes, so that a text of non-ASCII
// characters is measured as the standard measures it.
size_t character_count(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "aé" is 3
  // bytes and 2 characters.
  size_t n = 0;
  for (const char c : text) {
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Result<ConversationKey> ConversationKey::derive(std::span<const uint8_t, 32> our_secret,
                                                std::span<const uint8_t, 32> peer_xonly) {
  const secp256k1_context* ctx = crypto::secp_context();
  // A zero scalar, or one not below the group order, is refused before any point work.
  if (!secp256k1_ec_seckey_verify(ctx, our_secret.data())) {
    return refuse("nip44: our secret is not a valid scalar");
  }
  std::array<uint8_t, 33> compressed;
  // The 0x02 prefix makes the compressed encoding select the even-y point with the peer's x
  // coordinate. That is why `derive(a, B) == derive(b, A)` holds for x-only keys.
  compressed[0] = 0x02;
  std::copy(peer_xonly.begin(), peer_xonly.end(), compressed.begin() + 1);
  secp256k1_pubkey peer;
  if (!secp256k1_ec_pubkey_parse(ctx, &peer, compressed.data(), compressed.size())) {
    return refuse("nip44: peer key is not a valid point");
  }
  crypto::SecretArray<32> shared_x;
  // Passing `copy_x` as the hash function leaves the raw shared x in `shared_x`, which is wiped
  // with its `SecretArray`.
  if (!secp256k1_ecdh(ctx, shared_x.data(), &peer, our_secret.data(), copy_x, nullptr)) {
    return refuse("nip44: ECDH failed");
  }
  ConversationKey key;
  auto prk = crypto::hkdf_sha256_extract(as_bytes(kSalt), shared_x.span());
  key.key_ = crypto::SecretArray<32>(std::span<const uint8_t, 32>(prk));
  // The extract output has been copied into the key, so the plain array copy is wiped.
  crypto::wipe(prk);
  return key;
}

ConversationKey ConversationKey::from_bytes(std::span<const uint8_t, 32> bytes) {
  ConversationKey key;
  key.key_ = crypto::SecretArray<32>(bytes);
  return key;
}

std::ostream& operator<<(std::ostream& os, const ConversationKey& key) {
  return os << key.debug();
}

std::ostream& operator<<(std::ostream& os, const MessageKeys&) {
  return os << "MessageKeys(<redacted>)";
}

MessageKeys message_keys(const ConversationKey& key, std::span<const uint8_t, 32> nonce) {
  crypto::SecretArray<76> okm;
  // The 76 output bytes split as 32 (ChaCha20 key), 12 (ChaCha20 nonce) and 32 (HMAC key), at
  // offsets 0, 32 and 44.
  crypto::hkdf_sha256_expand(key.bytes(), nonce, okm.span());
  MessageKeys keys;
  const auto all = okm.span();
  keys.chacha_key = crypto::SecretArray<32>(all.subspan<0, 32>());
  keys.chacha_nonce = crypto::SecretArray<12>(all.subspan<32, 12>());
  keys.hmac_key = crypto::SecretArray<32>(all.subspan<44, 32>());
  return keys;
}

std::array<uint8_t, 32> mac(std::span<const uint8_t, 32> hmac_key,
                            std::span<const uint8_t, 32> nonce,
                            std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> message;
  message.reserve(nonce.size() + ciphertext.size());
  message.insert(message.end(), nonce.begin(), nonce.end());
  message.insert(message.end(), ciphertext.begin(), ciphertext.end());
  return crypto::hmac_sha256(hmac_key, message);
}

size_t padded_len(size_t n) {
  // Worked values: n=33 gives bit_ceil 64 and chunk 32, so 64. n=300 gives bit_ceil 512 and chunk
  // 64, so 64*(299/64+1)=320. n=8192 gives chunk 1024, so 8192.
  if (n <= 32) return 32;
  const size_t next_power = std::bit_ceil(n);
  const size_t chunk = n <= 256 ? 32 : next_power / 8;
  return chunk * ((n - 1) / chunk + 1);
}

Result<std::string> encrypt_with_nonce(const ConversationKey& key,
                                       std::span<const uint8_t> plaintext,
                                       std::span<const uint8_t, 32> nonce) {
  const size_t n = plaintext.size();
  QV_CHECK(check_plaintext_len(n));
  const MessageKeys keys = message_keys(key, nonce);
  // The buffer is the 2-byte big-endian length followed by the padded area. For example, n=300 has
  // length bytes 0x01 0x2C and 322 bytes in all.
  crypto::SecretBytes padded(2 + padded_len(n));
  padded.data()[0] = static_cast<uint8_t>(n >> 8);
  padded.data()[1] = static_cast<uint8_t>(n);
  std::copy(plaintext.begin(), plaintext.end(), padded.data() + 2);
  // Encrypts in place from block counter 0, over the length prefix, the plaintext and the padding
  // alike.
  crypto::chacha20_xor(keys.chacha_key.span(), keys.chacha_nonce.span(), 0, padded.span());
  // The tag covers the nonce and the whole ciphertext, padding included.
  const auto tag = mac(keys.hmac_key.span(), nonce, padded.span());

  std::vector<uint8_t> payload;
  // Layout: version (1) | nonce (32) | ciphertext | tag (32).
  payload.reserve(1 + kNonceBytes + padded.size() + kTagBytes);
  payload.push_back(kVersion);
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  payload.insert(payload.end(), padded.span().begin(), padded.span().end());
  payload.insert(payload.end(), tag.begin(), tag.end());
  return encoding::base64_encode(payload);
}

Result<std::string> encrypt(const ConversationKey& key, std::span<const uint8_t> plaintext) {
  // Checked before the nonce draw, so an out-of-range plaintext costs no randomness.
  QV_CHECK(check_plaintext_len(plaintext.size()));
  std::array<uint8_t, 32> nonce;
  QV_CHECK(platform::fill_random(nonce));
  return encrypt_with_nonce(key, plaintext, nonce);
}

Result<std::vector<uint8_t>> decrypt(const ConversationKey& key, std::string_view payload) {
  // The byte length bounds the character count from above. Characters are counted only when the
  // bytes exceed the cap, so short payloads skip the count.
  if (payload.size() > kMaxPayloadChars && character_count(payload) > kMaxPayloadChars) {
    return refuse("nip44: payload exceeds the size cap");
  }
  // A leading "#" marks a non-base64 encoding under NIP-44, which is refused here rather than
  // reported as bad base64.
  if (!payload.empty() && payload[0] == '#') return refuse("nip44: unsupported payload encoding");
  auto decoded = encoding::base64_decode(payload);
  if (!decoded) return refuse("nip44: payload is not valid base64");
  const std::vector<uint8_t>& data = *decoded;
  // 99 = 1 version + 32 nonce + 34 smallest padded block + 32 tag. This also keeps the slice
  // arithmetic below from going negative.
  if (data.size() < kMinPayloadBytes) return refuse("nip44: payload is too short");
  if (data[0] != kVersion) return refuse("nip44: unsupported payload version");

  const std::span<const uint8_t, 32> nonce(data.data() + 1, kNonceBytes);
  // The ciphertext is everything between the nonce and the final 32-byte tag, so it is at least 34
  // bytes.
  const std::span<const uint8_t> ciphertext(data.data() + 1 + kNonceBytes,
                                            data.size() - 1 - kNonceBytes - kTagBytes);
  const uint8_t* tag = data.data() + data.size() - kTagBytes;
  const MessageKeys keys = message_keys(key, nonce);
  const auto expected = mac(keys.hmac_key.span(), nonce, ciphertext);
  // The constant-time compare keeps the match time from depending on how many tag bytes agree.
  if (CRYPTO_memcmp(expected.data(), tag, kTagBytes) != 0) {
    return refuse("nip44: payload MAC does not verify");
  }

  crypto::SecretBytes padded(ciphertext);
  crypto::chacha20_xor(keys.chacha_key.span(), keys.chacha_nonce.span(), 0, padded.span());
  // Reads the 2-byte big-endian length that `encrypt_with_nonce` wrote.
  const size_t n = (size_t{padded.data()[0]} << 8) | padded.data()[1];
  // The padded size must be exactly what `padded_len(n)` gives. A 34-byte buffer accepts only n
  // from 1 to 32, and a length of 0 is refused.
  if (n < kMinPlaintext || n > kMaxPlaintext || padded.size() != 2 + padded_len(n)) {
    return refuse("nip44: declared plaintext length does not match the padding");
  }
  // Only the declared n bytes are returned; the padding stays in the wiped buffer.
  return std::vector<uint8_t>(padded.data() + 2, padded.data() + 2 + n);
}

}  // namespace quorvane::net::nostr::nip44
