/*
 * Drives one swap's refund guard. arm records the refund's txid, relative delay and stored
 * maturity, then hands the refund to a Watchtower. Each tick reads the escrow's spend state from a
 * ChainView and asks the tower to poll only once the escrow is unspent, funded and past maturity.
 * Two free functions work out the refund's fee and size, and whether a refund sitting in the
 * mempool underpays an estimate while its anchor output is still unclaimed.
 */
#include "wallet/swap/watchtower_driver.h"
#include "saturating.h"

#include <algorithm>
#include <limits>

#include "tx/transaction.h"

namespace quorvane::wallet::watchtower_driver {
namespace {

using Tag = chain::SpendStatus::Tag;

// Output script that refund_congestion_auto matches byte for byte to find the refund's anchor
// output.
const std::array<uint8_t, 4> kAnchorScript{0x51, 0x02, 0x4e, 0x73};


}  // namespace

std::ostream& operator<<(std::ostream& os, WatchtowerTick t) {
  switch (t) {
    case WatchtowerTick::Waiting:
      return os << "Waiting";
    case WatchtowerTick::RefundFired:
      return os << "RefundFired";
    case WatchtowerTick::RefundPending:
      return os << "RefundPending";
    case WatchtowerTick::EscrowResolved:
      return os << "EscrowResolved";
  }
  // Reached only for values outside the four named enumerators, which print with their number,
  // e.g. WatchtowerTick(7).
  return os << "WatchtowerTick(" << int(t) << ")";
}

Result<WatchtowerDriver> WatchtowerDriver::arm(PreArmedRefund refund, const tx::OutPoint& escrow,
                                               const WatchtowerReceipt& receipt) {
  // Txid, delay and maturity are read here because the refund is moved into the tower below. An
  // undecodable refund leaves the txid empty, so tick never reports a mempool spender as ours.
  std::optional<tx::Txid> txid;
  if (auto decoded = tx::Transaction::decode(refund.signed_tx())) txid = decoded->txid();
  const std::optional<uint32_t> csv = refund.relative_delay();
  const uint32_t maturity = refund.maturity();
  Watchtower tower = QV_TRY(Watchtower::arm(std::move(refund), escrow, receipt));
  WatchtowerDriver d(std::move(tower));
  d.csv_delay_ = csv;
  d.escrow_ = escrow;
  d.maturity_height_ = maturity;
  d.refund_txid_ = txid;
  return d;
}

Result<WatchtowerTick> WatchtowerDriver::tick(const chain::ChainView& chain,
                                              bool look_in_mempool) const {
  // Cleared first so a refusal never outlives the tick that produced it; the member is mutable
  // because tick is const.
  last_refusal_.reset();
  const auto status = chain.spend_status(escrow_);
  if (status.tag == Tag::Confirmed) return WatchtowerTick::EscrowResolved;
  if (status.tag == Tag::InMempool) {
    // refund_txid_ is known to be set here, so a spend_txid the view cannot answer never compares
    // equal.
    if (look_in_mempool && refund_txid_ && chain.spend_txid(escrow_) == refund_txid_) {
      return WatchtowerTick::RefundPending;
    }
    return WatchtowerTick::Waiting;
  }
  const auto funded_at = chain.funding_height(escrow_);
  if (!funded_at) return WatchtowerTick::Waiting;
  uint32_t maturity = maturity_height_;
  if (csv_delay_) {
    // Computed in 64 bits and clamped. Funded at 800 with a delay of 144 gives 944; a sum above
    // 2^32-1 becomes 2^32-1 instead of wrapping to a low height.
    const uint64_t m = uint64_t{*funded_at} + *csv_delay_;
    maturity = static_cast<uint32_t>(std::min<uint64_t>(m, std::numeric_limits<uint32_t>::max()));
  }
  if (chain.tip_height() < maturity) return WatchtowerTick::Waiting;
  // The tower re-checks the escrow and the refund's own maturity before it broadcasts.
  auto fired = tower_.poll(chain);
  // A successful poll yields true when the tower broadcast the refund and false when it declined,
  // which is reported as Waiting.
  if (fired) return *fired ? WatchtowerTick::RefundFired : WatchtowerTick::Waiting;
  // Rpc errors leave last_refusal_ empty, so a caller can tell an unreachable node from a policy
  // refusal.
  if (fired.error().kind() == ErrorKind::Rpc) return WatchtowerTick::Waiting;
  last_refusal_ = std::move(fired).error();
  return WatchtowerTick::RefundPending;
}

Result<std::pair<uint64_t, uint64_t>> refund_parent_meta(std::span<const uint8_t> refund_bytes,
                                                         uint64_t escrow_value) {
  auto decoded = tx::Transaction::decode(refund_bytes);
  if (!decoded) return fail(Error::validation("pre-armed refund bytes do not decode"));
  uint64_t sum = 0;
  for (const auto& out : decoded->outputs) {
    // The running sum fails on overflow or once it passes the escrow value, so escrow_value - sum
    // below cannot underflow.
    if (__builtin_add_overflow(sum, out.value, &sum) || sum > escrow_value) {
      return fail(Error::validation("refund outputs exceed the escrow amount"));
    }
  }
  // Fee is the escrow value less all outputs, e.g. escrow 100000 and outputs totalling 99000 give
  // 1000, paired with the decoded vsize.
  return std::pair{escrow_value - sum, decoded->vsize()};
}

bool refund_congestion_auto(const chain::ChainView& chain, uint64_t estimate,
                            std::span<const uint8_t> refund_bytes, uint64_t escrow_value) {
  auto meta = refund_parent_meta(refund_bytes, escrow_value);
  // A fee that already covers estimate × vsize needs no bump; sat_mul keeps the product from
  // wrapping. Fee 1000 against 5 × 150 = 750 returns false here.
  if (!meta || meta->first >= sat_mul(estimate, meta->second)) return false;
  auto refund = tx::Transaction::decode(refund_bytes);
  if (!refund || refund->inputs.empty()) return false;
  // Input 0's prevout is taken as the escrow, and the refund must be that outpoint's current
  // mempool spender.
  const tx::OutPoint& escrow = refund->inputs[0].prevout;
  const tx::Txid txid = refund->txid();
  if (chain.spend_status(escrow).tag != Tag::InMempool) return false;
  if (chain.spend_txid(escrow) != txid) return false;
  const auto& outs = refund->outputs;
  auto anchor = std::find_if(outs.begin(), outs.end(), [](const tx::TxOut& o) {
    return std::ranges::equal(o.script_pubkey, kAnchorScript);
  });
  if (anchor == outs.end()) return false;
  // The anchor's position among the outputs is its vout.
  const tx::OutPoint anchor_op{txid, static_cast<uint32_t>(anchor - outs.begin())};
  // An unspent anchor means no child transaction has claimed it yet.
  return chain.spend_status(anchor_op).tag == Tag::Unspent;
}

}  // namespace quorvane::wallet::watchtower_driver
