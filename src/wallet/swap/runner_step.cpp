// The live swap step and its backstop pass.
#include "wallet/swap/runner_step.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "tx/escrow.h"
#include "wallet/swap/claim_scheduler.h"
#include "wallet/swap/orchestrator.h"

namespace quorvane::wallet::runner {

namespace {

using app::AppTick;
using app::BackstopRun;
using claim_scheduler::ClaimDecision;
using claim_scheduler::ClaimScheduler;

constexpr int kEarlyRecordTries = 3;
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
void persist_early_record(engine::SwapEngine& engine, const ProgressSink& sink,
                          app::SwapApp& app, const SwapArtifacts& artifacts, StepFlags& flags) {
  for (int i = 0; i < kEarlyRecordTries; ++i) {
    if (app.setup_broadcast(engine.store(), artifacts.setup_tx)) return;
    platform::sleep_for(kEarlyRecordPause);
  }
  flags.early_record_pending = true;
  sink(
      "ALARM: our Setup is on the wire but the early Funding record could not be persisted; "
      "retrying every step — do NOT kill this process until it heals (the refund guard is "
      "otherwise in-memory only; the signed refund also sits in the .artifacts sidecar)");
}

Result<StepOutcome> carry_out_completion(engine::SwapEngine& engine,
                                         const chain::ChainView& chain,
                                         const ProgressSink& sink,
                                         const AppTick& tick, const SwapArtifacts& artifacts,
                                         StepFlags& flags, const StepOptions& options) {
  const auto record = QV_TRY(engine.store().get(artifacts.session_id));
  if (!record) return fail(Error::ordering("completed swap has no persisted record"));
  tx::SpendTx ours =
      record->role == store::kRoleSL ? artifacts.sl_completion : artifacts.sh_completion;
  if (ours.tx.inputs.empty())
    return fail(Error::validation("completion template has no input to sweep"));
  const tx::OutPoint swept = ours.tx.inputs[0].prevout;

  if (const auto& hold = tick.claim_hold) {
    if (options.dry_run) {
      sink("dry-run: would hold the claim until height " + num(hold->broadcast_at_height));
    } else {
      // The witness does not enter the txid: the template names our completion already.
      const tx::Txid our_txid = ours.tx.txid();
      switch (ClaimScheduler::next_broadcast(chain, swept, *hold, our_txid)) {
        case ClaimDecision::Hold: {
          if (!flags.hold_announced) {
            flags.hold_announced = true;
            sink("claim-delay posture hold: reveal at height " + num(hold->reveal_height) +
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
          if (chain.tip_height() < hold->broadcast_at_height) {
            sink("a foreign spend is racing the swept escrow before the posture hold's target "
                 "height " +
                 num(hold->broadcast_at_height) + "; abandoning the hold to fight by fee");
          }
          break;
        case ClaimDecision::OursConfirmed: break;
        case ClaimDecision::RaceLost:
          sink(
              "ALARM: a foreign spend CONFIRMED the escrow we sweep while holding the SL claim — "
              "the claim race is LOST (never a success)");
          return fail(Error::abort("claim race lost: a foreign spend confirmed the escrow we sweep"));
      }
    }
  }

  const auto bytes = QV_TRY(tx::finalize_key_spend(std::move(ours.tx), tick.our_final_sig));
  const tx::Txid txid = QV_TRY(txid_of(bytes));
  if (options.dry_run) {
    sink("dry-run: would broadcast our completion " + tx::txid_hex(txid));
  } else if (auto sent = chain.broadcast(bytes); sent) {
    sink("completion broadcast: " + tx::txid_hex(txid));
  } else {
    sink("ALARM: completion broadcast failed (" + sent.error().display() +
         "); the completion babysit will re-drive it — do not stop before it confirms");
  }
  StepOutcome o;
  o.kind = StepOutcome::Kind::CompletionBroadcast;
  o.txid = txid;
  return o;
}

}  // namespace

Result<StepOutcome> swap_step(engine::SwapEngine& engine, const chain::ChainView& chain,
                              const ProgressSink& sink, app::SwapApp& app,
                              const SwapArtifacts& artifacts, StepFlags& flags,
                              const StepOptions& options) {
  if (flags.early_record_pending) {
    auto st = app.setup_broadcast(engine.store(), artifacts.setup_tx);
    if (st) {
      // Past Funding the hand-off writes nothing: say healed only when a record is really there.
      auto stored = engine.store().get(artifacts.session_id);
      if (!stored) {
        st = fail(std::move(stored).error());
      } else if (!*stored) {
        st = fail(Error::abort("no swap record in the store"));
      }
    }
    if (!st) {
      sink("ALARM: early Funding record STILL not persisted (" + st.error().display() +
           "); the funded escrow is guarded only by this live process until the store heals");
    } else {
      flags.early_record_pending = false;
      sink("early Funding record persisted (store healed)");
    }
  }

  const AppTick tick = QV_TRY(app.poll(engine, chain));
  switch (tick.kind) {
    case AppTick::Kind::Wait:
    case AppTick::Kind::AwaitingVerification:
    case AppTick::Kind::AwaitingReveal: return tick_outcome(tick.kind);
    case AppTick::Kind::BroadcastSetup: {
      if (options.dry_run) {
        sink("dry-run: would broadcast our Setup");
        return tick_outcome(tick.kind);
      }
      const tx::Txid txid = QV_TRY(chain.broadcast(artifacts.setup_tx));
      flags.setup_on_wire = true;
      sink("setup broadcast: " + tx::txid_hex(txid));
      persist_early_record(engine, sink, app, artifacts, flags);
      return tick_outcome(tick.kind);
    }
    case AppTick::Kind::Refunding:
      return reason_outcome(StepOutcome::Kind::Refunding, tick.reason);
    case AppTick::Kind::Aborted: return reason_outcome(StepOutcome::Kind::Aborted, tick.reason);
    case AppTick::Kind::Completed:
      return carry_out_completion(engine, chain, sink, tick, artifacts, flags, options);
  }
  return tick_outcome(AppTick::Kind::Wait);
}

Status backstop_step(engine::SwapEngine& engine, const chain::ChainView& chain,
                     const ProgressSink& sink, app::SwapApp& app,
                     const StepOptions& options) {
  if (options.dry_run) {
    sink("dry-run: backstop pass skipped (a tick can fire the dead-device refund)");
    return {};
  }
  const auto [rate, label] = chosen_feerate(chain, options.feerate_override);
  const BackstopRun run = QV_TRY(app.backstop_execute(engine, chain, rate,
                                                      options.assume_congested, std::nullopt,
                                                      false));
  if (run.kind == BackstopRun::Kind::Decided) {
    sink("backstop: " + run.tick.debug() + " [feerate " + num(rate) + " sat/vB, " +
         std::string(label) + "]");
  } else {
    sink("backstop executed: " + run.tick.debug() + " -> " + run.outcome.debug() + " [feerate " +
         num(rate) + " sat/vB, " + std::string(label) + "]");
  }
  return {};
}

// ---- Recovery decisions -------------------------------------------------------------------------

namespace {

using orchestrator::AbortAction;
using recovery_driver::RecoveryDriver;
using recovery_driver::RecoveryTick;

// Whether the ledger already tracks an output of the transaction that settled a terminal
// record (our refund, or our completion rebuilt from the sidecar). Without the transaction
// there is nothing to register, which counts as tracked. Reads no chain.
bool settlement_output_tracked(engine::SwapEngine& engine, const std::filesystem::path& data_dir,
                               const store::SwapRecord& record) {
  std::vector<uint8_t> bytes;
  if (record.phase == store::SwapPhase::Refunded) {
    if (!record.refund) return true;
    bytes = record.refund->signed_tx();
  } else {
    if (!record.completion || record.completion->size() != 64) return true;
    std::array<uint8_t, 64> sig;
    std::copy(record.completion->begin(), record.completion->end(), sig.begin());
    auto rebuilt = recovered_completion_bytes(engine.store(), data_dir, record.swap_session_id, sig);
    if (!rebuilt || !*rebuilt) return true;
    bytes = std::move(**rebuilt);
  }
  auto t = tx::Transaction::decode(bytes);
  if (!t) return true;
  const auto txid = t->txid();
  for (uint32_t i = 0; i < t->outputs.size(); ++i)
    if (engine.ledger().find({txid, i})) return true;
  return false;
}

Status apply_abort(engine::SwapEngine& engine, const chain::ChainView& chain,
                   const ProgressSink& sink, const std::filesystem::path& data_dir,
                   const SessionId& id, AbortAction action, const StepOptions& options) {
  const std::string sid = hex32(id);
  switch (action) {
    case AbortAction::CompletionRacing:
      sink(sid + ": a counterparty completion is winning — not refunding");
      return {};
    case AbortAction::RefundNow: {
      const auto record = QV_TRY(engine.store().get(id));
      if (!record) return fail(Error::ordering("refund decision on a vanished record"));
      if (!record->refund)
        return fail(Error::ordering("refund decision on a record with no pre-armed refund"));
      if (options.dry_run) {
        sink(sid + ": dry-run — would broadcast the pre-armed refund");
        return {};
      }
      auto sent = chain.broadcast(record->refund->signed_tx());
      if (sent) {
        sink(sid + ": pre-armed refund broadcast (" + tx::txid_hex(*sent) + ")");
        return {};
      }
      // The node's timelock and fee-floor refusals: the refund is simply early.
      if (sent.error().kind() == ErrorKind::Deadline) {
        sink(sid + ": refund not yet accepted (CSV immature at the node); retrying next pass");
        return {};
      }
      return fail(std::move(sent).error());
    }
    case AbortAction::Wait:
      sink(sid + ": refund not yet actionable (immature, no completion)");
      return {};
    case AbortAction::RefundConfirmed: {
      if (options.dry_run) {
        sink(sid + ": dry-run — refund confirmed; would advance the record");
        return {};
      }
      QV_CHECK(advance_to_refunded(engine.store(), id));
      sink(sid + ": refund confirmed on chain — record advanced to Refunded");
      const auto refund = QV_TRY(rec_refund_bytes(engine.store(), id));
      register_settlement_output(engine, chain, sink, data_dir, id, refund);
      return {};
    }
    case AbortAction::CompletionWon:
      sink(sid + ": a completion confirmed against our escrow — swap resolved");
      return {};
  }
  return {};
}

// Our completion with `sig` registered in the ledger (no line of its own when it pays elsewhere).
Status register_completion(engine::SwapEngine& engine, const chain::ChainView& chain,
                           const ProgressSink& sink, const std::filesystem::path& data_dir,
                           const SessionId& id, std::span<const uint8_t, 64> sig) {
  const auto bytes = QV_TRY(recovered_completion_bytes(engine.store(), data_dir, id, sig));
  if (!bytes) {
    sink(hex32(id) + std::string(kNoSidecarNotRegistered));
    return {};
  }
  register_settlement_output(engine, chain, sink, data_dir, id, *bytes);
  return {};
}

}  // namespace

Status broadcast_recovered_completion(engine::SwapEngine& engine, const chain::ChainView& chain,
                                      const ProgressSink& sink,
                                      const std::filesystem::path& data_dir, const SessionId& id,
                                      std::span<const uint8_t, 64> final_sig, bool dry_run) {
  const std::string sid = hex32(id);
  const auto bytes = QV_TRY(recovered_completion_bytes(engine.store(), data_dir, id, final_sig));
  if (!bytes) {
    sink(sid + ": ALARM — recovered a finalized completion signature but no " + sid +
         ".artifacts template sidecar exists in the data dir; the claim cannot be broadcast from "
         "here (restore the sidecar or finalize externally)");
    return {};
  }
  const tx::Txid txid = QV_TRY(txid_of(*bytes));
  if (dry_run) {
    sink(sid + ": dry-run — would (re)broadcast our completion " + tx::txid_hex(txid));
    return {};
  }
  QV_TRY(chain.broadcast(*bytes));
  sink(sid + ": completion (re)broadcast (" + tx::txid_hex(txid) + ")");
  return {};
}

Status apply_recovery_tick(engine::SwapEngine& engine, const chain::ChainView& chain,
                           const ProgressSink& sink, const std::filesystem::path& data_dir,
                           const SessionId& id, const RecoveryTick& tick,
                           const StepOptions& options) {
  const std::string sid = hex32(id);
  if (tick.is<RecoveryTick::Settled>()) {
    sink(sid + ": settled — nothing to drive");
    if (options.dry_run) return {};
    const auto record = QV_TRY(engine.store().get(id));
    if (!record) return {};
    if (record->phase == store::SwapPhase::Refunded && record->refund) {
      register_settlement_output(engine, chain, sink, data_dir, id, record->refund->signed_tx());
    } else if (record->phase == store::SwapPhase::Completed && record->completion &&
               record->completion->size() == 64) {
      const auto sig = std::span<const uint8_t, 64>(record->completion->data(), 64);
      const auto bytes = QV_TRY(recovered_completion_bytes(engine.store(), data_dir, id, sig));
      if (bytes) register_settlement_output(engine, chain, sink, data_dir, id, *bytes);
    }
    return {};
  }
  if (const auto* f = tick.get<RecoveryTick::FundingPhase>()) {
    if (!f->action) {
      sink(sid + ": funding-phase record, nothing locked yet");
      return {};
    }
    return apply_abort(engine, chain, sink, data_dir, id, *f->action, options);
  }
  if (tick.is<RecoveryTick::AwaitingAbortRewrite>()) {
    sink(sid +
         ": ALARM — non-resumable Signing record still awaiting its abort rewrite; re-open the "
         "wallet to retry");
    return {};
  }
  if (const auto* x = tick.get<RecoveryTick::ExtractedClaim>()) {
    if (x->extracted)
      return broadcast_recovered_completion(engine, chain, sink, data_dir, id, x->claim_sig,
                                            options.dry_run);
    return apply_abort(engine, chain, sink, data_dir, id, x->action, options);
  }
  if (const auto* c = tick.get<RecoveryTick::Completion>()) {
    if (!c->confirmed)
      return broadcast_recovered_completion(engine, chain, sink, data_dir, id, c->sig,
                                            options.dry_run);
    sink(sid + ": completion confirmed — record advanced to Completed");
    if (options.dry_run) return {};
    return register_completion(engine, chain, sink, data_dir, id, c->sig);
  }
  if (const auto* a = tick.get<RecoveryTick::Abort>())
    return apply_abort(engine, chain, sink, data_dir, id, a->action, options);
  if (const auto* r = tick.get<RecoveryTick::ResubmitSetup>()) {
    if (options.dry_run) {
      sink(sid + ": dry-run — would re-submit the persisted Setup");
      return {};
    }
    const tx::Txid txid = QV_TRY(chain.broadcast(r->setup_tx));
    sink(sid + ": re-submitted the persisted Setup (" + tx::txid_hex(txid) + ")");
    return {};
  }
  return {};
}

Result<std::optional<store::SwapPhase>> refund_babysit_step(
    engine::SwapEngine& engine, const chain::ChainView& chain, const ProgressSink& sink,
    const std::filesystem::path& data_dir, const SessionId& id, const StepOptions& options) {
  using store::SwapPhase;
  const auto terminal = [](const std::optional<store::SwapRecord>& r) {
    return r && (r->phase == SwapPhase::Completed || r->phase == SwapPhase::Refunded)
               ? std::optional<SwapPhase>(r->phase)
               : std::nullopt;
  };
  const auto record = QV_TRY(engine.store().get(id));
  if (!record) return fail(Error::ordering("refunding swap has no persisted record"));
  if (auto done = terminal(record)) {
    // The swap may have reached its terminal outside this watch (the live step saw our refund
    // confirm and recorded it, or a completion won): its received output still belongs in the
    // ledger. Once the ledger tracks it, the answer needs no chain read.
    if (!options.dry_run && !settlement_output_tracked(engine, data_dir, *record))
      QV_CHECK(apply_recovery_tick(engine, chain, sink, data_dir, id,
                                   RecoveryTick{RecoveryTick::Settled{}}, options));
    return done;
  }
  const RecoveryTick tick = QV_TRY(RecoveryDriver::reenter_one(engine.store(), *record, chain));
  QV_CHECK(apply_recovery_tick(engine, chain, sink, data_dir, id, tick, options));
  return terminal(QV_TRY(engine.store().get(id)));
}

Result<bool> completion_babysit_step(engine::SwapEngine& engine, const chain::ChainView& chain,
                                     const ProgressSink& sink,
                                     const std::filesystem::path& data_dir, const SessionId& id,
                                     const StepOptions& options) {
  const auto record = QV_TRY(engine.store().get(id));
  if (!record) return fail(Error::ordering("completed swap has no persisted record"));
  const RecoveryTick tick = QV_TRY(RecoveryDriver::reenter_one(engine.store(), *record, chain));
  QV_CHECK(apply_recovery_tick(engine, chain, sink, data_dir, id, tick, options));
  if (tick.is<RecoveryTick::Settled>()) return true;
  if (const auto* c = tick.get<RecoveryTick::Completion>()) return c->confirmed;
  return false;
}

}  // namespace quorvane::wallet::runner
