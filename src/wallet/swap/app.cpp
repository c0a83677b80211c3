// One live swap, tick by tick: funding through the funding driver, the crossing into settlement
// through the engine, the settling tick, and the terminal ticks.
#include "wallet/swap/app.h"

#include <sstream>
#include <utility>

#include "encoding/hex.h"
#include "saturating.h"
#include "tx/transaction.h"
#include "wallet/recovery/refund_bump.h"

namespace quorvane::wallet::app {

namespace {

using backstop_driver::BackstopDriver;
using backstop_driver::BumpTarget;
using chain::SpendStatus;
using funding_driver::FundingDriver;
using funding_driver::FundingTick;
using funding_driver::HandoffError;
using settlement::state_machine::Funding;
using settlement::state_machine::PeerSession;
using settlement::state_machine::Possessing;
using store::SwapPhase;
using watchtower_driver::WatchtowerDriver;
using watchtower_driver::WatchtowerTick;
using Kind = BackstopTick::Kind;

// Wraps a tick as a Decided run with no bump outcome; every path of backstop_execute that stops
// before pushing anything returns through it.
BackstopRun decided(BackstopTick t) { return BackstopRun{BackstopRun::Kind::Decided, t, {}}; }

}  // namespace

// Renders the tick in the same debug form the store's RecoveryAction uses, e.g. "Completed {
// our_final_sig: <hex>, claim_hold: None }" or "Refunding(<quoted reason>)".
std::string AppTick::debug() const {
  switch (kind) {
    case Kind::Wait: return "Wait";
    case Kind::BroadcastSetup: return "BroadcastSetup";
    case Kind::AwaitingVerification: return "AwaitingVerification";
    case Kind::AwaitingReveal: return "AwaitingReveal";
    case Kind::Completed: {
      std::ostringstream os;
      os << "Completed { our_final_sig: " << encoding::to_hex(our_final_sig) << ", claim_hold: ";
      if (claim_hold) {
        os << "Some(ClaimHold { reveal_height: " << claim_hold->reveal_height
           << ", delay_blocks: " << claim_hold->delay_blocks
           << ", broadcast_at_height: " << claim_hold->broadcast_at_height << " })";
      } else {
        os << "None";
      }
      os << " }";
      return os.str();
    }
    case Kind::Refunding: return "Refunding(" + debug_quoted(reason) + ")";
    case Kind::Aborted: return "Aborted(" + debug_quoted(reason) + ")";
  }
  // Reached only for a kind value outside the enumerators, since every case returns.
  return "Wait";
}

// Streams debug(), so logs and test output print the same text.
std::ostream& operator<<(std::ostream& os, const AppTick& t) { return os << t.debug(); }

// ---- begin ------------------------------------------------------------------------------------

Result<SwapApp> SwapApp::begin(engine::SwapEngine& engine, engine::SwapContext context,
                               PeerSession peer, uint32_t deadline_height, uint32_t jitter) {
  // Our key must survive a compressed serialize/parse round like any key we hand a peer.
  auto ours = context.our_session_pubkey();
  // A missing session key and one whose compressed bytes do not parse back both fail with the same
  // validation text.
  if (!ours) return fail(Error::validation(std::string(kNotACompressedPoint)));
  auto reparsed = crypto::ValidatedPoint::from_bytes(ours->to_bytes());
  if (!reparsed) return fail(Error::validation(std::string(kNotACompressedPoint)));

  const auto& manifest = engine.manifests().active();
  // The driver is built from the reparsed point, not the original, so it holds exactly what a peer
  // would parse; a failure here or in arming the watchtower returns before any SwapApp exists.
  auto driver = QV_TRY(FundingDriver::begin(manifest, *reparsed, context.their_session_pubkey,
                                            context.our_escrow, context.their_escrow,
                                            deadline_height, jitter));
  auto tower = QV_TRY(WatchtowerDriver::arm(context.pre_armed_refund, context.our_escrow,
                                            context.watchtower_receipt));
  const Params params = engine.params();
  FundingPhase funding{std::make_unique<FundingDriver>(std::move(driver)),
                       std::make_unique<Funding>(std::move(peer), params)};
  // The app starts in the Funding phase with the watchtower already armed on our pre-armed refund.
  return SwapApp(std::move(context), std::move(tower), params, Phase(std::move(funding)));
}

Result<StartupReport> SwapApp::startup(engine::SwapEngine& engine, const chain::ChainView& chain,
                                       bool dry_run) {
  // The unanswered-request count is taken before reconciling: if reconciling fails and the count
  // rose meanwhile, the node stopped answering, so startup reports node_silent and skips adoption,
  // rebuild and re-entry rather than act on a chain view it did not answer.
  const uint64_t unanswered = chain.unanswered_requests();
  StartupReport report{engine.reconcile_with_chain(chain), {}, {}, {}, false};
  if (!report.reconcile && chain.unanswered_requests() != unanswered) {
    report.node_silent = true;
    return report;
  }
  // Adoption of unrecorded swaps, then rebuild from possession records, then recovery re-entry
  // over the store; the first error stops the rest.
  report.unrecorded = QV_TRY(sidecar_adoption::adopt_unrecorded(engine, chain, dry_run));
  report.possessions = QV_TRY(possession_rebuild::rebuild_from_possessions(engine, chain, dry_run));
  report.recovery = QV_TRY(recovery_driver::RecoveryDriver::reenter_all(engine.store(), chain));
  return report;
}

// ---- phase accessors ----------------------------------------------------------------------------

AppPhaseKind SwapApp::phase() const {
  // Relies on the variant listing Funding, Settling and Finished first; any other index,
  // ErroredPhase included, reports Errored.
  switch (phase_.index()) {
    case 0: return AppPhaseKind::Funding;
    case 1: return AppPhaseKind::Settling;
    case 2: return AppPhaseKind::Finished;
    default: return AppPhaseKind::Errored;
  }
}

// Null outside Funding; the pointer borrows from phase_ and dangles after the next phase change.
const funding_driver::FundingDriver* SwapApp::funding_driver() const {
  const auto* f = std::get_if<FundingPhase>(&phase_);
  return f ? f->driver.get() : nullptr;
}

const AppTick* SwapApp::finished_tick() const {
  const auto* f = std::get_if<FinishedPhase>(&phase_);
  return f ? &f->tick : nullptr;
}

AppTick SwapApp::finish(AppTick tick) {
  phase_ = FinishedPhase{tick};
  return tick;
}

// ---- poll -------------------------------------------------------------------------------------

Result<AppTick> SwapApp::poll(engine::SwapEngine& engine, const chain::ChainView& chain) {
  // Finished is sticky: every later poll returns the same tick. Errored keeps returning the abort
  // error.
  if (const auto* f = std::get_if<FinishedPhase>(&phase_)) return f->tick;
  if (std::holds_alternative<ErroredPhase>(phase_))
    return fail(Error::abort(std::string(kErroredCrossing)));
  if (std::holds_alternative<SettlingPhase>(phase_)) return step_settling(engine, chain);

  auto& funding = std::get<FundingPhase>(phase_);
  // The refund's maturity is passed in so the driver can end a wait that reached it.
  const FundingTick t =
      QV_TRY(funding.driver->tick(chain, context_.pre_armed_refund.maturity()));
  switch (t.kind) {
    case FundingTick::Kind::Wait: return AppTick::of(AppTick::Kind::Wait);
    case FundingTick::Kind::BroadcastSetup: return AppTick::of(AppTick::Kind::BroadcastSetup);
    case FundingTick::Kind::AwaitingVerification:
      // The driver already ended a wait that reached the refund's maturity.
      return AppTick::of(AppTick::Kind::AwaitingVerification);
    // The driver's own text becomes the reason of the ending tick.
    case FundingTick::Kind::Terminate: return terminate_abort(engine.store(), chain, t.text);
    case FundingTick::Kind::Handoff: return cross_into_settlement(engine, chain);
  }
  // Reached only for a kind value outside the enumerators.
  return AppTick::of(AppTick::Kind::Wait);
}

Result<AppTick> SwapApp::cross_into_settlement(engine::SwapEngine& engine,
                                               const chain::ChainView& chain) {
  // Errored while the funding state is out of the phase: a failure below leaves it there.
  FundingPhase funding = std::move(std::get<FundingPhase>(phase_));
  // Set before any call that can fail, so an early return from handoff or enter_settlement leaves
  // the app Errored and every later poll fails with the abort text.
  phase_ = ErroredPhase{};

  auto handed = funding.driver->handoff(*funding.funding, chain);
  if (!handed) {
    HandoffError& e = handed.error();
    // A fatal refusal keeps the Errored phase: the funding state moved out above is dropped with
    // this return.
    if (e.kind == HandoffError::Kind::Fatal) return fail(std::move(e.error));
    // Refused: nothing was consumed; the driver (with any new latch) and the link go back.
    phase_ = std::move(funding);
    // An Abort-kind refusal ends the swap through terminate_abort, which replaces the restored
    // Funding phase with Finished; any other refusal waits for the next tick.
    if (e.error.kind() == ErrorKind::Abort)
      return terminate_abort(engine.store(), chain, e.error.message());
    return AppTick::of(AppTick::Kind::Wait);
  }
  // The link now lives in the Funded state; the driver is done.
  funding = FundingPhase{};

  auto funded = std::move(*handed);
  const auto role = funded.role();
  // The role passed on is the one the funded state reports, not the placeholder an early record
  // carries.
  auto entry = QV_TRY(engine.enter_settlement(std::move(funded), role, context_, chain));
  // The engine may route straight to refund at entry; the swap then finishes as Refunding with the
  // engine's text.
  if (auto* routed = std::get_if<engine::SettlementEntry::RoutedToRefund>(&entry.value))
    return finish(AppTick::refunding(routed->text));
  auto& entered = std::get<engine::SettlementEntry::Entered>(entry.value);
  phase_ = SettlingPhase{std::move(entered.state)};
  // Settlement is stepped in the same poll that crossed, so the first settling decision is not a
  // tick late.
  return step_settling(engine, chain);
}

// ---- settling ---------------------------------------------------------------------------------

Result<AppTick> SwapApp::step_settling(engine::SwapEngine& engine, const chain::ChainView& chain) {
  auto* settling = std::get_if<SettlingPhase>(&phase_);
  // Called outside Settling, it falls back to poll, which dispatches on the actual phase.
  if (!settling) return poll(engine, chain);
  const auto step = QV_TRY(engine.step_settlement(*settling->state, context_, chain));
  if (const auto* c = std::get_if<engine::SettlementStep::Completed>(&step.value))
    return finish(AppTick::completed(c->our_final_sig, c->claim_hold));
  if (const auto* r = std::get_if<engine::SettlementStep::RoutedToRefund>(&step.value))
    return finish(AppTick::refunding(r->text));

  // Pending. Our escrow confirmed-spent by our own pre-armed refund ends the swap here: nobody
  // else will ever move the record forward while this process lives.
  if (chain.spend_status(context_.our_escrow).tag == SpendStatus::Tag::Confirmed) {
    // Both the watchtower's refund txid and the chain's spender must be known and equal; a
    // confirmed spend by any other transaction leaves the swap AwaitingReveal.
    const auto& ours = watchtower_.refund_txid();
    const auto spender = chain.spend_txid(context_.our_escrow);
    if (ours && spender && *ours == *spender) {
      engine.abort(context_);
      QV_CHECK(engine.record_refunded(context_));
      return finish(AppTick::refunding(kRefundConfirmedReason));
    }
  }
  return AppTick::of(AppTick::Kind::AwaitingReveal);
}

// ---- ending and records -------------------------------------------------------------------------

AppTick SwapApp::terminate_abort(store::SwapStore& store, const chain::ChainView& chain,
                                 std::string_view reason) {
  // read_ok is true only when the context yields an id and the store read succeeds, so an
  // unreadable store never takes the clean Aborted path nor writes an early record.
  bool read_ok = false;
  std::optional<store::SwapRecord> record;
  std::optional<store::SwapId> id;
  if (auto sid = context_.swap_session_id()) {
    id = *sid;
    if (auto got = store.get(*sid)) {
      read_ok = true;
      record = std::move(*got);
    }
  }
  // Locked once our escrow has a funding height or the leased coin shows any spend status other
  // than Unspent, mempool included.
  const bool locked =
      chain.funding_height(context_.our_escrow).has_value() ||
      chain.spend_status(context_.leased_coin).tag != SpendStatus::Tag::Unspent;

  // A clean Aborted needs all four: the store read worked, it holds no record, no Setup went out
  // from this process, and nothing is on the chain; every other path finishes as Refunding.
  if (read_ok && !record && !setup_sent_ && !locked) return finish(AppTick::aborted(reason));

  // A Setup sent but nothing on the chain yet, with no record, writes nothing here and still ends
  // as Refunding.
  if (read_ok && !record && locked) {
    // Something is on the chain with no record of it: write one, so that recovery knows the swap.
    auto early = early_record(*id);
    // A refused put leaves record empty, so the Funding-to-AbortRefund step below is skipped.
    if (store.put(early)) record = std::move(early);
  }
  // Only a Funding record is moved to AbortRefund; a record already further along is left in its
  // phase.
  if (record && record->phase == SwapPhase::Funding) {
    record->phase = SwapPhase::AbortRefund;
    // Safe to ignore: a record left in Funding re-enters recovery with the same refund decision.
    (void)store.put(*record);
  }
  return finish(AppTick::refunding(reason));
}

Status SwapApp::setup_broadcast(store::SwapStore& store, std::span<const uint8_t> setup_tx) {
  auto* funding = std::get_if<FundingPhase>(&phase_);
  // No-op once the app has left Funding.
  if (!funding) return {};
  // The flag, the bytes and the driver's lock are set before the store calls, so a failing id or
  // store read still leaves terminate_abort seeing the Setup as sent.
  setup_sent_ = true;
  setup_tx_ = std::vector<uint8_t>(setup_tx.begin(), setup_tx.end());
  funding->driver->set_locked();
  const auto id = QV_TRY(context_.swap_session_id());
  const auto existing = QV_TRY(store.get(id));
  // An existing record is never overwritten by an early one; its phase and fields stay as stored.
  if (existing) return {};
  return store.put(early_record(id));
}

// Zero heights mean not set, and no settled exit, completion or counterparty Setup is filled, so
// the record passes check() as a Funding record.
store::SwapRecord SwapApp::early_record(const store::SwapId& id) const {
  store::SwapRecord r;
  r.swap_session_id = id;
  r.role = store::Role::SH;  // placeholder: record_funding writes the role the chain derives
  r.phase = SwapPhase::Funding;
  r.params = params_;
  r.s_height = 0;
  r.sweep_escrow_height = 0;
  r.our_escrow = context_.our_escrow;
  r.their_escrow = context_.their_escrow;
  r.refund = context_.pre_armed_refund;
  r.setup_tx = setup_tx_;
  return r;
}

// ---- backstop ---------------------------------------------------------------------------------

Result<BumpParent> SwapApp::refund_parent() const {
  const auto& bytes = context_.pre_armed_refund.signed_tx();
  // Fee and vsize are derived from the signed refund against the escrow's value.
  const auto [fee, vsize] =
      QV_TRY(watchtower_driver::refund_parent_meta(bytes, context_.escrow_value));
  return BumpParent{bytes, fee, vsize};
}

Result<BackstopTick> SwapApp::backstop_tick(const store::SwapStore& store,
                                            const chain::ChainView& chain, bool fee_pressure,
                                            bool reserve_available) const {
  const auto id = QV_TRY(context_.swap_session_id());
  // A readable record lets the backstop driver decide; a read error and a missing record both fall
  // to the watchtower alone.
  if (auto got = store.get(id); got && *got)
    return BackstopDriver::tick(watchtower_, **got, chain, fee_pressure, reserve_available);
  // No record (or none readable): only the watchtower can speak, once our escrow exists.
  if (!chain.funding_height(context_.our_escrow)) return BackstopTick::of(Kind::Idle);
  const WatchtowerTick w = QV_TRY(watchtower_.tick(chain, fee_pressure));
  switch (w) {
    case WatchtowerTick::RefundFired: return BackstopTick::of(Kind::FiredRefund);
    case WatchtowerTick::RefundPending:
      // A pending refund is bumped only when reserve coins are available; otherwise the tick keeps
      // waiting.
      return reserve_available ? BackstopTick::bump(BumpTarget::Refund)
                               : BackstopTick::of(Kind::KeepWaiting);
    case WatchtowerTick::Waiting:
    case WatchtowerTick::EscrowResolved: break;
  }
  return BackstopTick::of(Kind::Idle);
}

bool SwapApp::backstop_pressure(const chain::ChainView& chain, bool assume_congested) const {
  if (assume_congested) return true;
  // Without an explicit congestion flag, pressure needs a fee estimate; no estimate means no
  // pressure.
  const auto estimate = chain.estimated_feerate_sat_vb();
  return estimate &&
         watchtower_driver::refund_congestion_auto(
             chain, *estimate, context_.pre_armed_refund.signed_tx(), context_.escrow_value);
}

Result<BackstopTick> SwapApp::backstop_decide(const store::SwapStore& store,
                                              const chain::ChainView& chain,
                                              bool assume_congested) const {
  // Decides without reserve coins, so a pending refund shows as KeepWaiting rather than Bump: it
  // reports what would happen, never pushes.
  return backstop_tick(store, chain, backstop_pressure(chain, assume_congested), false);
}

Result<BackstopRun> SwapApp::backstop_execute(engine::SwapEngine& engine,
                                              const chain::ChainView& chain, uint64_t feerate,
                                              bool assume_congested,
                                              const std::optional<BumpParent>& caller_parent,
                                              bool consent,
                                              const std::function<void(std::string)>& sink) {
  // A caller-supplied parent always counts as fee pressure.
  const bool pressure = caller_parent.has_value() || backstop_pressure(chain, assume_congested);
  const BackstopTick first = QV_TRY(backstop_tick(engine.store(), chain, pressure, false));
  switch (first.kind) {
    case Kind::KeepWaiting:
      break;
    case Kind::FallbackToRefund:
    case Kind::KeepFighting:
    case Kind::AbortBeforeLock:
      // These kinds go on to a push only when the caller supplied a parent; KeepWaiting goes on in
      // any case, and everything else stops as Decided.
      if (!caller_parent) return decided(first);
      break;
    default: return decided(first);
  }

  // A push pays from reserve coins first, then from the wallet's other free coins.
  QV_CHECK(engine.ledger().heal_pending_reserve_changes(chain));
  const bool coins = !engine.ledger().bump_candidates(true).empty();
  // The second tick repeats the decision with coin availability known, and its kind and target
  // choose the parent.
  const BackstopTick second = QV_TRY(backstop_tick(engine.store(), chain, pressure, coins));

  BumpParent parent;
  bool completion = false;
  if (second.kind == Kind::Bump && second.target == BumpTarget::Refund) {
    parent = QV_TRY(refund_parent());
  } else if ((second.kind == Kind::Bump || second.kind == Kind::NeedsConsent) &&
             second.target == BumpTarget::Completion) {
    // A completion is the user's own spend: pushing it from our coins links them to it, so only
    // on the user's word and with the user's parent.
    if (!consent || !caller_parent) return decided(second);
    // The caller's parent carries the caller's fee, used below.
    parent = *caller_parent;
    completion = true;
  } else {
    return decided(second);
  }

  auto decoded = tx::Transaction::decode(parent.tx);
  // An undecodable parent fails with a validation error before anything is pushed.
  if (!decoded) return fail(Error::validation(std::string(kParentUndecodable)));
  // A parent already in a block needs no child.
  if (!decoded->inputs.empty()) {
    const tx::OutPoint& in0 = decoded->inputs[0].prevout;
    if (chain.spend_status(in0).tag == SpendStatus::Tag::Confirmed &&
        chain.spend_txid(in0) == decoded->txid())
      return BackstopRun{BackstopRun::Kind::Bumped, second, BumpOutcome::no_bump()};
  }
  refund_bump::StalledRefund pushed;
  pushed.swap_session_id = QV_TRY(context_.swap_session_id());
  pushed.refund_bytes = parent.tx;
  pushed.refund_txid = decoded->txid();
  // What the parent spends: our escrow for the refund; for the caller's completion, what it pays
  // out and the fee the caller says it pays.
  uint64_t paid_out = 0;
  for (const auto& o : decoded->outputs) paid_out = sat_add(paid_out, o.value);
  // For a completion, the value is what it pays out plus the caller's fee: outputs of 90,000 and
  // 1,000 sats with a 500-sat fee give 91,500. A refund uses the context's escrow value as is.
  pushed.escrow_value = completion ? sat_add(paid_out, parent.fee) : context_.escrow_value;
  pushed.anchor_value = params_.anchor_sats;
  // The completion flag tells push whether the parent is the caller's completion or our refund.
  auto outcome = QV_TRY(refund_bump::push(pushed, completion, engine, chain, feerate, true, sink));
  return BackstopRun{BackstopRun::Kind::Bumped, second, std::move(outcome)};
}

}  // namespace quorvane::wallet::app
