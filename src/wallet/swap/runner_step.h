// The live swap step: what the front end runs once per poll interval for one swap. It broadcasts
// the transactions that the per-swap application only decides on (our Setup, our completion) and
// prints progress through the context's sink. It writes nothing itself except through the
// application, always record first and broadcast second, with one exception: the early Funding
// record follows the Setup broadcast and is retried until the store takes it. Carrying out the
// recovery driver's decisions lives in wallet/recovery/recovery_apply.h.
//
// Under dry-run every decision is printed and nothing is broadcast, recorded or registered.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/outpoint.h"
#include "wallet/storage/store.h"
#include "wallet/swap/app.h"
#include "wallet/swap/runner.h"
#include "wallet/swap/swap_engine.h"

namespace quorvane::wallet::runner {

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
  bool refused = false;  // CompletionBroadcast: the node gave a refusal (a line said why)
  std::string reason;                                   // Refunding and Aborted only

  bool operator==(const StepOutcome&) const = default;
};

// One step of a live swap: heals a pending early record first, polls the application and carries
// out its tick. A Setup broadcast that went unanswered (its outcome unknown) counts as on the
// wire: `setup_on_wire` is set and the early record written before its error is returned, so the
// caller guards the escrow. Errors of the poll, of the Setup broadcast, of the record read and of
// the completion's assembly are returned; a failed completion broadcast is an ALARM line and the
// completion watch re-drives it. Error::Ordering "completed swap has no persisted record",
// Error::Validation "completion template has no input to sweep", Error::Abort "claim race lost:
// a foreign spend confirmed the escrow we sweep". Blocks at most 3 x 100 ms (early-record retries).
Result<StepOutcome> swap_step(const StepContext& ctx, app::SwapApp& app,
                              const SwapArtifacts& artifacts, StepFlags& flags);

// One backstop pass of a live swap at the override, the node's estimate or 2 sat/vB: prints the
// decision, or the bump attempt and its outcome. Only the pre-armed refund is ever bumped here.
// Skipped (with a line) under dry-run, since a pass can fire the refund. Errors unchanged.
Status backstop_step(const StepContext& ctx, app::SwapApp& app);

}  // namespace quorvane::wallet::runner
