// When SL (the side that learns the adaptor secret from the chain) broadcasts its claim: it
// completes the claim as soon as SH's completion reveals its signature, then may hold it back for
// a random number of blocks drawn from the posture's claim-delay band, never past a ceiling that
// leaves room for the claim to confirm before the late refund matures. A foreign spend of the
// swept escrow ends the hold at once. Nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <utility>

#include "chain/chain_view.h"
#include "error.h"
#include "settlement/state_machine.h"
#include "tx/outpoint.h"
#include "wallet/storage/manifest.h"

namespace quorvane::wallet::claim_scheduler {

using manifest::DelayBand;
using Sig64 = std::array<uint8_t, 64>;

// The schedule of one held claim.
struct ClaimHold {
  uint32_t reveal_height = 0;        // tip when the reveal was seen and the claim scheduled
  uint32_t delay_blocks = 0;         // the sampled delay
  uint32_t broadcast_at_height = 0;  // reveal_height + delay_blocks, saturating at 2^32 - 1

  // The hold that starts at `tip` and lasts `delay` blocks.
  static ClaimHold starting(uint32_t tip, uint32_t delay);
  bool operator==(const ClaimHold&) const = default;
};

enum class ClaimDecision : uint8_t {
  Hold = 0,           // keep holding the claim
  Broadcast = 1,      // broadcast the claim now
  OursConfirmed = 2,  // our completion is the confirmed spender
  RaceLost = 3,       // a foreign spend of the escrow confirmed
};
std::ostream& operator<<(std::ostream& os, ClaimDecision d);

// Outcome of sh_broadcast_decision.
enum class ShBroadcastDecision : uint8_t {
  Broadcast = 0,         // inside the deadline and the caller asked to go
  Wait = 1,              // inside the deadline, not yet asked to go
  FallBackToRefund = 2,  // fewer blocks left than the required headroom
};

class ClaimScheduler {
 public:
  // SH's final signature as seen on chain in the spend of `sh_completion_outpoint`: absent while
  // the outpoint is unspent (the witness is then not asked for) or when the view cannot read it.
  static std::optional<Sig64> observe_reveal(const chain::ChainView& chain,
                                             const tx::OutPoint& sh_completion_outpoint);

  // Completes our claim from the counterparty's final signature and draws the hold. Errors:
  // Validation "malformed BIP340 signature" for bytes that are no BIP-340 signature; those of
  // Possessing::extract_and_complete_claim unchanged (t is wiped inside it); the random
  // source's Abort. Answers our 64-byte final signature and the hold starting at `tip`.
  static Result<std::pair<Sig64, ClaimHold>> schedule_claim(
      const DelayBand& band, const settlement::state_machine::Possessing& possession,
      std::span<const uint8_t, 64> counterparty_sig, uint32_t tip);

  // A delay from the band capped by `ceiling`: hi = min(ceiling, max), lo = min(hi, min); when
  // min >= hi the answer is lo without a draw, otherwise lo + (r mod (hi - lo + 1)) for one
  // 64-bit draw r of the OS random source (whose failure is its Abort).
  static Result<uint32_t> sample_posture_delay(const DelayBand& band, uint64_t ceiling);

  // What to do with a held claim this tick, from the swept escrow's spender and our own
  // completion's id (when known); see the decision table in the implementation.
  static ClaimDecision next_broadcast(const chain::ChainView& chain,
                                      const tx::OutPoint& swept_escrow, const ClaimHold& hold,
                                      const std::optional<tx::Txid>& our_completion_txid);
};

// For tools: whether SH should broadcast its completion with `headroom` blocks required before
// its deadline S + delta_early - delta_buffer. SL calling is Error::Ordering "only SH has a
// completion-broadcast deadline".
Result<ShBroadcastDecision> sh_broadcast_decision(
    const settlement::state_machine::Possessing& possession, uint32_t tip, uint32_t headroom,
    bool go);

}  // namespace quorvane::wallet::claim_scheduler
