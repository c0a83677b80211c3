/*
 * Runs one side's pair of MuSig2 adaptor signing sessions for a swap. begin derives a fresh nonce
 * per session, and commit_and_reveal releases both public nonces together. nonce_commitment hashes
 * the nonces for the commitment message, aggregate_nonces sums two signers' nonces, and
 * sign_partial consumes a revealed session to produce our partial. verify_partial checks the
 * peer's partial, and assemble_complete_presig combines both partials into a verified
 * pre-signature. The revealed_ flag gates signing: only commit_and_reveal sets it, and a move
 * carries it to the target while clearing it on the source.
 */
#include "signing/session.h"

#include <string_view>

#include "crypto/hash.h"
#include "platform/random.h"

namespace quorvane::signing {

namespace musig2 = crypto::musig2;
using crypto::ValidatedPubNonce;

namespace {
// Fed to NonceGen as extra input, so nonces drawn here are separated from any other use of the
// same key and message.
constexpr std::string_view kExtraInput = "morvel-v3.16";
// Hashed ahead of the two nonces in nonce_commitment; both sides must use the same bytes for their
// commitments to match.
constexpr std::string_view kCommitTag = "morvel-nonce-commit";

// Views the characters as bytes without copying; the view lives only as long as the string, which
// for the constants here is the whole program.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

SigningSession::SigningSession(LeaseHandle lease, KeyAggContext ctx, musig2::SecretNonce secnonce,
                               const ValidatedPubNonce& pubnonce, crypto::SecretArray<32> sk,
                               const std::array<uint8_t, 32>& message)
    : ctx_(std::move(ctx)),
      lease_(std::move(lease)),
      secnonce_(std::move(secnonce)),
      pubnonce_(pubnonce),
      sk_(std::move(sk)),
      message_(message) {}

SigningSession::SigningSession(SigningSession&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      lease_(std::move(o.lease_)),
      secnonce_(std::move(o.secnonce_)),
      pubnonce_(o.pubnonce_),
      sk_(std::move(o.sk_)),
      message_(o.message_),
      revealed_(o.revealed_) {
  // Clearing the flag on the moved-from session keeps it from passing sign_partial's revealed
  // check, since its nonce and key have moved out.
  o.revealed_ = false;
}

SigningSession& SigningSession::operator=(SigningSession&& o) noexcept {
  if (this != &o) {
    ctx_ = std::move(o.ctx_);
    lease_ = std::move(o.lease_);
    secnonce_ = std::move(o.secnonce_);
    pubnonce_ = o.pubnonce_;
    sk_ = std::move(o.sk_);
    message_ = o.message_;
    revealed_ = o.revealed_;
    o.revealed_ = false;
  }
  return *this;
}

Result<SigningSession> SigningSession::begin(LeaseHandle lease, KeyAggContext ctx,
                                             std::span<const uint8_t, 32> secret_key,
                                             const std::array<uint8_t, 32>& message) {
  auto d = crypto::Scalar::from_bytes(secret_key);
  // from_bytes rejects values at or above the group order and is_zero rejects zero, so the public
  // key is derived only from a key in [1, n-1].
  if (!d || d->is_zero()) return fail(Error::validation("scalar out of range [1, n-1]"));
  const musig2::PubKey pk = crypto::MaybePoint::base_mul(*d).point().compressed();

  crypto::SecretArray<32> seed;
  // The seed is the only NonceGen input that differs between two sessions on the same key,
  // aggregate key and message, so a random-source failure stops the session here.
  QV_CHECK(platform::fill_random(seed.span()));
  const auto aggpk = ctx.xonly();
  musig2::NonceGenArgs args{secret_key, pk, std::span<const uint8_t>(aggpk),
                            std::span<const uint8_t>(message), as_bytes(kExtraInput)};
  auto nonces = musig2::nonce_gen(seed.span(), args);
  // `seed` is wiped when it goes out of scope, on every path.
  if (!nonces) return fail(Error::abort("nonce generation failed"));
  // The fresh public nonce is parsed into a ValidatedPubNonce before the session stores it, and a
  // parse failure is reported as a nonce generation failure.
  auto pub = ValidatedPubNonce::from_bytes(nonces->second);
  if (!pub) return fail(Error::abort("nonce generation failed"));
  return SigningSession(std::move(lease), std::move(ctx), std::move(nonces->first), *pub,
                        crypto::SecretArray<32>(secret_key), message);
}

Result<crypto::ValidatedPartial> SigningSession::sign_partial(SigningSession session,
                                                              const AggNonce& aggnonce,
                                                              const crypto::AdaptorPoint& t) {
  // `session` is a by-value parameter: its nonce, key and lease share die with this call.
  if (!session.revealed_)
    return fail(Error::ordering(
        "nonce revealed / signing attempted before both sessions committed (interlock)"));
  // The secret nonce is used here once; because session is a by-value parameter, its secnonce_ is
  // destroyed on return and cannot sign a second time.
  auto psig = musig2::sign(session.secnonce_, session.sk_.span(), session.ctx_, aggnonce,
                           session.message_, t.point());
  if (!psig) return fail(Error::verification("partial signing failed"));
  // The raw partial is parsed as a ValidatedPartial, and that parse's result is returned as it is.
  return crypto::ValidatedPartial::from_bytes(*psig);
}

Result<std::pair<ValidatedPubNonce, ValidatedPubNonce>> commit_and_reveal(SigningSession& a,
                                                                          SigningSession& b) {
  // Compares the shared_ptr handles, not the files they name, and refuses a null lease on a, so
  // both sessions must hold the very same lease object.
  if (!a.lease_ || a.lease_ != b.lease_)
    return fail(Error::ordering("sessions do not share one swap lease"));
  // Two sessions over one message would sign it with two nonces; the pair must cover two distinct
  // completion transactions.
  if (a.message_ == b.message_)
    return fail(Error::ordering("session pair must cover two distinct completions"));
  // The flags are set only after every check passes, so a refused call leaves both sessions
  // unrevealed, and a second call on a revealed pair is refused.
  if (a.revealed_ || b.revealed_) return fail(Error::ordering("session pair already revealed"));
  a.revealed_ = true;
  b.revealed_ = true;
  return std::pair<ValidatedPubNonce, ValidatedPubNonce>(a.pubnonce_, b.pubnonce_);
}

std::array<uint8_t, 32> nonce_commitment(const ValidatedPubNonce& first,
                                         const ValidatedPubNonce& second) {
  crypto::Sha256 h;
  h.update(kCommitTag);
  h.update(first.to_bytes());
  h.update(second.to_bytes());
  return h.finish();
}

AggNonce aggregate_nonces(const ValidatedPubNonce& a, const ValidatedPubNonce& b) {
  // MaybePoint addition lets a sum be infinity, for example when b's first point is the negation
  // of a's.
  const crypto::MaybePoint r1 = crypto::MaybePoint(a.first()) + crypto::MaybePoint(b.first());
  const crypto::MaybePoint r2 = crypto::MaybePoint(a.second()) + crypto::MaybePoint(b.second());
  AggNonce out;
  auto c1 = r1.compressed_ext();
  auto c2 = r2.compressed_ext();
  std::copy(c1.begin(), c1.end(), out.begin());
  // AggNonce layout: bytes 0 to 32 hold the first sum and bytes 33 to 65 hold the second, each in
  // the 33-byte extended compressed form.
  std::copy(c2.begin(), c2.end(), out.begin() + 33);
  return out;
}

Status verify_partial(const KeyAggContext& ctx, const crypto::ValidatedPartial& partial,
                      const AggNonce& aggnonce, const crypto::AdaptorPoint& t,
                      const crypto::ValidatedPoint& signer_key,
                      const ValidatedPubNonce& signer_nonce,
                      const std::array<uint8_t, 32>& message) {
  auto ok =
      musig2::partial_sig_verify_internal(partial.to_bytes(), signer_nonce.to_bytes(),
                                          signer_key.to_bytes(), ctx, aggnonce, message, t.point());
  // A call that fails and a check that returns false are reported with the same error.
  if (!ok || !*ok) return fail(Error::verification("counterparty partial failed PartialSigVerify"));
  return {};
}

Result<crypto::CompletePreSig> assemble_complete_presig(
    const KeyAggContext& ctx, const AggNonce& aggnonce, const crypto::AdaptorPoint& t,
    const crypto::ValidatedPartial& ours, const crypto::ValidatedPartial& theirs,
    const std::array<uint8_t, 32>& message, const std::optional<std::array<uint8_t, 32>>& tweak) {
  // Every failure path returns this one error, so a caller cannot tell aggregation, assembly and
  // adaptor verification apart.
  const Error refused = Error::verification("aggregate pre-signature failed verification");
  const musig2::PartialSig psigs[2] = {ours.to_bytes(), theirs.to_bytes()};
  auto sig = musig2::partial_sig_agg_adaptor(psigs, ctx, aggnonce, message, t.point());
  if (!sig) return fail(refused);
  auto pre = crypto::CompletePreSig::from_parts(ctx.pubkeys(), tweak, message, t, *sig);
  // The assembled pre-signature must also pass verify_adaptor against T before it is returned.
  if (!pre || !pre->verify_adaptor(t)) return fail(refused);
  return pre;
}

}  // namespace quorvane::signing
