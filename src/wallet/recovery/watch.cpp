#include "wallet/recovery/watch.h"

#include <algorithm>

#include "saturating.h"

#include "wallet/recovery/recovery_apply.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/recovery/refund_bump.h"
#include "wallet/swap/fee_refusal.h"
#include "wallet/swap/backstop_driver.h"
#include "wallet/swap/reorg.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::watch {

namespace {

using store::SwapPhase;
using watchtower_driver::WatchtowerTick;

// Why a guard's swap is at its end, as each step says it.
constexpr const char* kLostEnd = "SWAP LOST — nothing of it can come back";
constexpr const char* kUnwoundEnd = "unwound: our unit never reached our escrow";
constexpr const char* kRefundedEnd = "own pre-armed refund confirmed";
constexpr const char* kBlockedEnd =
    "BLOCKED — the counterparty's completion took our escrow and their Setup cannot come back "
    "now; the record is kept open (a reorganisation may still bring it back)";

// One guard's step: the reason it is resolved, or nothing when it stays.
Result<std::optional<std::string>> guard_step(
    const WatchGuard& g, engine::SwapEngine& engine, const chain::ChainView& chain,
    const std::filesystem::path& data_dir, const WatchOptions& options,
    const runner::ProgressSink& sink, const std::string& sid, std::vector<store::SwapId>* lost,
    std::vector<store::SwapId>* blocked) {
  const std::optional<std::string> stays;
  const runner::StepContext ctx{
      engine, chain, sink, data_dir, {options.feerate_override, false, options.assume_congested}};
  // A swap of which nothing can come back: its ALARM said, the record ended, its id listed.
  const auto end_lost = [&](const recovery_driver::RecoveryTick& tick) -> Status {
    QV_CHECK(runner::apply_recovery_tick(ctx, g.swap_session_id, tick));
    if (lost) lost->push_back(g.swap_session_id);
    return {};
  };
  // Our completion cannot go out while the counterparty's took our escrow: said, listed, and
  // guarded (a reorganisation may bring their Setup's input back) until the spend of our escrow
  // is settled deep, as a loss would be.
  const auto blocked_step =
      [&](const recovery_driver::RecoveryTick& tick) -> Result<std::optional<std::string>> {
    QV_CHECK(runner::apply_recovery_tick(ctx, g.swap_session_id, tick));
    if (blocked) blocked->push_back(g.swap_session_id);
    const auto spent = chain.spend_status(g.escrow);
    const uint32_t tip = chain.tip_height();
    if (spent.tag == chain::SpendStatus::Tag::Confirmed && spent.height <= tip &&
        tip - spent.height + 1 >= recovery_driver::kSettledExitDepth)
      return std::optional<std::string>(kBlockedEnd);
    return stays;
  };
  const auto record = QV_TRY(engine.store().get(g.swap_session_id));
  // A swap at its end (refunded, unwound or lost) is guarded only until that end is settled deep.
  if (record && record->phase == SwapPhase::Refunded && record->settled_exit) {
    if (store::ended_lost(*record))
      return std::optional<std::string>(kLostEnd);
    if (store::ended_unwound(*record))
      return std::optional<std::string>(kUnwoundEnd);
    return std::optional<std::string>(kRefundedEnd);
  }
  // A reorganisation that took our escrow out: the Setups go back in order, or our unit comes
  // home, by the rule recovery follows; the refund waits for the escrow.
  if (const auto& rec = record; rec && !rec->settled_exit) {
    if (const auto first = QV_TRY(recovery_driver::RecoveryDriver::setups_first(
            engine.store(), *rec, chain))) {
      QV_CHECK(runner::apply_recovery_tick(ctx, g.swap_session_id, *first));
      // Our unit went to another transaction (our spend-back) in a block: there is no escrow of
      // ours left to guard.
      if (const auto end = runner::unwound_end(ctx, g.swap_session_id)) {
        sink(sid + ": " + *end);
        return std::optional<std::string>(kUnwoundEnd);
      }
      return stays;
    }
  }
  // Our completion (or claim) that the best chain does not hold goes out again, whatever state
  // the swap was left in (a reorganisation may have taken both completions out): the recovery
  // decision says what to send. Once a block holds a spend of our escrow the watchtower's
  // resolution below takes over.
  if (record && record->completion && !record->settled_exit &&
      chain.spend_status(g.escrow).tag != chain::SpendStatus::Tag::Confirmed) {
    const auto tick =
        QV_TRY(recovery_driver::RecoveryDriver::reenter_one(engine.store(), *record, chain));
    if (tick.is<recovery_driver::RecoveryTick::Lost>()) {
      QV_CHECK(end_lost(tick));
      return std::optional<std::string>(kLostEnd);
    }
    if (tick.is<recovery_driver::RecoveryTick::CompletionBlocked>()) return blocked_step(tick);
    // The refund is the watchtower's below; nothing else is left undone.
    if (!tick.is<recovery_driver::RecoveryTick::Settled>() &&
        !tick.is<recovery_driver::RecoveryTick::Abort>())
      QV_CHECK(runner::apply_recovery_tick(ctx, g.swap_session_id, tick));
  }
  // An escrow we owe is never refunded: the watchtower neither fires nor pushes our refund while
  // our completion (or claim) can still take theirs.
  if (const auto now = QV_TRY(engine.store().get(g.swap_session_id));
      now && chain.spend_status(g.escrow).tag != chain::SpendStatus::Tag::Confirmed &&
      backstop_driver::our_escrow_owed(*now, chain)) {
    constexpr int kOwedSaid = 6;
    if (engine.first_stall_alarm(g.swap_session_id, {}, kOwedSaid))
      sink(sid + ": " + std::string(backstop_driver::owed_text(*now)) + " — guarding it");
    return stays;
  }
  bool congested = options.assume_congested;
  if (!congested) {
    if (auto estimate = chain.estimated_feerate_sat_vb()) {
      congested = watchtower_driver::refund_congestion_auto(chain, *estimate, g.refund_bytes,
                                                            g.escrow_value);
    }
  }
  refund_bump::StalledRefund stalled;
  stalled.swap_session_id = g.swap_session_id;
  stalled.refund_bytes = g.refund_bytes;
  stalled.refund_txid = g.refund_txid;
  stalled.escrow_value = g.escrow_value;
  stalled.anchor_value = g.anchor_value;
  const auto push = [&] {
    return refund_bump::bump_stalled_refund(stalled, engine, chain, options.feerate_override,
                                            options.reserve_bumps_allowed, sink);
  };
  switch (QV_TRY(g.watchtower.tick(chain, congested))) {
    case WatchtowerTick::Waiting:
      // Our refund out of blocks (whoever's child holds its anchor): put to this block's rate
      // until mined.
      if (refund_bump::stays_out(stalled, chain)) QV_CHECK(push());
      return stays;
    case WatchtowerTick::RefundFired:
      sink(sid + ": dead-device refund FIRED — the pre-armed refund is on the wire");
      return stays;
    case WatchtowerTick::RefundPending: {
      const runner::StepContext ctx{engine, chain, sink, data_dir, {}};
      if (const auto& refusal = g.watchtower.last_refusal())
        fee_refusal::report(ctx, g.swap_session_id, "pre-armed refund", g.refund_bytes, *refusal,
                            "the watchtower pushes it with a CPFP child paid from a reserve coin "
                            "when one covers the child");
      QV_CHECK(push());
      return stays;
    }
    case WatchtowerTick::EscrowResolved:
      break;
  }
  const auto spender = chain.spend_txid(g.escrow);
  if (!spender) {
    sink(sid +
         ": the escrow is confirmed-spent by an unattributable tx; run "
         "`recover` on the owning wallet to reconcile");
    return std::optional<std::string>("escrow confirmed-spent (spender unattributable)");
  }
  if (g.refund_txid && *spender == *g.refund_txid) {
    // A Completed record whose completion never took their escrow ends Refunded too (it was
    // written when our completion was signed); one whose completion did keeps Completed.
    const runner::StepContext settled_ctx{engine, chain, sink, data_dir, {}};
    if (QV_TRY(runner::settled_by(settled_ctx, g.swap_session_id)) == runner::SettledBy::OurRefund)
      QV_CHECK(runner::advance_to_refunded(engine.store(), g.swap_session_id));
    else
      QV_CHECK(advance_refund_terminal(engine.store(), g.swap_session_id));
    runner::register_settlement_output({engine, chain, sink, data_dir, {}}, g.swap_session_id,
                                       g.refund_bytes);
    sink(sid + ": pre-armed refund CONFIRMED — escrow reclaimed");
    return std::optional<std::string>(kRefundedEnd);
  }
  // The counterparty's completion took our escrow: theirs is ours to take with our own
  // completion (or claim), which the guard sends again, bumped through the reserve when the node
  // refuses it for its fee, and stays for until the best chain holds it.
  if (const auto rec = QV_TRY(engine.store().get(g.swap_session_id))) {
    const auto tick =
        QV_TRY(recovery_driver::RecoveryDriver::reenter_one(engine.store(), *rec, chain));
    if (tick.is<recovery_driver::RecoveryTick::Lost>()) {
      QV_CHECK(end_lost(tick));
      return std::optional<std::string>(kLostEnd);
    }
    if (tick.is<recovery_driver::RecoveryTick::CompletionBlocked>()) return blocked_step(tick);
    // Without a completion of ours (an SH that never signed one, an SL that cannot claim) there
    // is nothing to send: the guard stands down as before.
    const auto now = QV_TRY(engine.store().get(g.swap_session_id));
    const auto* extracted = tick.get<recovery_driver::RecoveryTick::ExtractedClaim>();
    if ((now && now->completion) || (extracted && extracted->extracted) ||
        tick.is<recovery_driver::RecoveryTick::Completion>()) {
      const auto* completion = tick.get<recovery_driver::RecoveryTick::Completion>();
      const bool sends = (completion && !completion->confirmed) ||
                         (extracted && extracted->extracted) ||
                         tick.is<recovery_driver::RecoveryTick::ResubmitSetup>();
      if (!tick.is<recovery_driver::RecoveryTick::Settled>())
        QV_CHECK(runner::apply_recovery_tick(ctx, g.swap_session_id, tick));
      if (QV_TRY(runner::settled_by(ctx, g.swap_session_id)) ==
          runner::SettledBy::OurCompletion) {
        // A block may have confirmed it since the decision above, or the record was written
        // Completed from the abort path without its exit: the record follows (Completed, its exit
        // kept, the received coin registered) before the guard goes.
        if (const auto last = QV_TRY(engine.store().get(g.swap_session_id));
            last && (last->phase != SwapPhase::Completed || !last->settled_exit)) {
          const auto settle =
              QV_TRY(recovery_driver::RecoveryDriver::reenter_one(engine.store(), *last, chain));
          const auto* c = settle.get<recovery_driver::RecoveryTick::Completion>();
          if ((c && c->confirmed) || settle.is<recovery_driver::RecoveryTick::Settled>())
            QV_CHECK(runner::apply_recovery_tick(ctx, g.swap_session_id, settle));
        }
        sink(sid + ": a completion confirmed against the escrow and ours against theirs");
        return std::optional<std::string>("both completions confirmed");
      }
      // Said as it is: "sending" only when something went out.
      // A kept exit the node could not place (the pass's exit check left it kept): the node
      // says why, behind that block or still syncing.
      std::optional<std::string> awaited;
      if (!sends && now && now->settled_exit && now->settled_exit->block_hash)
        awaited = recovery_driver::settled_block_awaited(
            chain.block_standing(*now->settled_exit->block_hash, now->settled_exit->height),
            now->settled_exit->height);
      if (sends) {
        sink(sid +
             ": the counterparty's completion took our escrow and ours is not in the best chain "
             "— sending it again and guarding until it confirms");
      } else if (awaited) {
        sink(sid + ": our completion is kept as confirmed, but " + *awaited +
             " before anything is sent");
      } else {
        sink(sid +
             ": the counterparty's completion took our escrow and ours is not in the best chain "
             "— not sent this pass (" +
             tick.debug() + "); guarding until it confirms");
      }
      return stays;
    }
  }
  sink(sid +
       ": a completion confirmed against the escrow (completion-supersedes, never fought); run "
       "`recover` on the owning wallet to reconcile");
  return std::optional<std::string>("a completion won — never fought");
}

}  // namespace

Result<ArmedGuards> arm_guards(engine::SwapEngine& engine, std::optional<chain::Height> tip) {
  auto listing = QV_TRY(engine.store().list());
  ArmedGuards out;
  out.unreadable = std::move(listing.unreadable);
  for (const auto& rec : listing.records) {
    // A refunded swap is guarded until its end is settled deep: a reorganisation until then can
    // take it out (an earlier build's record keeps no exit to follow). A Completed one still has
    // our escrow, which its refund guards until the counterparty's claim or our refund takes it.
    if (rec.phase == SwapPhase::Refunded && !(rec.settled_exit && rec.settled_exit->block_hash))
      continue;
    // A swap whose exit is kept and buried deep is over as long as that block stays; the
    // start-up check re-opens it (and a later arming guards it) when a reorganisation takes it.
    if (const auto& exit = rec.settled_exit; exit && exit->block_hash && tip &&
                                             *tip >= exit->height &&
                                             *tip - exit->height + 1 >= recovery_driver::kSettledExitDepth)
      continue;
    if (!rec.our_escrow) {
      out.skipped.emplace_back(rec.swap_session_id, "record has no escrow outpoint to guard");
      continue;
    }
    if (!rec.refund) {
      out.skipped.emplace_back(rec.swap_session_id,
                               "record has a funded escrow but no pre-armed refund");
      continue;
    }
    const settlement::refund::WatchtowerReceipt receipt{rec.refund->fingerprint()};
    auto tower = watchtower_driver::WatchtowerDriver::arm(*rec.refund, *rec.our_escrow, receipt);
    if (!tower) {
      out.skipped.emplace_back(rec.swap_session_id,
                               "watchtower arm failed: " + tower.error().display());
      continue;
    }
    // A record read from the store passed its check, params included: the escrow derives.
    const uint64_t escrow_value = rec.params.escrow_sats().value_or(0);
    out.guards.push_back(WatchGuard{std::move(*tower), rec.refund->signed_tx(), rec.swap_session_id,
                                    *rec.our_escrow, recovery_driver::refund_txid(rec), rec.phase,
                                    escrow_value, rec.params.anchor_sats});
  }
  return out;
}

namespace {

// How deep the swap's exit lies: the record's kept exit while its block is still the best chain's
// at its height; for an end said of the kept exit (lost, unwound), nothing else; for our refund,
// its spend of our escrow; else the spend of the escrow our completion sweeps, when our signature
// took it; else the spend of our escrow, unless that is the counterparty's completion while we
// hold ours (its exit, not ours: ours is our completion, still to be mined); for a swap whose
// completion is blocked (`reason`), the counterparty's spend of our escrow. `depth` is empty while
// none of them is in a block of the best chain; `known` is false when the node left a request
// unanswered (its silence shows nothing gone, and a spend it remembers from before may be one a
// reorganisation took out).
struct ExitDepth {
  bool known = false;
  std::optional<uint32_t> depth;
};

ExitDepth exit_depth(const WatchGuard& g, const std::optional<store::SwapRecord>& rec,
                     const chain::ChainView& chain, std::string_view reason) {
  const uint64_t unanswered = chain.unanswered_requests();
  const uint32_t tip = chain.tip_height();
  const auto depth = [tip](uint32_t height) -> std::optional<uint32_t> {
    if (height == 0 || height > tip) return std::nullopt;
    return tip - height + 1;
  };
  std::optional<uint32_t> found;
  if (reason == kBlockedEnd) {
    // A blocked swap keeps no exit: the counterparty's spend of our escrow stands for one.
    const auto status = chain.spend_status(g.escrow);
    if (status.tag == chain::SpendStatus::Tag::Confirmed) found = depth(status.height);
  } else if (rec && rec->settled_exit && rec->settled_exit->block_hash) {
    const store::SettledExit& exit = *rec->settled_exit;
    if (chain.block_hash_at(exit.height) == exit.block_hash) found = depth(exit.height);
  } else if (reason == kLostEnd || reason == kUnwoundEnd) {
    // Said of the exit the record kept: a record that keeps it no more was opened again (its
    // block left the chain), and that end stands no more, whatever else the chain now holds.
  } else if (reason == kRefundedEnd) {
    // Our own refund's spend of our escrow, and nothing else.
    const auto status = chain.spend_status(g.escrow);
    if (status.tag == chain::SpendStatus::Tag::Confirmed && g.refund_txid &&
        chain.spend_txid(g.escrow) == g.refund_txid)
      found = depth(status.height);
  } else {
    // The height the node confirms a spend at (in a block of the best chain).
    const auto spent_at = [&](const tx::OutPoint& op) -> std::optional<uint32_t> {
      const auto status = chain.spend_status(op);
      if (status.tag != chain::SpendStatus::Tag::Confirmed) return std::nullopt;
      return depth(status.height);
    };
    const bool holds_completion =
        rec && rec->their_escrow && rec->completion && rec->completion->size() == 64;
    const auto sig =
        holds_completion ? chain.spending_witness_sig(*rec->their_escrow) : std::nullopt;
    if (sig && std::ranges::equal(*sig, *rec->completion)) {
      found = spent_at(*rec->their_escrow);
    } else if (!holds_completion ||
               !backstop_driver::our_escrow_taken(*rec, chain, /*mempool_too=*/true)) {
      found = spent_at(g.escrow);
    }
  }
  if (chain.unanswered_requests() != unanswered || !chain.node_online()) return {};
  return {true, found};
}

}  // namespace

size_t watch_pass(std::vector<WatchGuard>& guards, engine::SwapEngine& engine,
                  const chain::ChainView& chain, const std::filesystem::path& data_dir,
                  const WatchOptions& options, const runner::ProgressSink& sink,
                  std::vector<store::SwapId>* lost, std::vector<store::SwapId>* blocked) {
  using recovery_driver::kSettledExitDepth;
  std::vector<WatchGuard> kept;
  kept.reserve(guards.size());
  const auto record_of = [&](const WatchGuard& g) {
    auto rec = engine.store().get(g.swap_session_id);
    return rec ? *rec : std::nullopt;
  };
  for (auto& g : guards) {
    const std::string sid = store::hex32(g.swap_session_id);
    // An end already said: the guard stays until it is settled deep, and guards again should a
    // reorganisation take it out.
    if (g.settled) {
      const auto exit = exit_depth(g, record_of(g), chain, *g.settled);
      if (exit.known && exit.depth && *exit.depth >= kSettledExitDepth) {
        sink(sid + ": guard resolved — " + *g.settled);
        continue;
      }
      // A node that did not answer shows nothing gone.
      if (!exit.known || exit.depth) {
        kept.push_back(std::move(g));
        continue;
      }
      sink(sid + ": its exit is no longer in the best chain (a reorganisation) — guarding it "
                 "again");
      g.settled.reset();
    }
    auto step = guard_step(g, engine, chain, data_dir, options, sink, sid, lost, blocked);
    if (!step) {
      sink(sid + ": watch step failed (retrying next pass): " + step.error().display());
      kept.push_back(std::move(g));
    } else if (*step) {
      // The exit this guard saw settle registers what it paid us, as it does in every loop.
      runner::register_exit_output({engine, chain, sink, data_dir, {}}, g.swap_session_id);
      const auto exit = exit_depth(g, record_of(g), chain, **step);
      if (exit.known && exit.depth && *exit.depth >= kSettledExitDepth) {
        sink(sid + ": guard resolved — " + **step);
      } else {
        sink(sid + ": " + **step + " — guarding until its exit is " +
             std::to_string(kSettledExitDepth) + " blocks deep (now " +
             (!exit.known  ? std::string("unknown: the node did not answer")
              : exit.depth ? std::to_string(*exit.depth)
                           : std::string("not in a block")) +
             ")");
        g.settled = std::move(*step);
        kept.push_back(std::move(g));
      }
    } else {
      kept.push_back(std::move(g));
    }
  }
  guards = std::move(kept);
  // A reserve coin's pending change (a CPFP child of this pass or an earlier one) counts once its
  // child confirms; a node that did not answer changes nothing.
  (void)engine.ledger().heal_pending_reserve_changes(chain);
  return guards.size();
}

Status advance_refund_terminal(store::SwapStore& store, const store::SwapId& id) {
  auto rec = QV_TRY(store.get(id));
  if (!rec) return {};
  switch (rec->phase) {
    case SwapPhase::Completed:
    case SwapPhase::Refunded:
      return {};
    case SwapPhase::AbortRefund:
      break;
    default:
      // The phase table reaches Refunded only through AbortRefund.
      rec->phase = SwapPhase::AbortRefund;
      QV_CHECK(store.put(*rec));
      break;
  }
  rec->phase = SwapPhase::Refunded;
  return store.put(*rec);
}

}  // namespace quorvane::wallet::watch
