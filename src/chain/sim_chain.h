// An in-memory blockchain and mempool behind the ChainView interface, for tests and tools:
// funding outputs confirmed at chosen heights, a mempool with replacement by fee, BIP-68 height
// locks, the relay policy of chain/policy.h, one-parent-one-child package relay, block mining
// and reorganisations (rewinds, un-confirmation and re-confirmation of outputs and spends).
//
// No scripts or signatures are checked: the chain tracks values, spends and relay policy only.
// A SimChain is a shared handle: copies refer to the same chain, and every operation holds the
// chain's one mutex for its whole run, so handles may be used from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "chain/chain_view.h"
#include "chain/policy.h"
#include "error.h"

namespace quorvane::chain::sim_chain {

// An amount of 2^64 - 1 on a funded output means that the caller gave none (`fund`).
inline constexpr Amount UNKNOWN_AMOUNT = UINT64_MAX;

// The chain's state; defined beside the implementation.
struct Inner;

// The error a policy violation is reported as by broadcast and submit_package
// ("policy: dust output", "policy: min relay fee not met", ...). The violation's own details
// are not carried.
Error violation_error(const policy::PolicyViolation& v);

class SimChain final : public ChainView {
 public:
  // An empty chain whose tip is `tip`, with a congestion floor of 0.
  explicit SimChain(Height tip = 0);

  // --- Building the chain (each operation locks, acts, unlocks) ---

  // Confirms `op` at `height` with no known amount (funding_amount answers 2^64 - 1), replacing
  // any entry. The tip is not changed.
  void fund(const OutPoint& op, Height height) const;
  // Confirms `op` at `height` with `amount`, replacing any entry. The tip is not changed.
  void fund_with_amount(const OutPoint& op, Height height, Amount amount) const;
  // As fund_with_amount, and records a synthetic version-3 funding transaction under op.txid
  // (whatever its own hash) whose output op.vout is (amount, spk), preceded by empty
  // zero-value placeholders, so funding_spk can answer. Refuses (Validation, nothing changed)
  // an index no transaction could have, which would make the placeholder list unbounded.
  Status fund_with_spk(const OutPoint& op, Height height, Amount amount, Script spk) const;
  // The smallest absolute fee (of a transaction, or a package's total) the mempool accepts.
  void set_congestion(Amount floor) const;
  // Adds one block holding every mempool transaction; their outputs become funded at the new
  // tip. The tip saturates at 2^32 - 1.
  void mine() const;
  // Raises the tip by n (saturating) without confirming anything.
  void advance(Height n) const;
  // rewind_to(tip - n), floored at 0; tip read and rewind done under one lock.
  void rewind(Height n) const;
  // Reorganises down to height h (nothing when h >= tip): spends confirmed above h return to
  // the mempool, outputs funded above h become unconfirmed until mined or reconfirmed again.
  void rewind_to(Height h) const;
  // When the spend of `op` is in the mempool, its spender and every descendant leave it.
  void evict(const OutPoint& op) const;
  // Clears the confirmation height of the spend of `op` (spender and fee are kept).
  void unconfirm_spend(const OutPoint& op) const;
  // Takes a funded output off the chain, keeping its amount for a later reconfirmation.
  void unconfirm_funding(const OutPoint& op) const;
  // Confirms again at `height` an output taken off the chain (or moves a funded one); raises the
  // tip to `height` when it is below. Nothing when the output was never funded.
  void reconfirm_funding_at(const OutPoint& op, Height height) const;

  // --- ChainView ---

  Height tip_height() const override;
  BlockRef tip_block() const override;
  std::optional<Height> funding_height(const OutPoint& op) const override;
  // 2^64 - 1 after `fund`.
  std::optional<Amount> funding_amount(const OutPoint& op) const override;
  // The output's script when the chain holds the transaction that created it (mined, or
  // recorded by fund_with_spk) and the output is funded.
  std::optional<Script> funding_spk(const OutPoint& op) const override;
  SpendStatus spend_status(const OutPoint& op) const override;
  std::optional<Txid> spend_txid(const OutPoint& op) const override;
  // First 64 bytes of the first witness element of the spender's input that spends `op`, when
  // that element holds at least 64 bytes.
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint& op) const override;
  // Hashes made up per height and branch: a rewind gives every block above its height a new one.
  std::optional<BlockHash> block_hash_at(Height height) const override;
  std::optional<BlockRef> spend_block(const OutPoint& op) const override;
  // The chain's copy of the transaction (mined, in the mempool, or recorded by fund_with_spk).
  std::optional<std::vector<uint8_t>> funding_tx_bytes(const OutPoint& op) const override;
  // The spender of `op` as broadcast (mempool or mined).
  std::optional<std::vector<uint8_t>> spending_tx(const OutPoint& op) const override;
  // The funded outputs confirmed at `height` whose transaction the chain holds and whose script
  // is `spk`.
  std::vector<OutPoint> block_outputs_paying(Height height, const Script& spk) const override;
  // Decodes, resolves inputs (BIP-68 height locks; time locks are refused), checks conflicts
  // (replacement needs a strictly higher fee than each conflicting spender, whose descendants
  // leave with it), the relay policy and the congestion floor, then enters the mempool.
  // Rebroadcasting a known transaction succeeds and changes nothing. A refusal changes nothing.
  Result<Txid> broadcast(std::span<const uint8_t> raw_tx) const override;
  // One parent and one child spending it, accepted together or not at all: the parent may pay
  // below the minimum relay fee (and carry one ephemeral dust output the child spends) when the
  // two together pay at least 1 sat/vB and the congestion floor. Answers (parent id, child id).
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t> parent,
                                               std::span<const uint8_t> child) const override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::chain::sim_chain

namespace quorvane::chain {
using sim_chain::SimChain;
}  // namespace quorvane::chain
