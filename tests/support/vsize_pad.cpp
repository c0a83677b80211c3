#include "support/vsize_pad.h"

namespace quorvane::testing {

std::optional<tx::Transaction> pad_to_vsize(tx::Transaction tx, uint64_t target_vsize) {
  if (tx.inputs.empty()) return std::nullopt;
  const uint64_t current = tx.vsize();
  if (current == target_vsize) return tx;
  if (current > target_vsize) return std::nullopt;

  // vsize = ceil(weight / 4), so any weight in (4(t-1), 4t] gives t. A witness byte weighs 1;
  // aiming at 4t - 2 leaves room for the 2 extra length-prefix bytes when the element's size
  // crosses a CompactSize boundary.
  auto& witness = tx.inputs[0].witness;
  witness.emplace_back();
  const uint64_t aim = 4 * target_vsize - 2;
  for (int round = 0; round < 4; ++round) {
    const uint64_t w = tx.weight();
    if (tx.vsize() == target_vsize) return tx;
    auto& pad = witness.back();
    if (w < aim) {
      pad.resize(pad.size() + (aim - w), 0x00);
    } else {
      const uint64_t over = w - aim;
      if (over > pad.size()) return std::nullopt;
      pad.resize(pad.size() - over);
    }
  }
  if (tx.vsize() == target_vsize) return tx;
  return std::nullopt;
}

}  // namespace quorvane::testing
