// The live swap step: what the front end runs once per poll interval for one swap. It broadcasts
// the transactions that the per-swap application and the recovery driver only decide on (our
// Setup, our completion, the pre-armed refund of a recovery decision, a re-submitted Setup) and
// prints progress through the caller's sink. It writes nothing itself except through the
// application, the recovery driver, the sidecar helpers and the ledger, always record first and
// broadcast second, with one exception: the early Funding record follows the Setup broadcast
// and is retried until the store takes it.
//
// Under dry-run every decision is printed and nothing is broadcast, recorded or registered.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/outpoint.h"
#include "wallet/swap/app.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/swap/runner.h"
#include "wallet/storage/store.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::runner {

// The caller's options, read by every step.
struct StepOptions {
  std::optional<uint64_t> feerate_override;  // sat/vB for the backstop
  bool dry_run = false;                      // decide and print; never broadcast or write
  bool assume_congested = false;             // treat a relayed refund as below the fee floor
};

// Kept by the caller for one live swap across its steps; all false at the start.
struct StepFlags {
  bool setup_on_wire = false;         // our Setup has been broadcast by a step
  bool early_record_pending = false;  // Setup on the wire, early Funding record not yet written
  bool hold_announced = false;        // the claim-delay hold line has been printed
};

// The answer of swap_step.
struct StepOutcome {
  enum class Kind : uint8_t {
    Tick = 0,                 // `tick` is Wait, BroadcastSetup, AwaitingVerification or
                              // AwaitingReveal: keep polling
    Holding = 1,              // the claim is held until `broadcast_at_height`: keep polling
    CompletionBroadcast = 2,  // our completion `txid` went out (or would have, in dry-run):
                              // go on to completion_babysit_step
    Refunding = 3,            // go on to refund_babysit_step
    Aborted = 4,              // nothing was locked: stop
  };
  Kind kind = Kind::Tick;
  app::AppTick::Kind tick = app::AppTick::Kind::Wait;  // Tick only
  uint32_t broadcast_at_height = 0;                     // Holding only
  tx::Txid txid{};                                      // CompletionBroadcast only
  std::string reason;                                   // Refunding and Aborted only

  bool operator==(const StepOutcome&) const = default;
};

// One step of a live swap: heals a pending early record first, polls the application and carries
// out its tick. Errors of the poll, of the Setup broadcast, of the record read and of the
// completion's assembly are returned; a failed completion broadcast is an ALARM line and the
// completion watch re-drives it. Error::Ordering "completed swap has no persisted record",
// Error::Validation "completion template has no input to sweep", Error::Abort "claim race lost:
// a foreign spend confirmed the escrow we sweep". Blocks at most 3 x 100 ms (early-record retries).
Result<StepOutcome> swap_step(engine::SwapEngine& engine, const chain::ChainView& chain,
                              const ProgressSink& sink, app::SwapApp& app,
                              const SwapArtifacts& artifacts, StepFlags& flags,
                              const StepOptions& options);

// One backstop pass of a live swap at the override, the node's estimate or 2 sat/vB: prints the
// decision, or the bump attempt and its outcome. Only the pre-armed refund is ever bumped here.
// Skipped (with a line) under dry-run, since a pass can fire the refund. Errors unchanged.
Status backstop_step(engine::SwapEngine& engine, const chain::ChainView& chain,
                     const ProgressSink& sink, app::SwapApp& app,
                     const StepOptions& options);

// Carries out one recovery decision for the stored swap `id`, one line per decision (each
// beginning "<hex id>: "): re-broadcasts our completion, broadcasts the pre-armed refund (a
// Deadline refusal of an immature refund is a line, not an error), advances a refund confirmed on
// chain to Refunded, re-submits the stored Setup, and registers a settled swap's received output
// in the ledger. Error::Ordering "refund decision on a vanished record" / "refund decision on a
// record with no pre-armed refund"; other broadcast, store and sidecar errors unchanged.
Status apply_recovery_tick(engine::SwapEngine& engine, const chain::ChainView& chain,
                           const ProgressSink& sink, const std::filesystem::path& data_dir,
                           const SessionId& id, const recovery_driver::RecoveryTick& tick,
                           const StepOptions& options);

// Our completion rebuilt from the sidecar with `final_sig` and (re)broadcast. Without a sidecar
// an ALARM line and nothing else. Rebuild, decode and broadcast errors unchanged.
Status broadcast_recovered_completion(engine::SwapEngine& engine, const chain::ChainView& chain,
                                      const ProgressSink& sink,
                                      const std::filesystem::path& data_dir, const SessionId& id,
                                      std::span<const uint8_t, 64> final_sig, bool dry_run);

// One pass of the watch after a Refunding tick: re-enters the record and applies the decision.
// Answers the terminal phase (Completed or Refunded) once the record reaches one, else nothing;
// the caller loops while nothing. Error::Ordering "refunding swap has no persisted record".
Result<std::optional<store::SwapPhase>> refund_babysit_step(
    engine::SwapEngine& engine, const chain::ChainView& chain, const ProgressSink& sink,
    const std::filesystem::path& data_dir, const SessionId& id, const StepOptions& options);

// One pass of the watch after our completion went out: re-enters the record and applies the
// decision. True once the completion is confirmed (or the record re-enters as settled).
// Error::Ordering "completed swap has no persisted record".
Result<bool> completion_babysit_step(engine::SwapEngine& engine, const chain::ChainView& chain,
                                     const ProgressSink& sink,
                                     const std::filesystem::path& data_dir, const SessionId& id,
                                     const StepOptions& options);

}  // namespace quorvane::wallet::runner
