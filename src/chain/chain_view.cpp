#include "chain/chain_view.h"

namespace quorvane::chain {

Error node_unanswered(const ChainView& chain) {
  return Error::rpc("node did not answer (" + chain.last_rpc_error().value_or("no detail") + ")");
}

bool broadcast_outcome_unknown(const ChainView& chain, uint64_t unanswered_before) {
  return chain.unanswered_requests() != unanswered_before;
}

}  // namespace quorvane::chain
