// MuSig2 signing sessions of one swap: each completion transaction is signed jointly as an
// adaptor signature bound to T. A session owns one secret nonce and signs exactly once; the two
// sessions of a swap share one single-signer lease and reveal their nonces together, only after
// both exist, so no nonce is ever sent before the pair is committed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "crypto/adaptor.h"
#include "crypto/musig2.h"
#include "crypto/secret.h"
#include "crypto/validated.h"
#include "error.h"
#include "signing/lease.h"

namespace quorvane::signing {

using crypto::musig2::AggNonce;
using crypto::musig2::KeyAggContext;

class SigningSession {
 public:
  // Starts a session: draws a 32-byte seed from the OS, derives the secret nonce with BIP-327
  // NonceGen (our secret and public key, the context's x-only aggregate key, the message and the
  // extra input "morvel-v3.16"), and wipes the seed. The secret key is copied into wiped
  // storage. Errors: the random source's Error::Abort; Validation "scalar out of range [1, n-1]"
  // for a secret key that is not a valid key.
  static Result<SigningSession> begin(LeaseHandle lease, KeyAggContext ctx,
                                      std::span<const uint8_t, 32> secret_key,
                                      const std::array<uint8_t, 32>& message);

  // Moving leaves the source unrevealed, without nonce, key or lease: it can no longer sign.
  SigningSession(SigningSession&& o) noexcept;
  SigningSession& operator=(SigningSession&& o) noexcept;
  SigningSession(const SigningSession&) = delete;
  SigningSession& operator=(const SigningSession&) = delete;
  ~SigningSession() = default;

  // Consumes the session and returns our partial adaptor signature over the aggregate nonce
  // and T. The secret nonce is destroyed and the lease share released whatever the outcome.
  // Errors: Ordering "nonce revealed / signing attempted before both sessions committed
  // (interlock)" when the session was never revealed; Verification "partial signing failed".
  static Result<crypto::ValidatedPartial> sign_partial(SigningSession session,
                                                       const AggNonce& aggnonce,
                                                       const crypto::AdaptorPoint& t);

  const crypto::ValidatedPubNonce& public_nonce() const { return pubnonce_; }
  const std::array<uint8_t, 32>& message() const { return message_; }
  const KeyAggContext& key_context() const { return ctx_; }
  bool revealed() const { return revealed_; }
  const LeaseHandle& lease() const { return lease_; }

 private:
  SigningSession(LeaseHandle lease, KeyAggContext ctx, crypto::musig2::SecretNonce secnonce,
                 const crypto::ValidatedPubNonce& pubnonce, crypto::SecretArray<32> sk,
                 const std::array<uint8_t, 32>& message);
  friend Result<std::pair<crypto::ValidatedPubNonce, crypto::ValidatedPubNonce>> commit_and_reveal(
      SigningSession& a, SigningSession& b);

  KeyAggContext ctx_;
  LeaseHandle lease_;
  crypto::musig2::SecretNonce secnonce_;
  crypto::ValidatedPubNonce pubnonce_;
  crypto::SecretArray<32> sk_;
  std::array<uint8_t, 32> message_;
  bool revealed_ = false;
};

// Checks the pair and marks both revealed; returns A's public nonce, then B's. Errors (Ordering),
// in this order: "sessions do not share one swap lease" (same handle required, not equal
// contents); "session pair must cover two distinct completions"; "session pair already revealed".
Result<std::pair<crypto::ValidatedPubNonce, crypto::ValidatedPubNonce>> commit_and_reveal(
    SigningSession& a, SigningSession& b);

// SHA-256("morvel-nonce-commit" || first || second): the commitment sent before the nonces.
std::array<uint8_t, 32> nonce_commitment(const crypto::ValidatedPubNonce& first,
                                         const crypto::ValidatedPubNonce& second);

// The MuSig2 aggregate nonce: first points summed, second points summed; either sum may be
// infinity (33 zero bytes).
AggNonce aggregate_nonces(const crypto::ValidatedPubNonce& a, const crypto::ValidatedPubNonce& b);

// PartialSigVerify of a counterparty's partial adaptor signature. Error: Verification
// "counterparty partial failed PartialSigVerify".
Status verify_partial(const KeyAggContext& ctx, const crypto::ValidatedPartial& partial,
                      const AggNonce& aggnonce, const crypto::AdaptorPoint& t,
                      const crypto::ValidatedPoint& signer_key,
                      const crypto::ValidatedPubNonce& signer_nonce,
                      const std::array<uint8_t, 32>& message);

// Aggregates both partials into the adaptor pre-signature and verifies it against the aggregate
// key rebuilt from the context's keys and `tweak` (the Taproot merkle root, when the key is
// tweaked). Error: Verification "aggregate pre-signature failed verification".
Result<crypto::CompletePreSig> assemble_complete_presig(
    const KeyAggContext& ctx, const AggNonce& aggnonce, const crypto::AdaptorPoint& t,
    const crypto::ValidatedPartial& ours, const crypto::ValidatedPartial& theirs,
    const std::array<uint8_t, 32>& message, const std::optional<std::array<uint8_t, 32>>& tweak);

}  // namespace quorvane::signing
