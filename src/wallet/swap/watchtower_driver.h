// The watchtower driver: one per live swap. It watches our escrow and hands the pre-armed refund
// to the node once the refund's relative timelock has matured over the escrow's confirmation and
// the escrow is still unspent; a refund stuck in the mempool (or refused by policy) is reported
// as pending so that the backstop can bump it. Also the two refund read-outs the backstop needs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <utility>

#include "chain/chain_view.h"
#include "error.h"
#include "settlement/refund.h"
#include "tx/outpoint.h"

namespace quorvane::wallet::watchtower_driver {

using settlement::refund::PreArmedRefund;
using settlement::refund::Watchtower;
using settlement::refund::WatchtowerReceipt;

enum class WatchtowerTick : uint8_t {
  Waiting = 0,         // nothing to do
  RefundFired = 1,     // the pre-armed refund was handed to the node in this tick
  RefundPending = 2,   // our refund is the escrow's mempool spender, or the node refused it by
                       // policy: a candidate for a bump
  EscrowResolved = 3,  // the escrow is spent in a block
};
std::ostream& operator<<(std::ostream& os, WatchtowerTick t);

class WatchtowerDriver {
 public:
  // Arms the guard. Reads the refund's txid and its CSV delay (input 0's nSequence when neither
  // the disable bit 31 nor the time-type bit 22 is set; its low 16 bits) when the bytes decode;
  // otherwise both stay unknown and the stored maturity height is used. Refuses with
  // Error::Deadline "watchtower receipt does not cover this refund" when the receipt is not the
  // refund's fingerprint.
  static Result<WatchtowerDriver> arm(PreArmedRefund refund, const tx::OutPoint& escrow,
                                      const WatchtowerReceipt& receipt);

  // One look at the chain, first match: escrow spent in a block, EscrowResolved; spent in the
  // mempool, RefundPending when `look_in_mempool` is set and the spender is our refund, else
  // Waiting; unconfirmed escrow or tip below the maturity (funding height + CSV when the delay
  // is known, else the stored maturity), Waiting; otherwise the refund is broadcast: accepted,
  // RefundFired; refused by a classified policy error, RefundPending; an Rpc error (node
  // unreachable, unclassified refusal), Waiting. Errors are never returned today; the Result
  // leaves room for the chain view to report one.
  Result<WatchtowerTick> tick(const chain::ChainView& chain, bool look_in_mempool) const;

  const Watchtower& tower() const { return tower_; }
  std::optional<uint32_t> csv_delay() const { return csv_delay_; }
  const tx::OutPoint& escrow() const { return escrow_; }
  uint32_t maturity_height() const { return maturity_height_; }
  const std::optional<tx::Txid>& refund_txid() const { return refund_txid_; }
  // The node's refusal of the refund in the latest tick that broadcast it (a RefundPending of a
  // refused refund); nothing after any other tick. Tells a refusal for the fee from the others.
  const std::optional<Error>& last_refusal() const { return last_refusal_; }

 private:
  explicit WatchtowerDriver(Watchtower tower) : tower_(std::move(tower)) {}

  Watchtower tower_;
  std::optional<uint32_t> csv_delay_;
  tx::OutPoint escrow_;
  uint32_t maturity_height_ = 0;
  std::optional<tx::Txid> refund_txid_;
  mutable std::optional<Error> last_refusal_;
};

// The fee the refund pays and its virtual size. Errors, Validation: "pre-armed refund bytes do
// not decode"; "refund outputs exceed the escrow amount".
Result<std::pair<uint64_t, uint64_t>> refund_parent_meta(std::span<const uint8_t> refund_bytes,
                                                         uint64_t escrow_value);

// True exactly when the refund underpays `estimate` (fee < estimate x vsize, saturating), it is
// our escrow's mempool spender, it has a Pay-to-Anchor output and no child has claimed that
// anchor yet. Any failure or missing answer gives false.
bool refund_congestion_auto(const chain::ChainView& chain, uint64_t estimate,
                            std::span<const uint8_t> refund_bytes, uint64_t escrow_value);

}  // namespace quorvane::wallet::watchtower_driver
