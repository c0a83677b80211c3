/*
 * Wraps libsecp256k1 for x-only key checks, key derivation, signing and verification, each through
 * the shared context from crypto::secp_context(). Derivation and signing build a Keypair on the
 * stack whose destructor wipes it, so the secret-derived material is erased on every return path,
 * refusals included.
 */
#include "tx/schnorr.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "crypto/secp.h"
#include "crypto/secret.h"

namespace quorvane::tx {

namespace {

// A key pair on the stack that wipes itself.
struct Keypair {
  secp256k1_keypair kp;
  ~Keypair() { crypto::wipe(&kp, sizeof kp); }
};

}  // namespace

bool is_valid_xonly(std::span<const uint8_t, 32> key) {
  secp256k1_xonly_pubkey pk;
  return secp256k1_xonly_pubkey_parse(crypto::secp_context(), &pk, key.data()) == 1;
}

Result<XOnly> xonly_public_key(std::span<const uint8_t, 32> secret) {
  const auto* ctx = crypto::secp_context();
  Keypair kp;
  if (!secp256k1_keypair_create(ctx, &kp.kp, secret.data()))
    return fail(Error::validation("invalid secret key"));
  secp256k1_xonly_pubkey pk;
  // The parity output is passed as null because only the 32-byte x coordinate is returned.
  if (!secp256k1_keypair_xonly_pub(ctx, &pk, nullptr, &kp.kp))
    return fail(Error::validation("invalid secret key"));
  XOnly out;
  secp256k1_xonly_pubkey_serialize(ctx, out.data(), &pk);
  return out;
}

Result<Sig64> bip340_sign(std::span<const uint8_t, 32> secret, std::span<const uint8_t> msg,
                          const std::optional<std::array<uint8_t, 32>>& aux) {
  const auto* ctx = crypto::secp_context();
  Keypair kp;
  if (!secp256k1_keypair_create(ctx, &kp.kp, secret.data()))
    return fail(Error::validation("invalid secret key"));
  // NULL auxiliary data is the all-zero input of BIP-340 in libsecp256k1 >= 0.2.0.
  std::array<uint8_t, 32> aux_copy{};
  if (aux) aux_copy = *aux;
  secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
  // With aux present, ndata points at the local copy, which lives until signing ends.
  params.ndata = aux ? aux_copy.data() : nullptr;
  Sig64 sig;
  if (!secp256k1_schnorrsig_sign_custom(ctx, sig.data(), msg.data(), msg.size(), &kp.kp, &params))
    return fail(Error::abort("BIP-340 signing failed"));
  secp256k1_xonly_pubkey pk;
  // The public key is rederived from the same pair and the new signature is checked against it, so
  // a faulty signature becomes Error::Abort instead of being returned.
  if (!secp256k1_keypair_xonly_pub(ctx, &pk, nullptr, &kp.kp) ||
      !secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &pk))
    return fail(Error::abort("BIP-340 signature failed its own verification"));
  return sig;
}

bool bip340_verify(std::span<const uint8_t, 32> xonly_key, std::span<const uint8_t> msg,
                   std::span<const uint8_t, 64> sig) {
  const auto* ctx = crypto::secp_context();
  secp256k1_xonly_pubkey pk;
  // A 32-byte string that is not an x coordinate on the curve fails parsing and gives false
  // without any verification.
  if (!secp256k1_xonly_pubkey_parse(ctx, &pk, xonly_key.data())) return false;
  return secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &pk) == 1;
}

}  // namespace quorvane::tx
