#include "wallet/swap/reorg.h"

#include <algorithm>

#include "encoding/hex.h"
#include "wallet/swap/backstop_driver.h"

namespace quorvane::wallet::reorg {

namespace {

using Tag = chain::SpendStatus::Tag;
using store::SwapPhase;

// Whether a finished record's own exit is still the confirmed spend the record says it is.
std::optional<ReorgSignal> finished_exit(const store::SwapRecord& r,
                                         const chain::ChainView& chain) {
  if (r.phase == SwapPhase::Completed) {
    if (!r.their_escrow || !r.completion || r.completion->size() != 64) return std::nullopt;
    const auto sig = chain.spend_status(*r.their_escrow).tag == Tag::Confirmed
                         ? chain.spending_witness_sig(*r.their_escrow)
                         : std::nullopt;
    if (sig && std::equal(sig->begin(), sig->end(), r.completion->begin())) return std::nullopt;
    return ReorgSignal::exit_left(ReorgSignal::Exit::Completion);
  }
  // A refund can only have left the chain while the escrow it spends is still there.
  const auto refund = backstop_driver::our_refund_txid(r);
  if (!refund || !r.our_escrow || !chain.authoritative_funding_height(*r.our_escrow))
    return std::nullopt;
  if (chain.spend_status(*r.our_escrow).tag == Tag::Confirmed &&
      chain.spend_txid(*r.our_escrow) == refund)
    return std::nullopt;
  return ReorgSignal::exit_left(ReorgSignal::Exit::Refund);
}

}  // namespace

std::string ReorgSignal::describe(std::span<const uint8_t, 32> swap_session_id) const {
  const std::string id = encoding::to_hex(swap_session_id);
  switch (kind) {
    case Kind::Unconfirmed:
      return std::string("reorg detected: ") +
             (escrow == Escrow::Ours ? "our escrow" : "the swept escrow") + " funding for " + id +
             " un-confirmed; HOLDING until it re-confirms (a reorg can only delay an exit, never "
             "fire one early)";
    case Kind::Reconfirmed:
      return "reorg detected: swept-escrow funding for " + id + " re-confirmed at height " +
             std::to_string(now) + " (was " + std::to_string(was) +
             "); refund maturity re-derives from the current chain";
    case Kind::ExitLeft:
      return std::string("ALARM: reorg detected: our ") +
             (exit == Exit::Completion ? "completion" : "refund") + " for " + id +
             " is no longer confirmed on the chain — run `recover` to send it again (a running "
             "swap or serve process of this wallet does so by itself)";
  }
  return {};
}

std::optional<ReorgSignal> observe(const store::SwapRecord* record, const chain::ChainView& chain) {
  if (record == nullptr || record->settled_exit) return std::nullopt;
  if (record->phase == SwapPhase::Completed || record->phase == SwapPhase::Refunded)
    return finished_exit(*record, chain);
  if (record->sweep_escrow_height == 0) return std::nullopt;
  if (record->our_escrow && !chain.authoritative_funding_height(*record->our_escrow)) {
    return ReorgSignal::unconfirmed(ReorgSignal::Escrow::Ours);
  }
  if (record->their_escrow) {
    const auto h = chain.authoritative_funding_height(*record->their_escrow);
    if (!h) return ReorgSignal::unconfirmed(ReorgSignal::Escrow::Swept);
    if (*h != record->sweep_escrow_height) {
      return ReorgSignal::reconfirmed(record->sweep_escrow_height, *h);
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::wallet::reorg
