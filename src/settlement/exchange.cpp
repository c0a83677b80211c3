// The adaptor exchange: two MuSig2 sessions at once (A = the SH completion, B = the SL
// completion), nonce commit-then-reveal, then SH's partials and SL's enabling partial, which SL
// releases only after its possession record is durable.
#include <variant>

#include "crypto/point.h"
#include "settlement/possession.h"
#include "settlement/state_machine.h"
#include "signing/lease.h"
#include "signing/session.h"

namespace quorvane::settlement::state_machine {

namespace {

// Unwraps the next received message: a receive error passes through unchanged, and a well-formed
// message of any other kind becomes an ordering failure with the caller's text.
template <class T>
Result<T> expect(Result<wire::Message> m, const char* refusal) {
  if (!m) return fail(std::move(m).error());
  if (auto* x = std::get_if<T>(&*m)) return std::move(*x);
  return fail(Error::ordering(refusal));
}

}  // namespace

// Consumes the funded state and runs both MuSig2 sessions with the peer, returning the Possessing
// state for this side's role. SH sends T and both partials, then waits for SL's enabling partial
// on session A. SL verifies SH's partials and writes its possession record before releasing that
// partial.
Result<Possessing> Funded::run_adaptor_exchange(ExchangeInputs in) && {
  // Owns the link from here on: it closes when this call returns, whatever the outcome.
  Funded self = std::move(*this);
  PeerSession& peer = self.peer_;

  // Common opening.
  auto our_secret = QV_TRY(crypto::ValidatedScalar::from_bytes(in.session_secret.span()));
  // Our public key is derived from the session secret, so the peer sees the same key it would
  // derive.
  auto our_point = crypto::MaybePoint::base_mul(our_secret.scalar()).point();
  auto our_key = QV_TRY(crypto::ValidatedPoint::from_bytes(our_point.compressed()));
  const auto& their_key = in.counterparty_key;
  // One key aggregate tweaked twice gives context A for the SH output and context B for the SL
  // output; the same partials must verify against whichever context they belong to.
  auto ctx = QV_TRY(canonical_key_agg(our_key, their_key));
  auto ctx_a = QV_TRY(tweak_ctx(ctx, in.sh_tweak, in.sh_output_key));
  auto ctx_b = QV_TRY(tweak_ctx(ctx, in.sl_tweak, in.sl_output_key));
  // Built from both keys; it names the signing lease and the possession file and seals the
  // enabling partial.
  const SessionId session_id = QV_TRY(swap_session_id(our_key, their_key));

  auto lease = in.lease_dir
                   ? QV_TRY(signing::SingleSignerLease::acquire_in(*in.lease_dir, session_id))
                   : QV_TRY(signing::SingleSignerLease::acquire(session_id));
  // Both sessions begin under one lease with the same session secret, so their nonces are produced
  // together below.
  auto session_a =
      QV_TRY(signing::SigningSession::begin(lease, ctx_a, in.session_secret.span(), in.sh_message));
  auto session_b =
      QV_TRY(signing::SigningSession::begin(lease, ctx_b, in.session_secret.span(), in.sl_message));
  auto [our_nonce_a, our_nonce_b] = QV_TRY(signing::commit_and_reveal(session_a, session_b));
  const auto our_commitment = signing::nonce_commitment(our_nonce_a, our_nonce_b);

  // Commit before reveal: no nonce leaves before the peer's commitment has arrived.
  QV_CHECK(peer.send_msg(wire::NonceCommitment{our_commitment}));
  auto their_commitment =
      QV_TRY(expect<wire::NonceCommitment>(peer.recv_msg(), "expected NonceCommitment message"));
  // Our nonces leave only after the peer's commitment has been received, so the peer cannot choose
  // its nonces after seeing ours.
  QV_CHECK(peer.send_msg(wire::Nonces{our_nonce_a, our_nonce_b}));
  auto their_nonces = QV_TRY(expect<wire::Nonces>(peer.recv_msg(), "expected Nonces message"));
  if (signing::nonce_commitment(their_nonces.first, their_nonces.second) !=
      their_commitment.commitment)
    return fail(Error::verification(
        "counterparty nonces do not match their commitment (concurrent-session interlock)"));
  // Checked per session: a peer that echoes our own nonce back is refused before aggregation.
  if (their_nonces.first == our_nonce_a || their_nonces.second == our_nonce_b)
    return fail(Error::verification("counterparty reflected our nonce"));
  const auto agg_a = signing::aggregate_nonces(our_nonce_a, their_nonces.first);
  const auto agg_b = signing::aggregate_nonces(our_nonce_b, their_nonces.second);

  // SH branch. T is sent before the partials so that SL can verify them against it. SH then gets
  // back only the partial for session A, the SH completion.
  if (self.role_ == Role::SH) {
    if (!in.adaptor_secret) return fail(Error::ordering("SH must supply its adaptor secret"));
    const crypto::AdaptorPoint t_point = in.adaptor_secret->point();
    QV_CHECK(peer.send_msg(wire::AdaptorPoint{t_point}));
    auto our_a =
        QV_TRY(signing::SigningSession::sign_partial(std::move(session_a), agg_a, t_point));
    auto our_b =
        QV_TRY(signing::SigningSession::sign_partial(std::move(session_b), agg_b, t_point));
    QV_CHECK(peer.send_msg(wire::ShPartials{our_a, our_b}));
    auto enabling = QV_TRY(
        expect<wire::SlEnablingPartial>(peer.recv_msg(), "expected SlEnablingPartial message"));
    // The enabling partial is checked against the peer's key and nonce before it is combined into
    // the pre-signature.
    QV_CHECK(signing::verify_partial(ctx_a, enabling.partial, agg_a, t_point, their_key,
                                     their_nonces.first, in.sh_message));
    auto pre_a = QV_TRY(signing::assemble_complete_presig(
        ctx_a, agg_a, t_point, our_a, enabling.partial, in.sh_message, in.sh_tweak));
    // Confirms that the assembled pre-signature completes with t; broadcast_completion later
    // relies on this.
    QV_CHECK(pre_a.verify_adaptor(t_point));
    return Possessing(std::move(pre_a), std::move(in.pre_armed_refund),
                      Possessing::RoleSecret(std::move(*in.adaptor_secret)), self.params_, t_point,
                      self.s_, self.sweep_height_);
  }

  // SL.
  auto t_msg = QV_TRY(expect<wire::AdaptorPoint>(peer.recv_msg(), "expected AdaptorPoint message"));
  // SL branch: T and both of SH's partials arrive in that order, and both partials are verified
  // before SL signs anything.
  const crypto::AdaptorPoint t_point = t_msg.point;
  auto sh_partials =
      QV_TRY(expect<wire::ShPartials>(peer.recv_msg(), "expected ShPartials message"));
  QV_CHECK(signing::verify_partial(ctx_a, sh_partials.first, agg_a, t_point, their_key,
                                   their_nonces.first, in.sh_message));
  QV_CHECK(signing::verify_partial(ctx_b, sh_partials.second, agg_b, t_point, their_key,
                                   their_nonces.second, in.sl_message));
  auto our_a = QV_TRY(signing::SigningSession::sign_partial(std::move(session_a), agg_a, t_point));
  auto our_b = QV_TRY(signing::SigningSession::sign_partial(std::move(session_b), agg_b, t_point));
  auto pre_a = QV_TRY(signing::assemble_complete_presig(
      ctx_a, agg_a, t_point, our_a, sh_partials.first, in.sh_message, in.sh_tweak));
  QV_CHECK(pre_a.verify_adaptor(t_point));
  auto pre_b = QV_TRY(signing::assemble_complete_presig(
      ctx_b, agg_b, t_point, our_b, sh_partials.second, in.sl_message, in.sl_tweak));
  QV_CHECK(pre_b.verify_adaptor(t_point));
  // SL cannot go on without a store, because its partial must not leave before the record is on
  // disk.
  if (!in.possession_store)
    return fail(
        Error::ordering("SL requires a possession_store: presigs must be durable before release"));
  // G1: the record is durable (flushed, renamed, directory synced) before the partial leaves.
  auto written = QV_TRY(write_possession_record(
      *in.possession_store, in.platform_key.span(), session_id, self.s_, self.sweep_height_,
      self.params_, t_point, pre_a, pre_b, in.pre_armed_refund));
  // A failed send is not fatal for SL: the record holds its claim, which only needs t from the
  // chain; SH without the partial simply cannot complete and both sides fall back to refunds.
  (void)release_enabling_partial(written.witness, peer.transport(), session_id, our_a);
  // SL keeps pre_b as its role secret; extract_and_complete_claim completes it once SH's final
  // signature reveals t.
  return Possessing(
      std::move(pre_a), std::move(in.pre_armed_refund),
      Possessing::RoleSecret(std::make_unique<crypto::CompletePreSig>(std::move(pre_b))),
      self.params_, t_point, self.s_, self.sweep_height_);
}

}  // namespace quorvane::settlement::state_machine
