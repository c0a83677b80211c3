// A scriptable ChainView for protocol tests. Every answer comes from plain maps that the test
// fills (all under one mutex, so a view may be shared between the two parties' threads); every
// operation counts its calls, and broadcast / submit_package can be scripted to fail.
//
// The three operations with default bodies (estimated_feerate_sat_vb, verified_funding_reading,
// authoritative_funding_height) keep ChainView's defaults unless the test sets an override.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain_view.h"

namespace quorvane::testing {

using chain::Amount;
using chain::Height;
using chain::OutPoint;
using chain::Script;
using chain::SpendStatus;
using chain::Txid;

class FakeChain : public chain::ChainView {
 public:
  enum Op : size_t {
    kTip,
    kFundingHeight,
    kFundingAmount,
    kFeeRate,
    kFundingSpk,
    kSpendStatus,
    kSpendTxid,
    kVerifiedReading,
    kAuthoritativeHeight,
    kWitnessSig,
    kBlockHash,
    kSpendBlock,
    kFundingTx,
    kBroadcast,
    kSubmitPackage,
    kOpCount
  };

  // --- scripting (thread-safe) ---
  void set_tip(Height h);
  // A confirmed output: its height and, when given, value and scriptPubKey.
  void confirm(const OutPoint& op, Height h, std::optional<Amount> value = std::nullopt,
               std::optional<Script> spk = std::nullopt);
  void unconfirm(const OutPoint& op);
  void set_fee_rate(std::optional<uint64_t> rate);
  // The node's relay floor that fee_reading reports beside the estimate (none by default).
  void set_fee_floor(std::optional<uint64_t> floor);
  // Records a spender of `op`: its status, txid and (for key-path spends) the 64-byte signature.
  void set_spend(const OutPoint& op, SpendStatus status, std::optional<Txid> txid = std::nullopt,
                 std::optional<std::array<uint8_t, 64>> witness_sig = std::nullopt);
  // An override for authoritative_funding_height (a live height that differs from the pinned
  // one); nothing restores the default.
  void set_authoritative(const OutPoint& op, std::optional<Height> h);
  // Block hashes: every height up to the tip has one, made up from the height and its branch;
  // `reorganise_from(h)` gives every block at h and above a new hash, as a reorganisation does,
  // and the node keeps knowing the blocks that left (block_standing).
  void reorganise_from(Height h);
  // The transaction that creates `op` (funding_tx_bytes answers it); nothing by default.
  void set_funding_tx(const OutPoint& op, std::vector<uint8_t> bytes);
  // The next broadcast calls fail with these errors, one per call, before any succeeds again.
  void fail_next_broadcasts(std::vector<Error> errors);
  void fail_next_packages(std::vector<Error> errors);
  // While set, the view answers like one whose node is unreachable: every read folds into its
  // absent answer (the tip stays as set), every broadcast fails unanswered, and each counts as
  // an unanswered request.
  void set_unreachable(bool down);
  // The next broadcast reaches the chain (it is recorded as accepted) but its answer is lost:
  // it fails like a reply that never came and counts as unanswered.
  void lose_next_broadcast_reply();

  // --- observation ---
  size_t calls(Op op) const;
  size_t total_calls() const;
  std::vector<std::vector<uint8_t>> broadcasts() const;  // every transaction that was accepted
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> packages() const;

  // --- ChainView ---
  bool node_online() const override;
  uint64_t unanswered_requests() const override;
  std::optional<std::string> last_rpc_error() const override;
  Height tip_height() const override;
  // Counted as a tip read (kTip); the hash changes with reorganise_from.
  chain::BlockRef tip_block() const override;
  std::optional<Height> funding_height(const OutPoint& op) const override;
  std::optional<Amount> funding_amount(const OutPoint& op) const override;
  std::optional<chain::FeeRate> estimated_feerate_sat_vb() const override;
  chain::FeeReading fee_reading() const override;
  std::optional<Script> funding_spk(const OutPoint& op) const override;
  SpendStatus spend_status(const OutPoint& op) const override;
  std::optional<Txid> spend_txid(const OutPoint& op) const override;
  std::optional<chain::FundingReading> verified_funding_reading(const OutPoint& op) const override;
  std::optional<Height> authoritative_funding_height(const OutPoint& op) const override;
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(const OutPoint& op) const override;
  std::optional<chain::BlockHash> block_hash_at(Height height) const override;
  // In the best chain while block_hash_at(height) is `hash`; OffBestChain for a block
  // reorganise_from took out (the tip may stand below it: a shorter branch); NotKnownYet for any
  // other (a node behind). Counted as a block hash read.
  chain::BlockStanding block_standing(const chain::BlockHash& hash, Height height) const override;
  // The block of a spend set confirmed, at its height.
  std::optional<chain::BlockRef> spend_block(const OutPoint& op) const override;
  std::optional<std::vector<uint8_t>> funding_tx_bytes(const OutPoint& op) const override;
  // Answers the transaction's txid (a stand-in double SHA-256 for bytes that do not decode).
  // Accepting the same bytes twice succeeds twice with the same id.
  Result<Txid> broadcast(std::span<const uint8_t> raw_tx) const override;
  Result<std::pair<Txid, Txid>> submit_package(std::span<const uint8_t> parent,
                                               std::span<const uint8_t> child) const override;

 private:
  void count(Op op) const { ++calls_[op]; }
  // Counts the call and, while unreachable, an unanswered request; true when unreachable.
  bool down(Op op) const;
  chain::BlockHash hash_at(Height h) const;

  struct Output {
    Height height = 0;
    std::optional<Amount> value;
    std::optional<Script> spk;
  };
  struct Spend {
    SpendStatus status;
    std::optional<Txid> txid;
    std::optional<std::array<uint8_t, 64>> sig;
  };

  mutable std::mutex mu_;
  mutable std::array<size_t, kOpCount> calls_{};
  Height tip_ = 0;
  std::optional<uint64_t> fee_rate_;
  std::optional<uint64_t> fee_floor_;
  std::map<OutPoint, Output> outputs_;
  std::map<OutPoint, Spend> spends_;
  std::map<OutPoint, std::optional<Height>> authoritative_;
  std::map<Height, uint32_t> branches_;  // first height of each branch -> its number
  std::set<chain::BlockHash> left_;      // blocks reorganise_from took out (still known)
  std::map<OutPoint, std::vector<uint8_t>> funding_txs_;
  bool unreachable_ = false;
  mutable bool lose_reply_ = false;
  mutable bool online_ = true;
  mutable uint64_t unanswered_ = 0;
  mutable std::optional<std::string> last_error_;
  mutable std::deque<Error> broadcast_failures_;
  mutable std::deque<Error> package_failures_;
  mutable std::vector<std::vector<uint8_t>> broadcasts_;
  mutable std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> packages_;
};

}  // namespace quorvane::testing
