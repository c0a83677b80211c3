// A ChainView decorator for a loop that polls the chain once per tick: within a tick every read
// reaches the inner view at most once, and answers that only a new block can change (a confirmed
// output's height, value and script; a spend confirmed at a height) are kept across ticks until the
// tip moves (its height, or its hash at the same height). Whatever the mempool decides (unconfirmed
// outputs, spends seen in the mempool, their witnesses) and the fee reading (estimate and floor)
// are read again every tick.
//
// authoritative_funding_height always reaches the inner view: the reorganisation check compares
// it against what was seen before. node_online is the inner view's: an answer given while the
// node was unreachable, or by a reading that left a request unanswered, is never kept, so a kept
// answer was a real one, and the latest real query still decides whether the node is up.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "chain/chain_view.h"

namespace quorvane::chain {

class TickCachedView final : public ChainView {
 public:
  // `inner` must outlive the view.
  explicit TickCachedView(const ChainView& inner) : inner_(inner) {}

  // Starts a new tick: drops every per-tick answer; the next read asks the tip once and drops
  // the block-stable answers too when it moved.
  void begin_tick() const;

  Height tip_height() const override;
  // The tip this tick read (its hash all zeros when the inner view gave none).
  BlockRef tip_block() const override;
  std::optional<Height> funding_height(const OutPoint& op) const override;
  std::optional<Amount> funding_amount(const OutPoint& op) const override;
  std::optional<FeeRate> estimated_feerate_sat_vb() const override;
  FeeReading fee_reading() const override;
  std::optional<Script> funding_spk(const OutPoint& op) const override;
  SpendStatus spend_status(const OutPoint& op) const override;
  // The outputs this tick (or, confirmed, this tip) already answered come from there; the rest are
  // read from the inner view together, and kept as spend_status keeps them when answered.
  std::vector<SpendReading> spend_statuses(std::span<const OutPoint> ops) const override;
  std::optional<Txid> spend_txid(const OutPoint& op) const override;
  std::optional<FundingReading> verified_funding_reading(const OutPoint& op) const override;
  std::optional<Height> authoritative_funding_height(const OutPoint& op) const override;
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint& op) const override;
  // Read live every time: the reorganisation checks compare them with what was seen before.
  std::optional<BlockHash> block_hash_at(Height height) const override {
    return inner_.block_hash_at(height);
  }
  std::optional<std::vector<uint8_t>> indexed_tx(const Txid& txid) const override {
    return inner_.indexed_tx(txid);
  }
  BlockStanding block_standing(const BlockHash& hash, Height height) const override {
    return inner_.block_standing(hash, height);
  }
  std::optional<BlockRef> spend_block(const OutPoint& op) const override {
    return inner_.spend_block(op);
  }
  std::optional<std::vector<uint8_t>> funding_tx_bytes(const OutPoint& op) const override {
    return inner_.funding_tx_bytes(op);
  }
  std::optional<MempoolPackage> mempool_package(const Txid& txid) const override {
    return inner_.mempool_package(txid);
  }
  // Both read the inner view every time: only a rebuild from a possession record asks them.
  std::optional<std::vector<uint8_t>> spending_tx(const OutPoint& op) const override {
    return inner_.spending_tx(op);
  }
  std::vector<OutPoint> block_outputs_paying(Height height, const Script& spk) const override {
    return inner_.block_outputs_paying(height, spk);
  }
  bool node_online() const override { return inner_.node_online(); }
  uint64_t unanswered_requests() const override { return inner_.unanswered_requests(); }
  std::optional<std::string> last_rpc_error() const override { return inner_.last_rpc_error(); }
  Result<Txid> broadcast(std::span<const uint8_t> raw_tx) const override;
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t> parent,
                                               std::span<const uint8_t> child) const override;

 private:
  // One map per operation; a value is present once the inner view answered it.
  struct Answers {
    std::map<OutPoint, std::optional<Height>> funding_height;
    std::map<OutPoint, std::optional<Amount>> funding_amount;
    std::map<OutPoint, std::optional<Script>> funding_spk;
    std::map<OutPoint, SpendStatus> spend_status;
    std::map<OutPoint, std::optional<Txid>> spend_txid;
    std::map<OutPoint, std::optional<FundingReading>> verified_reading;
    std::map<OutPoint, std::optional<std::array<uint8_t, 64>>> witness_sig;
  };

  // Everything below runs with mu_ held.
  BlockRef tick_tip() const;
  // Whether the output's confirmation / its spender's confirmation is a block-stable answer.
  bool funding_confirmed(const OutPoint& op) const;
  bool spend_confirmed(const OutPoint& op) const;
  // The answer of `read` for `op` out of the block-stable answers, then this tick's, else from the
  // inner view; `stable` says whether an answer may outlive the tick.
  template <class T, class Read, class Stable>
  T memo(std::map<OutPoint, T> Answers::*slot, const OutPoint& op, Read read,
         Stable stable) const;

  const ChainView& inner_;
  mutable std::mutex mu_;
  mutable std::optional<BlockRef> tick_tip_;
  mutable std::optional<FeeReading> tick_fee_;
  // The tip (height and hash) the block-stable answers were read at: a block of more work at the
  // same height takes back what the one it replaced confirmed, so the hash counts too.
  mutable std::optional<BlockRef> stable_tip_;
  mutable Answers tick_;
  mutable Answers stable_;
};

}  // namespace quorvane::chain
