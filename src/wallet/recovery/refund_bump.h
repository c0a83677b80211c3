// The silent CPFP of a matured pre-armed refund that the node does not relay at its current fee
// floor: a child spends the refund's anchor and a reserve coin and pays for both, and the two go
// to the node as a package. Used by the standalone watch mode for the swaps it guards and by
// recovery when the node refuses a refund it broadcasts for its fee.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "chain/chain_view.h"
#include "error.h"
#include "tx/outpoint.h"
#include "wallet/storage/store.h"
#include "wallet/swap/runner.h"

namespace quorvane::wallet::engine {
class SwapEngine;
}

namespace quorvane::wallet::refund_bump {

// The largest child fee a silent refund CPFP may pay.
inline constexpr uint64_t kMaxRefundChildFee = 200'000;

// The refund to push and what its fee is judged against.
struct StalledRefund {
  store::SwapId swap_session_id{};
  std::span<const uint8_t> refund_bytes;  // the signed pre-armed refund
  std::optional<tx::Txid> refund_txid;    // when the bytes are exactly one transaction
  uint64_t escrow_value = 0;              // the escrow the refund spends
  uint64_t anchor_value = 0;              // anchor_sats
};

// One bump attempt at the override, the node's estimate or 2 sat/vB, never below the node's
// floor (runner::chosen_feerate), with a line starting "<sid>: " for what was done or why not: a
// futile or oversized child (above kMaxRefundChildFee), bumps gated off (`reserve_bumps_allowed`
// false), no leasable reserve, undecodable refund bytes, a child already on the anchor, or the
// bump's outcome. Errors of the reserve heal, the key issue and the bump itself unchanged.
Status bump_stalled_refund(const StalledRefund& refund, engine::SwapEngine& engine,
                           const chain::ChainView& chain, std::optional<uint64_t> feerate_override,
                           bool reserve_bumps_allowed, const runner::ProgressSink& sink);

// The same CPFP for our completion (its anchor is output 1 too; `refund_bytes` and `refund_txid`
// then hold the completion), made only once the counterparty's completion took our escrow: our
// completion is then our only way back. Its child's reserve coin is leased as deposit-linked
// (acknowledged). Lines name the completion; the refund's ALARM texts are not used.
Status bump_stalled_completion(const StalledRefund& completion, engine::SwapEngine& engine,
                               const chain::ChainView& chain,
                               std::optional<uint64_t> feerate_override,
                               const runner::ProgressSink& sink);

// The stalled refund of a stored record: its refund bytes (borrowed: the record must outlive the
// answer), their txid, the escrow its parameters derive and their anchor. Nothing when the record
// holds no refund.
std::optional<StalledRefund> stalled_refund_of(const store::SwapRecord& record);

}  // namespace quorvane::wallet::refund_bump
