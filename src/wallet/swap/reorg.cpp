#include "wallet/swap/reorg.h"

#include <algorithm>

#include "encoding/hex.h"

namespace quorvane::wallet::reorg {

namespace {

using store::SwapPhase;

// A kept exit's block still at its height, or the exit left the chain. Exits settled deep are
// the start-up check's: nothing is asked.
std::optional<ReorgSignal> kept_exit(const store::SwapRecord& r, const chain::ChainView& chain,
                                     uint32_t settled_depth) {
  const auto& exit = *r.settled_exit;
  if (!exit.block_hash) return std::nullopt;
  const uint32_t tip = chain.tip_height();
  if (tip >= exit.height && tip - exit.height + 1 >= settled_depth) return std::nullopt;
  const auto at = chain.block_hash_at(exit.height);
  if (at == exit.block_hash) return std::nullopt;
  // A node that said nothing proves nothing.
  if (!chain.node_online()) return std::nullopt;
  // No block at that height in its best chain: the node says whether it knows the exit's block
  // outside that chain (a reorganisation, whatever the heights) or does not know it yet.
  if (!at && chain.block_standing(*exit.block_hash, exit.height).kind !=
                 chain::BlockStanding::Kind::OffBestChain)
    return std::nullopt;
  using E = ReorgSignal::Exit;
  return ReorgSignal::exit_left(exit.escrow == r.their_escrow ? E::Completion
                                : exit.escrow == r.our_escrow ? E::Refund
                                                              : E::UnitSpend);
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
      return std::string("ALARM: reorg detected: ") +
             (exit == Exit::Completion ? "our completion"
              : exit == Exit::Refund   ? "our refund"
                                       : "the spend of our unit") +
             " for " + id +
             " is no longer confirmed on the chain — run `recover` to send it again (a running "
             "swap, serve or watch process of this wallet does so by itself)";
  }
  return {};
}

std::optional<ReorgSignal> observe(const store::SwapRecord* record, const chain::ChainView& chain,
                                   uint32_t settled_depth) {
  if (record == nullptr) return std::nullopt;
  if (record->settled_exit) return kept_exit(*record, chain, settled_depth);
  if (record->sweep_escrow_height == 0 || record->phase == SwapPhase::Completed ||
      record->phase == SwapPhase::Refunded)
    return std::nullopt;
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
