/*
 * Derives BIP-32 private keys: a master key from a 16–64 byte seed by HMAC-SHA512 keyed with
 * "Bitcoin seed", then children by HMAC-SHA512 keyed with the parent chain code. Each 64-byte HMAC
 * output is split into key material (or a tweak) and a new chain code, then wiped. derive_path
 * repeats derive_child over the path, and a failing step stops the whole derivation. Keys
 * serialize to the 78-byte extended form, and a parent's fingerprint is the first 4 bytes of
 * RIPEMD-160 over SHA-256 of its compressed public key.
 */
#include "crypto/bip32.h"

#include <openssl/evp.h>

#include <cstring>

#include "crypto/hash.h"
#include "crypto/secp.h"

namespace quorvane::crypto::bip32 {
namespace {

void put_u32be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Splits I = IL || IR; wipes I.
void split(Hash64& i, SecretArray<32>& left, SecretArray<32>& right) {
  std::memcpy(left.data(), i.data(), 32);
  std::memcpy(right.data(), i.data() + 32, 32);
  wipe(i.data(), i.size());
}

}  // namespace

ExtendedPrivKey ExtendedPrivKey::clone() const {
  ExtendedPrivKey out;
  out.key = key.clone();
  out.chain_code = chain_code.clone();
  out.depth = depth;
  out.child_number = child_number;
  out.parent_fingerprint = parent_fingerprint;
  return out;
}

// Layout: version 4, depth 1, parent fingerprint 4, child number 4, chain code 32, then 0x00 and
// the 32-byte key at 45..77.
SecretArray<78> ExtendedPrivKey::serialize(uint32_t version) const {
  SecretArray<78> out;
  uint8_t* p = out.data();
  put_u32be(p, version);
  p[4] = depth;
  std::memcpy(p + 5, parent_fingerprint.data(), 4);
  put_u32be(p + 9, child_number);
  std::memcpy(p + 13, chain_code.data(), 32);
  // The leading zero pads the 32-byte private key to the 33 bytes a public key takes in the same
  // slot.
  p[45] = 0;
  std::memcpy(p + 46, key.data(), 32);
  return out;
}

Result<std::array<uint8_t, 78>> ExtendedPrivKey::serialize_public(uint32_t version) const {
  const auto pub = QV_TRY(public_key(key.span()));
  std::array<uint8_t, 78> out{};
  uint8_t* p = out.data();
  put_u32be(p, version);
  p[4] = depth;
  std::memcpy(p + 5, parent_fingerprint.data(), 4);
  put_u32be(p + 9, child_number);
  std::memcpy(p + 13, chain_code.data(), 32);
  std::memcpy(p + 45, pub.data(), 33);
  return out;
}

Result<ExtendedPrivKey> master_from_seed(std::span<const uint8_t> seed) {
  if (seed.size() < 16 || seed.size() > 64) {
    return fail(Error::validation("bip32: seed length must be 16-64 bytes"));
  }
  static constexpr std::string_view kKey = "Bitcoin seed";
  Hash64 i = hmac_sha512(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size()), seed);
  ExtendedPrivKey out;
  split(i, out.key, out.chain_code);
  // Rejects a left half that is zero or not below the group order.
  if (!secp256k1_ec_seckey_verify(secp_context(), out.key.data())) {
    return fail(Error::abort("bip32: master key outside scalar group"));
  }
  return out;
}

Result<ExtendedPrivKey> derive_child(const ExtendedPrivKey& parent, uint32_t index) {
  // depth is a uint8_t, so a child of depth 0xFF would wrap to 0.
  if (parent.depth == 0xFF) return fail(Error::abort("bip32: invalid child key"));
  // Computed for both kinds of child: normal derivation hashes it, and every child needs it for
  // its parent fingerprint.
  const auto parent_pub = QV_TRY(public_key(parent.key.span()));

  // Data = 0x00 || kpar || ser32(i) for hardened children, serP(Kpar) || ser32(i) otherwise.
  SecretArray<37> data;
  // Example: for index kHardened+1, the data is 0x00, then the 32-byte private key, then the index
  // big-endian; for index 1, it is the 33-byte public key, then the index.
  if (index >= kHardened) {
    data.data()[0] = 0;
    std::memcpy(data.data() + 1, parent.key.data(), 32);
  } else {
    std::memcpy(data.data(), parent_pub.data(), 33);
  }
  put_u32be(data.data() + 33, index);
  Hash64 i = hmac_sha512(parent.chain_code.span(), data.span());

  ExtendedPrivKey child;
  SecretArray<32> tweak;
  split(i, tweak, child.chain_code);
  child.key = parent.key.clone();
  // Adds IL mod n in constant time; refuses IL >= n and a zero sum.
  if (!secp256k1_ec_seckey_tweak_add(secp_context(), child.key.data(), tweak.data())) {
    return fail(Error::abort("bip32: invalid child key"));
  }
  child.depth = static_cast<uint8_t>(parent.depth + 1);
  child.child_number = index;
  child.parent_fingerprint = fingerprint(parent_pub);
  return child;
}

Result<ExtendedPrivKey> derive_path(const ExtendedPrivKey& root, std::span<const uint32_t> path) {
  // An empty path returns a copy of root.
  ExtendedPrivKey cur = root.clone();
  for (uint32_t index : path) cur = QV_TRY(derive_child(cur, index));
  return cur;
}

Result<std::array<uint8_t, 33>> public_key(std::span<const uint8_t, 32> seckey) {
  secp256k1_pubkey pk;
  // Fails for a zero key or one not below the group order.
  if (!secp256k1_ec_pubkey_create(secp_context(), &pk, seckey.data())) {
    return fail(Error::validation("bip32: invalid secret key"));
  }
  std::array<uint8_t, 33> out{};
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(secp_context(), out.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
  return out;
}

std::array<uint8_t, 4> fingerprint(std::span<const uint8_t, 33> pubkey) {
  const Hash32 sha = sha256(pubkey);
  unsigned char rmd[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // RIPEMD-160 is in OpenSSL 3's default provider since 3.0.7; a failure leaves zeros, which only
  // shows in serialized keys, never in derived ones.
  std::array<uint8_t, 4> out{};
  if (EVP_Digest(sha.data(), sha.size(), rmd, &len, EVP_ripemd160(), nullptr) == 1 && len >= 4) {
    std::memcpy(out.data(), rmd, 4);
  }
  return out;
}

}  // namespace quorvane::crypto::bip32
