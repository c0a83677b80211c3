#include "wallet/swap/reorg.h"

#include "encoding/hex.h"

namespace quorvane::wallet::reorg {

std::string ReorgSignal::describe(std::span<const uint8_t, 32> swap_session_id) const {
  const std::string id = encoding::to_hex(swap_session_id);
  if (kind == Kind::Unconfirmed) {
    return std::string("reorg detected: ") +
           (escrow == Escrow::Ours ? "our escrow" : "the swept escrow") + " funding for " + id +
           " un-confirmed; HOLDING until it re-confirms (a reorg can only delay an exit, never "
           "fire one early)";
  }
  return "reorg detected: swept-escrow funding for " + id + " re-confirmed at height " +
         std::to_string(now) + " (was " + std::to_string(was) +
         "); refund maturity re-derives from the current chain";
}

std::optional<ReorgSignal> observe(const store::SwapRecord* record, const chain::ChainView& chain) {
  if (record == nullptr || record->sweep_escrow_height == 0 ||
      record->phase == store::SwapPhase::Completed || record->phase == store::SwapPhase::Refunded) {
    return std::nullopt;
  }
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
