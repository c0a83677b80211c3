/*
 * Drives the funding of one swap. begin orders the parties and builds the escrow scripts the
 * counterparty may use. tick is then called each block and returns what the caller should do,
 * while the caller calls set_locked once it has sent our Setup. When tick answers Handoff, handoff
 * decides again through a PinnedFundingView and only then moves the Funding state into settlement.
 * An abandon reason, once set by either tick or handoff, is kept, and every later call ends with
 * it.
 */
#include "wallet/swap/funding_driver.h"

#include <algorithm>

#include "tx/escrow.h"

namespace quorvane::wallet::funding_driver {

namespace {

using orchestrator::Abandon;
using orchestrator::BothFunded;
using orchestrator::FundingCoordinator;
using orchestrator::FundNow;
using orchestrator::Wait;

FundingTick terminate(std::string_view text) {
  return {FundingTick::Kind::Terminate, text};
}
FundingTick plain(FundingTick::Kind k) { return {k, {}}; }

}  // namespace

std::ostream& operator<<(std::ostream& os, const HandoffError& e) {
  return os << (e.kind == HandoffError::Kind::Refused ? "Refused(" : "Fatal(") << e.error << ")";
}

// ---- Pinned view --------------------------------------------------------------------------------

std::optional<chain::Height> PinnedFundingView::funding_height(const chain::OutPoint& op) const {
  if (auto it = pinned_heights_.find(op); it != pinned_heights_.end()) return it->second;
  const auto h = inner_.funding_height(op);
  // Absent answers are stored too, so an outpoint that confirms later still reads as unfunded for
  // the rest of this view's life.
  pinned_heights_.emplace(op, h);
  return h;
}

std::optional<chain::FundingReading> PinnedFundingView::verified_funding_reading(
    const chain::OutPoint& op) const {
  if (auto it = pinned_readings_.find(op); it != pinned_readings_.end()) return it->second;
  std::optional<chain::FundingReading> r;
  // A reading exists only when a height is known; its height and amount are read from the inner
  // view, not from pinned_heights_.
  if (const auto h = inner_.funding_height(op)) r = chain::FundingReading{*h, inner_.funding_amount(op)};
  pinned_readings_.emplace(op, r);
  return r;
}

// ---- Driver -------------------------------------------------------------------------------------

Result<FundingDriver> FundingDriver::begin(const manifest::SignedManifest& manifest,
                                           const crypto::ValidatedPoint& our_key,
                                           const crypto::ValidatedPoint& their_key,
                                           const tx::OutPoint& our_escrow,
                                           const tx::OutPoint& their_escrow,
                                           uint32_t deadline_height, uint32_t requested_jitter) {
  const auto order = QV_TRY(orchestrator::FundingCoordinator::funding_order(our_key, their_key));
  const Params& p = manifest.params;
  const auto ctx = QV_TRY(settlement::state_machine::canonical_key_agg(our_key, their_key));
  const auto internal = tx::xonly_from_point(ctx.aggregate_key());
  const uint64_t late = p.delta_late();
  if (late > 0xFFFFFFFFull) return fail(Error::deadline("delta_late exceeds the CSV height field"));
  const auto their_refund = tx::xonly_from_point(their_key.point());

  FundingDriver d(our_key, their_key);
  // One escrow per refund delay; when delta_late equals delta_early (for example both 144), the
  // second script is identical and the list keeps one entry.
  for (uint64_t csv : {uint64_t{p.delta_early}, late}) {
    auto escrow = QV_TRY(tx::Escrow::create(internal, their_refund, static_cast<uint32_t>(csv)));
    if (std::ranges::find(d.accepted_escrow_spks_, escrow.script_pubkey) ==
        d.accepted_escrow_spks_.end())
      d.accepted_escrow_spks_.push_back(std::move(escrow.script_pubkey));
  }
  d.order_ = order;
  // For example, a request of 10 with a manifest maximum of 6 gives a jitter of 6.
  d.jitter_ = std::min(manifest.cofunding_jitter_max, requested_jitter);
  d.params_ = p;
  d.cofunding_jitter_max_ = manifest.cofunding_jitter_max;
  d.our_escrow_ = our_escrow;
  d.their_escrow_ = their_escrow;
  d.deadline_height_ = deadline_height;
  return d;
}

EscrowScriptCheck FundingDriver::verify_their_escrow_spk(const chain::ChainView& chain) const {
  const auto spk = chain.funding_spk(their_escrow_);
  if (!spk) return EscrowScriptCheck::Unverifiable;
  return std::ranges::find(accepted_escrow_spks_, *spk) != accepted_escrow_spks_.end()
             ? EscrowScriptCheck::Agreed
             : EscrowScriptCheck::NotAgreed;
}

Result<FundingTick> FundingDriver::tick(const chain::ChainView& v, uint32_t refund_maturity) {
  if (abandon_reason_) return terminate(*abandon_reason_);
  const uint32_t tip = v.tip_height();
  const bool both_confirmed =
      v.funding_height(our_escrow_).has_value() && v.funding_height(their_escrow_).has_value();
  const bool second = order_ == FundingOrder::Second;

  bool seen = false;
  if (second) {
    // The counterparty's escrow counts as seen only when it is confirmed with exactly the expected
    // amount; any other amount leaves seen false.
    const uint64_t expected = QV_TRY(FundingCoordinator::expected_escrow_amount(params_));
    seen = v.funding_height(their_escrow_).has_value() &&
           v.funding_amount(their_escrow_) == std::optional<uint64_t>(expected);
  }

  // The first party starts its clock at its first tick; the second party starts its clock only
  // once the counterparty escrow is seen or our Setup is already out.
  if (!funding_clock_start_ && (!second || seen || locked_)) funding_clock_start_ = tip;
  bool delay_elapsed = false;
  if (funding_clock_start_) {
    // If the tip falls below the start, for example through a reorg from 100 to 98, the start
    // follows it down to 98.
    funding_clock_start_ = std::min(*funding_clock_start_, tip);
    // For example, a start of 100 with a jitter of 6 gives due 106; the cap keeps the sum from
    // wrapping 32 bits.
    const uint64_t due = std::min<uint64_t>(uint64_t{*funding_clock_start_} + jitter_, 0xFFFFFFFFull);
    delay_elapsed = tip >= due;
  }

  const auto action = QV_TRY(FundingCoordinator::next_funding_action(
      params_, v, second, our_escrow_, their_escrow_, locked_, delay_elapsed, deadline_height_));

  auto verification_wait = [&]() -> FundingTick {
    // Once the tip reaches our refund's maturity, further waiting ends the swap, because the
    // refund is then the exit.
    if (v.tip_height() >= refund_maturity) return terminate(kVerificationStall);
    return plain(FundingTick::Kind::AwaitingVerification);
  };
  auto latch = [&](std::string_view text) {
    abandon_reason_ = text;
    return terminate(text);
  };

  if (std::holds_alternative<FundNow>(action)) {
    if (!second) return plain(FundingTick::Kind::BroadcastSetup);
    switch (verify_their_escrow_spk(v)) {
      case EscrowScriptCheck::Agreed: return plain(FundingTick::Kind::BroadcastSetup);
      case EscrowScriptCheck::NotAgreed: return latch(kNotAgreedEscrow);
      case EscrowScriptCheck::Unverifiable:
        return both_confirmed ? verification_wait() : plain(FundingTick::Kind::Wait);
    }
  }
  if (std::holds_alternative<Wait>(action)) {
    // Both escrows are confirmed, yet the coordinator still waits for one of these reasons, so the
    // wait is treated as a verification wait and the refund-maturity cutoff applies.
    if (both_confirmed && (locked_ || (second && !seen) || delay_elapsed))
      return verification_wait();
    return plain(FundingTick::Kind::Wait);
  }
  if (std::holds_alternative<BothFunded>(action)) {
    switch (verify_their_escrow_spk(v)) {
      // Ready: the caller runs the hand-off, which decides again over pinned readings.
      case EscrowScriptCheck::Agreed: return plain(FundingTick::Kind::Handoff);
      case EscrowScriptCheck::NotAgreed: return latch(kNotAgreedEscrow);
      case EscrowScriptCheck::Unverifiable:
        return both_confirmed ? verification_wait() : plain(FundingTick::Kind::Wait);
    }
  }
  // The remaining alternative of the action is Abandon; its text is latched like a script
  // mismatch.
  return latch(std::get<Abandon>(action).text);
}

std::expected<settlement::state_machine::Funded, HandoffError> FundingDriver::handoff(
    settlement::state_machine::Funding& funding, const chain::ChainView& chain) {
  // Refused means `funding` was not moved, so the caller can call tick again or end the swap.
  auto refused = [](Error e) {
    return std::unexpected(HandoffError{HandoffError::Kind::Refused, std::move(e)});
  };
  if (abandon_reason_) return refused(Error::abort(std::string(*abandon_reason_)));
  // A fresh view on each call, so heights pinned in an earlier attempt are not reused.
  PinnedFundingView pinned(chain);
  // The delay is forced to elapsed, since tick already let it pass before answering Handoff.
  auto action = FundingCoordinator::next_funding_action(
      params_, pinned, order_ == FundingOrder::Second, our_escrow_, their_escrow_, locked_, true,
      deadline_height_);
  if (!action) return refused(std::move(action).error());
  if (auto* a = std::get_if<Abandon>(&*action)) {
    abandon_reason_ = a->text;
    return refused(Error::abort(std::string(a->text)));
  }
  // Wait or FundNow under the pinned readings means the chain moved since tick, so the caller is
  // told to call tick again.
  if (!std::holds_alternative<BothFunded>(*action))
    return refused(
        Error::ordering("funding handoff without a coordinator go-signal; re-drive tick()"));
  // funding_spk is not pinned; the script is read live through the view.
  const auto spk = pinned.funding_spk(their_escrow_);
  if (!spk)
    return refused(Error::deadline("counterparty escrow identity unverifiable; re-drive tick()"));
  if (std::ranges::find(accepted_escrow_spks_, *spk) == accepted_escrow_spks_.end()) {
    abandon_reason_ = kNotAgreedEscrow;
    return refused(Error::abort(std::string(kNotAgreedEscrow)));
  }
  // This is the only step that consumes `funding`, and it sees the same pinned heights the
  // coordinator just judged.
  auto funded = std::move(funding).await_funded(pinned, our_escrow_, their_escrow_,
                                                our_session_key_, their_session_key_);
  // From here on `funding` has been moved, so a failure is Fatal rather than Refused.
  if (!funded)
    return std::unexpected(HandoffError{HandoffError::Kind::Fatal, std::move(funded).error()});
  return std::move(*funded);
}

}  // namespace quorvane::wallet::funding_driver
