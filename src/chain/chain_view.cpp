/*
 * Default batch and block-placement reads for ChainView, plus two error helpers; each tells a
 * failed read from a real absent answer by comparing the unanswered_requests count before and
 * after.
 */
#include "chain/chain_view.h"

namespace quorvane::chain {

std::vector<SpendReading> ChainView::spend_statuses(std::span<const OutPoint> ops) const {
  std::vector<SpendReading> out;
  out.reserve(ops.size());
  for (const OutPoint& op : ops) {
    const uint64_t before = unanswered_requests();
    const SpendStatus s = spend_status(op);
    // Answered only when this output's read left the count unchanged.
    out.push_back({s, unanswered_requests() == before});
  }
  return out;
}

BlockStanding ChainView::block_standing(const BlockHash& hash, Height height) const {
  using K = BlockStanding::Kind;
  const uint64_t before = unanswered_requests();
  const auto at = block_hash_at(height);
  const Height tip = tip_height();
  // Checked first, because a failed read also yields an absent hash.
  if (unanswered_requests() != before) return {K::NoAnswer, 0, tip};
  if (at) return {*at == hash ? K::InBestChain : K::OffBestChain, height, tip};
  // An absent hash at or below the tip means the source cannot say; e.g. height 100 with tip 90
  // gives NotKnownYet.
  return {height > tip ? K::NotKnownYet : K::NoAnswer, 0, tip};
}

Error node_unanswered(const ChainView& chain) {
  return Error::rpc("node did not answer (" + chain.last_rpc_error().value_or("no detail") + ")");
}

bool broadcast_outcome_unknown(const ChainView& chain, uint64_t unanswered_before) {
  return chain.unanswered_requests() != unanswered_before;
}

}  // namespace quorvane::chain
