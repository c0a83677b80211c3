// Carrying out what the recovery driver decides for one stored swap: re-broadcasting our
// completion, broadcasting the pre-armed refund, advancing a confirmed refund to Refunded,
// re-submitting a stored Setup and registering a settled swap's received output in the ledger;
// and the two watch passes the front end loops on after a live swap ends in a refund or in our
// completion. Each line printed begins "<hex id>: ".
//
// Under dry-run every decision is printed and nothing is broadcast, recorded or registered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.h"
#include "wallet/recovery/recovery_driver.h"
#include "wallet/storage/store.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::runner {

// Carries out one recovery decision for the stored swap `id`, one line per decision: re-broadcasts
// our completion, broadcasts the pre-armed refund (a Deadline refusal of an immature refund is a
// line, not an error), advances a refund confirmed on chain to Refunded, re-submits the stored
// Setup, and registers a settled swap's received output in the ledger. Error::Ordering "refund
// decision on a vanished record" / "refund decision on a record with no pre-armed refund"; other
// broadcast, store and sidecar errors unchanged.
Status apply_recovery_tick(const StepContext& ctx, const SessionId& id,
                           const recovery_driver::RecoveryTick& tick);

// The one ALARM line of a lost swap (RecoveryTick::Lost): both escrows and their spenders, the
// escrow's sats and our unit with its sats when the ledger holds it.
std::string lost_alarm(const StepContext& ctx, const SessionId& id,
                       const recovery_driver::RecoveryTick::Lost& lost);

// Our completion rebuilt from the sidecar with `final_sig` and (re)broadcast. Without a sidecar
// an ALARM line and nothing else. Rebuild, decode and broadcast errors unchanged.
Status broadcast_recovered_completion(const StepContext& ctx, const SessionId& id,
                                      std::span<const uint8_t, 64> final_sig);

// One pass of the watch after a Refunding tick: re-enters the record and applies the decision.
// Answers the terminal phase (Completed or Refunded) once the record reaches one, else nothing;
// the caller loops while nothing. Error::Ordering "refunding swap has no persisted record".
Result<std::optional<store::SwapPhase>> refund_babysit_step(const StepContext& ctx,
                                                            const SessionId& id);

// Marks Spent each coin leased to swap `id` that a block shows spent (its Setup took it), so the
// ledger agrees with the chain as soon as the swap ends rather than at the next chain reconcile.
// A coin whose spend the chain does not show stays leased. Nothing under dry-run; never fails (a
// refused write is left to the next reconcile). refund_babysit_step runs it at its terminal.
void settle_swap_leases(const StepContext& ctx, const SessionId& id);

// The Setup rule for the live loop's own swap, every tick once our Setup went out: a
// reorganisation that takes our escrow out has its decision carried out here as recovery carries
// it out (the Setups sent again in order, or our unit spent back) rather than waiting for the
// funding deadline. Before the hand-off (no pre-signature exists yet) our own Setup simply goes
// out again while its unit is there, as it first went out.
Status live_setups_step(const StepContext& ctx, const SessionId& id);

// One pass of the watch after our completion went out: re-enters the record and applies the
// decision. True once the completion is confirmed (or the record re-enters as settled).
// Error::Ordering "completed swap has no persisted record".
Result<bool> completion_babysit_step(const StepContext& ctx, const SessionId& id);

// The end line of a swap whose record ended unwound (store::ended_unwound: our unit went to
// another transaction than our Setup, our own spend-back or anything else, in a block), naming
// that transaction and what came back; nothing for any other record. Reads no chain.
std::optional<std::string> unwound_end(const StepContext& ctx, const SessionId& id);

// Whether the swap's unit is contested after `tick` was carried out: our spend-back must outbid
// whatever the counterparty hangs on our Setup (UnitBack), or our spend-back waits in the mempool,
// where such a package can replace it at any moment, or it is in a block less than
// kSettledExitDepth deep, which a reorganisation can take out. Only a loop that reads the chain
// again at every poll answers such a bid in time; one pass cannot.
bool unit_contested(const StepContext& ctx, const SessionId& id,
                    const recovery_driver::RecoveryTick& tick);

// Our pre-armed refund's output into the ledger when the chain shows our escrow spent by it in a
// block, whatever the record says (a holder whose completion and refund confirmed together keeps
// a Completed record). Nothing otherwise, and nothing under dry-run; never fails.
void register_confirmed_refund(const StepContext& ctx, const SessionId& id);

// How a swap came out, as the chain shows it.
enum class SettledBy : uint8_t {
  OurCompletion = 0,  // the escrow our completion (or claim) sweeps is spent in a block by a
                      // witness that carries the record's completion signature
  OurRefund = 1,      // not that, and our escrow is spent in a block by our pre-armed refund
  Neither = 2,        // neither is confirmed
};
// Store errors unchanged; Error::Ordering "completed swap has no persisted record".
Result<SettledBy> settled_by(const StepContext& ctx, const SessionId& id);

// A swap's exit registers what it paid us in whichever command sees it: the output our
// completion (rebuilt from the sidecar) or our refund paid us goes into the ledger, with its
// "settlement output ... registered" line, as a settled swap's recovery decision registers it.
// A finished record whose exit is kept registers that exit's output; any other record, the exit
// of ours the chain shows confirmed now, whatever phase the record is in. Nothing for a lost
// swap, one whose unit went elsewhere, a finished one whose output the ledger already tracks
// (then no chain read), one whose coin nothing here can name (no sidecar nor possession record,
// or a destination that is not our key), and nothing under dry-run. Never fails: what cannot be
// registered now is registered by a later pass.
void register_exit_output(const StepContext& ctx, const SessionId& id);

// Registers in the ledger the output of `tx_bytes` that pays the sidecar's destination script
// (the first such output), at its confirmation height or else the current tip, and prints
// "<sid>: settlement output <txid>:<vout> registered (<n> sats)". Without a readable sidecar it
// prints the "received output NOT registered" line. Bytes that are not one transaction, no
// matching output and ledger refusals (an output already tracked) end it silently: it never fails.
// Reads no option of the context.
void register_settlement_output(const StepContext& ctx, const SessionId& id,
                                std::span<const uint8_t> tx_bytes);

}  // namespace quorvane::wallet::runner
