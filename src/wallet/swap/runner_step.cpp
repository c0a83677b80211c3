// The live swap step and its backstop pass.
#include "wallet/swap/runner_step.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "tx/escrow.h"
#include "tx/transaction.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/claim_scheduler.h"
#include "wallet/swap/fee_refusal.h"

namespace quorvane::wallet::runner {

namespace {

using app::AppTick;
using backstop_driver::BackstopTick;
using claim_scheduler::ClaimDecision;
using claim_scheduler::ClaimScheduler;

constexpr int kEarlyRecordTries = 3;
constexpr std::string_view kRefundPushed =
    "the backstop pushes it with a CPFP child paid from the reserve (then other free coins), its "
    "rate rising each block until it is mined";
std::string num(uint64_t v) { return std::to_string(v); }
constexpr auto kEarlyRecordPause = std::chrono::milliseconds(100);

StepOutcome tick_outcome(AppTick::Kind k) {
  StepOutcome o;
  o.kind = StepOutcome::Kind::Tick;
  o.tick = k;
  return o;
}

StepOutcome reason_outcome(StepOutcome::Kind k, std::string reason) {
  StepOutcome o;
  o.kind = k;
  o.reason = std::move(reason);
  return o;
}

// Our Setup went out: the early Funding record must follow. Three tries 100 ms apart, then the
// step after this one retries every time until the store takes it.
void persist_early_record(const StepContext& ctx, app::SwapApp& app, const SwapArtifacts& artifacts,
                          StepFlags& flags) {
  for (int i = 0; i < kEarlyRecordTries; ++i) {
    if (app.setup_broadcast(ctx.engine.store(), artifacts.setup_tx)) return;
    platform::sleep_for(kEarlyRecordPause);
  }
  flags.early_record_pending = true;
  ctx.sink(
      "ALARM: our Setup is on the wire but the early Funding record could not be persisted; "
      "retrying every step — do NOT kill this process until it heals (the refund guard is "
      "otherwise in-memory only; the signed refund also sits in the .artifacts sidecar)");
}

// The node accepted our completion (or may have): the record says so before anything else, since
// the secret may be out from now on and our escrow owed.
void note_accepted(const StepContext& ctx, const SessionId& id) {
  if (auto noted = store::note_completion_accepted(ctx.engine.store(), id); !noted)
    ctx.sink("ALARM: the node accepted our completion but the record could not say so (" +
             noted.error().display() + "); the completion babysit writes it again");
}

Result<StepOutcome> carry_out_completion(const StepContext& ctx, const AppTick& tick,
                                         const SwapArtifacts& artifacts, StepFlags& flags) {
  const auto record = QV_TRY(ctx.engine.store().get(artifacts.session_id));
  if (!record) return fail(Error::ordering("completed swap has no persisted record"));
  tx::SpendTx ours =
      record->role == store::Role::SL ? artifacts.sl_completion : artifacts.sh_completion;
  if (ours.tx.inputs.empty())
    return fail(Error::validation("completion template has no input to sweep"));
  const tx::OutPoint swept = ours.tx.inputs[0].prevout;

  if (const auto& hold = tick.claim_hold) {
    if (ctx.options.dry_run) {
      ctx.sink("dry-run: would hold the claim until height " + num(hold->broadcast_at_height));
    } else {
      // The witness does not enter the txid: the template names our completion already.
      const tx::Txid our_txid = ours.tx.txid();
      switch (ClaimScheduler::next_broadcast(ctx.chain, swept, *hold, our_txid)) {
        case ClaimDecision::Hold: {
          if (!flags.hold_announced) {
            flags.hold_announced = true;
            ctx.sink("claim-delay posture hold: reveal at height " + num(hold->reveal_height) +
                     ", sampled delay " + num(hold->delay_blocks) +
                     " blocks, broadcasting at height " + num(hold->broadcast_at_height) +
                     " (the runtime ceiling clamp already bounded this delay)");
          }
          StepOutcome o;
          o.kind = StepOutcome::Kind::Holding;
          o.broadcast_at_height = hold->broadcast_at_height;
          return o;
        }
        case ClaimDecision::Broadcast:
          if (ctx.chain.tip_height() < hold->broadcast_at_height) {
            ctx.sink(
                "a foreign spend is racing the swept escrow before the posture hold's target "
                "height " +
                num(hold->broadcast_at_height) + "; abandoning the hold to fight by fee");
          }
          break;
        case ClaimDecision::OursConfirmed: break;
        case ClaimDecision::RaceLost:
          ctx.sink(
              "ALARM: a foreign spend CONFIRMED the escrow we sweep while holding the SL claim — "
              "the claim race is LOST (never a success)");
          return fail(Error::abort("claim race lost: a foreign spend confirmed the escrow we sweep"));
      }
    }
  }

  const auto bytes = QV_TRY(tx::finalize_key_spend(std::move(ours.tx), tick.our_final_sig));
  const tx::Txid txid = QV_TRY(txid_of(bytes));
  StepOutcome o;
  o.kind = StepOutcome::Kind::CompletionBroadcast;
  o.txid = txid;
  const uint64_t unanswered = ctx.chain.unanswered_requests();
  if (ctx.options.dry_run) {
    ctx.sink("dry-run: would broadcast our completion " + tx::txid_hex(txid));
  } else if (auto sent = ctx.chain.broadcast(bytes); sent) {
    ctx.sink("completion broadcast: " + tx::txid_hex(txid));
    note_accepted(ctx, artifacts.session_id);
  } else {
    o.refused = !chain::broadcast_outcome_unknown(ctx.chain, unanswered);
    // A send the node may have taken without answering may have revealed the secret.
    if (!o.refused) note_accepted(ctx, artifacts.session_id);
    // Once the counterparty's completion took our escrow in a block (the learner's case), no
    // refund of ours can come back: the babysit that follows pushes ours through the reserve.
    // A learner's claim was made from the holder's completion: the secret is out and our escrow
    // owed, so the babysit pushes it too.
    const bool taken = backstop_driver::our_escrow_taken(*record, ctx.chain);
    const bool owed = !taken && backstop_driver::our_escrow_owed(*record, ctx.chain);
    if (!fee_refusal::report(ctx, artifacts.session_id, "completion", bytes, sent.error(),
                             taken  ? fee_refusal::kCompletionIsOurOnlyWayBack
                             : owed ? fee_refusal::kCompletionOwed
                                    : fee_refusal::kCompletionNeverBumped))
      ctx.sink("ALARM: completion broadcast failed (" + sent.error().display() +
               "); the completion babysit will re-drive it — do not stop before it confirms");
  }
  return o;
}

}  // namespace

Result<StepOutcome> swap_step(const StepContext& ctx, app::SwapApp& app,
                              const SwapArtifacts& artifacts, StepFlags& flags) {
  if (flags.early_record_pending) {
    auto st = app.setup_broadcast(ctx.engine.store(), artifacts.setup_tx);
    if (st) {
      // Past Funding the hand-off writes nothing: say healed only when a record is really there.
      auto stored = ctx.engine.store().get(artifacts.session_id);
      if (!stored) {
        st = fail(std::move(stored).error());
      } else if (!*stored) {
        st = fail(Error::abort("no swap record in the store"));
      }
    }
    if (!st) {
      ctx.sink("ALARM: early Funding record STILL not persisted (" + st.error().display() +
               "); the funded escrow is guarded only by this live process until the store heals");
    } else {
      flags.early_record_pending = false;
      ctx.sink("early Funding record persisted (store healed)");
    }
  }

  const AppTick tick = QV_TRY(app.poll(ctx.engine, ctx.chain));
  switch (tick.kind) {
    case AppTick::Kind::Wait:
    case AppTick::Kind::AwaitingVerification:
    case AppTick::Kind::AwaitingReveal: return tick_outcome(tick.kind);
    case AppTick::Kind::BroadcastSetup: {
      if (ctx.options.dry_run) {
        ctx.sink("dry-run: would broadcast our Setup");
        return tick_outcome(tick.kind);
      }
      const uint64_t unanswered = ctx.chain.unanswered_requests();
      auto sent = ctx.chain.broadcast(artifacts.setup_tx);
      if (!sent) {
        // A refusal the node gave leaves nothing on the wire: nothing is locked, so the unit
        // leased to this swap is free again (no record was written; the sidecar alone does not
        // make the swap one that may be on the wire). A request that got no answer may well have
        // reached the node: the escrow is then treated as funded, its record written as after a
        // broadcast, and the error hands the run to the escrow guard.
        if (!chain::broadcast_outcome_unknown(ctx.chain, unanswered)) {
          fee_refusal::report(ctx, artifacts.session_id, "Setup", artifacts.setup_tx, sent.error(),
                              "nothing was locked: the swap ends here and its unit is free again");
          if (auto released = ctx.engine.ledger().release_lease(app.context().leased_coin);
              !released) {
            ctx.sink(
                "ALARM: the node refused our Setup, but its unit's lease could not be "
                "released (" +
                released.error().display() + "); the next chain reconcile frees it");
          }
          return fail(sent.error());
        }
        flags.setup_on_wire = true;
        ctx.sink("ALARM: no answer from the node to our Setup broadcast (" +
                 sent.error().display() +
                 "); it may be on the wire — recording the swap and guarding its escrow");
        persist_early_record(ctx, app, artifacts, flags);
        return fail(std::move(sent).error());
      }
      flags.setup_on_wire = true;
      ctx.sink("setup broadcast: " + tx::txid_hex(*sent));
      persist_early_record(ctx, app, artifacts, flags);
      return tick_outcome(tick.kind);
    }
    case AppTick::Kind::Refunding:
      return reason_outcome(StepOutcome::Kind::Refunding, tick.reason);
    case AppTick::Kind::Aborted: return reason_outcome(StepOutcome::Kind::Aborted, tick.reason);
    case AppTick::Kind::Completed:
      return carry_out_completion(ctx, tick, artifacts, flags);
  }
  return tick_outcome(AppTick::Kind::Wait);
}

Status backstop_step(const StepContext& ctx, app::SwapApp& app) {
  if (ctx.options.dry_run) {
    ctx.sink("dry-run: backstop pass skipped (a tick can fire the dead-device refund)");
    return {};
  }
  // An escrow we owe is never refunded: the backstop neither fires nor pushes our refund while our
  // completion (or claim) can still take theirs. Said once per swap.
  if (const auto id = app.context().swap_session_id()) {
    const auto record = QV_TRY(ctx.engine.store().get(*id));
    if (record && record->our_escrow &&
        ctx.chain.spend_status(*record->our_escrow).tag != chain::SpendStatus::Tag::Confirmed &&
        backstop_driver::our_escrow_owed(*record, ctx.chain)) {
      constexpr int kOwedSaid = 6;
      if (ctx.engine.first_stall_alarm(*id, {}, kOwedSaid))
        ctx.sink("backstop: " + std::string(backstop_driver::owed_text(*record)));
      return {};
    }
  }
  const auto [rate, label] = chosen_feerate(ctx.chain, ctx.options.feerate_override);
  BackstopTick tick =
      QV_TRY(app.backstop_decide(ctx.engine.store(), ctx.chain, ctx.options.assume_congested));
  // Our refund, refused by the node (or pending under fee pressure), or staying out of blocks
  // (refund_bump::stays_out: whoever's child holds its anchor): one push at this block's rate, as
  // every loop makes it, from as many reserve coins as it needs, then other free confirmed coins,
  // replacing our child once the rate passes its own and another's once it reaches its cost.
  if (const auto id = app.context().swap_session_id()) {
    refund_bump::StalledRefund stalled;
    stalled.swap_session_id = *id;
    stalled.refund_bytes = app.context().pre_armed_refund.signed_tx();
    if (const auto refund = tx::Transaction::decode(stalled.refund_bytes))
      stalled.refund_txid = refund->txid();
    stalled.escrow_value = app.context().escrow_value;
    stalled.anchor_value = app.params().anchor_sats;
    if (const auto& refusal = app.watchtower().last_refusal())
      fee_refusal::report(ctx, *id, "pre-armed refund", stalled.refund_bytes, *refusal,
                          kRefundPushed);
    if (tick.kind == BackstopTick::Kind::KeepWaiting ||
        refund_bump::stays_out(stalled, ctx.chain)) {
      QV_TRY(refund_bump::bump_stalled_refund(stalled, ctx.engine, ctx.chain,
                                              ctx.options.feerate_override, true, ctx.sink));
      tick = BackstopTick::bump(backstop_driver::BumpTarget::Refund);
    }
  }
  ctx.sink("backstop: " + tick.debug() + " [feerate " + num(rate) + " sat/vB, " +
           std::string(label) + "]");
  return {};
}

}  // namespace quorvane::wallet::runner
