/*
 * Times our claim once the counterparty's completion reveals its signature, and says each tick
 * whether to send it. `observe_reveal` reads that signature off the chain. `schedule_claim` turns
 * it into our signature plus a ClaimHold whose delay is drawn at random within the band and the
 * possession's ceiling. `next_broadcast` then answers hold, broadcast, ours confirmed or race
 * lost. `sh_broadcast_decision` gives the SH side its separate deadline for its own completion.
 */
#include "wallet/swap/claim_scheduler.h"

#include <algorithm>
#include <limits>

#include "crypto/validated.h"
#include "platform/random.h"

namespace quorvane::wallet::claim_scheduler {
namespace {

using chain::SpendStatus;
using Tag = chain::SpendStatus::Tag;

// Inclusive: at tip == broadcast_at_height the claim goes out.
ClaimDecision by_schedule(const chain::ChainView& chain, const ClaimHold& hold) {
  return chain.tip_height() >= hold.broadcast_at_height ? ClaimDecision::Broadcast
                                                        : ClaimDecision::Hold;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, ClaimDecision d) {
  switch (d) {
    case ClaimDecision::Hold:
      return os << "Hold";
    case ClaimDecision::Broadcast:
      return os << "Broadcast";
    case ClaimDecision::OursConfirmed:
      return os << "OursConfirmed";
    case ClaimDecision::RaceLost:
      return os << "RaceLost";
  }
  return os << "ClaimDecision(" << int(d) << ")";
}

// The sum is taken in 64 bits and saturates at the 32-bit maximum. Example: tip 4294967290 with
// delay 10 gives 4294967295, not a wrapped height.
ClaimHold ClaimHold::starting(uint32_t tip, uint32_t delay) {
  const uint64_t at = uint64_t{tip} + delay;
  return ClaimHold{
      tip, delay,
      static_cast<uint32_t>(std::min<uint64_t>(at, std::numeric_limits<uint32_t>::max()))};
}

// Nothing while the outpoint is unspent. Otherwise it returns what the chain reads from the
// spending witness, which may itself be nothing.
std::optional<Sig64> ClaimScheduler::observe_reveal(const chain::ChainView& chain,
                                                    const tx::OutPoint& sh_completion_outpoint) {
  if (chain.spend_status(sh_completion_outpoint).tag == Tag::Unspent) return std::nullopt;
  return chain.spending_witness_sig(sh_completion_outpoint);
}

// The counterparty's signature is validated before extraction, so a malformed one fails without
// touching the possession. The delay is bounded by the possession's ceiling at `tip`.
Result<std::pair<Sig64, ClaimHold>> ClaimScheduler::schedule_claim(
    const DelayBand& band, const settlement::state_machine::Possessing& possession,
    std::span<const uint8_t, 64> counterparty_sig, uint32_t tip) {
  QV_TRY(crypto::ValidatedFinalSig::from_bytes(counterparty_sig));
  const Sig64 ours = QV_TRY(possession.extract_and_complete_claim(counterparty_sig));
  const uint64_t ceiling = possession.claim_delay_ceiling(tip);
  const uint32_t delay = QV_TRY(sample_posture_delay(band, ceiling));
  return std::pair{ours, ClaimHold::starting(tip, delay)};
}

Result<uint32_t> ClaimScheduler::sample_posture_delay(const DelayBand& band, uint64_t ceiling) {
  const uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(ceiling, band.max));
  const uint32_t lo = std::min(hi, band.min);
  if (band.min >= hi) return lo;
  std::array<uint8_t, 8> buf{};
  QV_CHECK(platform::fill_random(buf));
  uint64_t r = 0;
  for (uint8_t b : buf) r = (r << 8) | b;
  buf.fill(0);
  // hi > lo here, so the span is at most 2^32 and fits.
  const uint64_t span = uint64_t{hi} - lo + 1;
  return static_cast<uint32_t>(lo + r % span);
}

// When the named spender is our completion: unspent follows the schedule, mempool holds, and a
// block is OursConfirmed. For a foreign or unnamed spender, a block is RaceLost when named.
// Unnamed, it is OursConfirmed only if we had a completion txid.
ClaimDecision ClaimScheduler::next_broadcast(const chain::ChainView& chain,
                                             const tx::OutPoint& swept_escrow,
                                             const ClaimHold& hold,
                                             const std::optional<tx::Txid>& our_completion_txid) {
  const std::optional<tx::Txid> spender = chain.spend_txid(swept_escrow);
  const SpendStatus status = chain.spend_status(swept_escrow);
  if (spender && our_completion_txid && *spender == *our_completion_txid) {
    switch (status.tag) {
      case Tag::Unspent:
        return by_schedule(chain, hold);
      case Tag::InMempool:
        return ClaimDecision::Hold;
      case Tag::Confirmed:
        return ClaimDecision::OursConfirmed;
    }
  }
  switch (status.tag) {
    case Tag::Unspent:
      return by_schedule(chain, hold);
    case Tag::InMempool:
      // A foreign spender is racing us (or we have nothing in flight): go now.
      if (spender || !our_completion_txid) return ClaimDecision::Broadcast;
      return ClaimDecision::Hold;
    case Tag::Confirmed:
      if (spender) return ClaimDecision::RaceLost;
      return our_completion_txid ? ClaimDecision::OursConfirmed : ClaimDecision::RaceLost;
  }
  return ClaimDecision::Hold;
}

// Example: baseline 1000, delta_early 144 and delta_buffer 12 give a deadline of 1132. At tip 1125
// with headroom 10, only 7 blocks are left, so the answer is FallBackToRefund. At tip 1120, 12 are
// left, so it is Broadcast with `go`, else Wait.
Result<ShBroadcastDecision> sh_broadcast_decision(
    const settlement::state_machine::Possessing& possession, uint32_t tip, uint32_t headroom,
    bool go) {
  if (possession.role() == settlement::state_machine::Role::SL) {
    return fail(Error::ordering("only SH has a completion-broadcast deadline"));
  }
  const auto& p = possession.params();
  // The sum is signed 64-bit, so a buffer larger than the rest gives a negative deadline rather
  // than a wrapped one, and then falls back.
  const int64_t deadline =
      int64_t{possession.baseline_height()} + int64_t{p.delta_early} - int64_t{p.delta_buffer};
  const int64_t left = deadline - int64_t{tip};
  if (left < int64_t{headroom}) return ShBroadcastDecision::FallBackToRefund;
  return go ? ShBroadcastDecision::Broadcast : ShBroadcastDecision::Wait;
}

}  // namespace quorvane::wallet::claim_scheduler
