// A view that forwards every question to another and runs `after_package` right after each
// package the source took: where a test makes the wallet's next write fail, between the lease of
// a CPFP child's coins and the record of the child.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chain/chain_view.h"

namespace quorvane::testing {

// Every override except submit_package returns the inner view's answer unchanged, so a test sees
// the source's state, counters and scripted failures as if it queried the source directly.
class AfterPackageView final : public chain::ChainView {
 public:
  // Holds only a reference: the inner view must outlive this one, and scripting done on it later
  // shows through at once.
  explicit AfterPackageView(const chain::ChainView& inner) : inner_(inner) {}
  // Empty by default, and then packages pass through with no extra step; a test may set it at any
  // time before the package it targets is submitted.
  std::function<void()> after_package;

  chain::Height tip_height() const override { return inner_.tip_height(); }
  chain::BlockRef tip_block() const override { return inner_.tip_block(); }
  std::optional<chain::Height> funding_height(const tx::OutPoint& op) const override {
    return inner_.funding_height(op);
  }
  std::optional<chain::Amount> funding_amount(const tx::OutPoint& op) const override {
    return inner_.funding_amount(op);
  }
  std::optional<chain::FeeRate> estimated_feerate_sat_vb() const override {
    return inner_.estimated_feerate_sat_vb();
  }
  chain::FeeReading fee_reading() const override { return inner_.fee_reading(); }
  std::optional<chain::Script> funding_spk(const tx::OutPoint& op) const override {
    return inner_.funding_spk(op);
  }
  chain::SpendStatus spend_status(const tx::OutPoint& op) const override {
    return inner_.spend_status(op);
  }
  std::vector<chain::SpendReading> spend_statuses(
      std::span<const tx::OutPoint> ops) const override {
    return inner_.spend_statuses(ops);
  }
  std::optional<chain::Txid> spend_txid(const tx::OutPoint& op) const override {
    return inner_.spend_txid(op);
  }
  std::optional<chain::FundingReading> verified_funding_reading(
      const tx::OutPoint& op) const override {
    return inner_.verified_funding_reading(op);
  }
  std::optional<chain::Height> authoritative_funding_height(const tx::OutPoint& op) const override {
    return inner_.authoritative_funding_height(op);
  }
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(
      const tx::OutPoint& op) const override {
    return inner_.spending_witness_sig(op);
  }
  std::optional<chain::BlockHash> block_hash_at(chain::Height h) const override {
    return inner_.block_hash_at(h);
  }
  chain::BlockStanding block_standing(const chain::BlockHash& hash,
                                      chain::Height h) const override {
    return inner_.block_standing(hash, h);
  }
  std::optional<chain::BlockRef> spend_block(const tx::OutPoint& op) const override {
    return inner_.spend_block(op);
  }
  std::optional<std::vector<uint8_t>> funding_tx_bytes(const tx::OutPoint& op) const override {
    return inner_.funding_tx_bytes(op);
  }
  std::optional<std::vector<uint8_t>> indexed_tx(const chain::Txid& txid) const override {
    return inner_.indexed_tx(txid);
  }
  std::optional<chain::MempoolPackage> mempool_package(const chain::Txid& txid) const override {
    return inner_.mempool_package(txid);
  }
  std::optional<std::vector<uint8_t>> spending_tx(const tx::OutPoint& op) const override {
    return inner_.spending_tx(op);
  }
  std::vector<tx::OutPoint> block_outputs_paying(chain::Height h,
                                                 const chain::Script& spk) const override {
    return inner_.block_outputs_paying(h, spk);
  }
  bool node_online() const override { return inner_.node_online(); }
  uint64_t unanswered_requests() const override { return inner_.unanswered_requests(); }
  std::optional<std::string> last_rpc_error() const override { return inner_.last_rpc_error(); }
  // A single broadcast never runs the hook; only submit_package does.
  Result<chain::Txid> broadcast(std::span<const uint8_t> raw) const override {
    return inner_.broadcast(raw);
  }
  Result<std::pair<chain::Txid, chain::Txid>> submit_package(
      std::span<const uint8_t> parent, std::span<const uint8_t> child) const override {
    // The hook runs after the inner view has answered and before the caller sees the result, on
    // the caller's thread, so whatever it arranges is already in place for the caller's next step.
    auto sent = inner_.submit_package(parent, child);
    // Only a truthy result runs it: a failed package, including one the source was scripted to
    // fail, leaves the hook unrun, while each successful package runs it again. If the hook
    // throws, the exception reaches the caller in place of the result.
    if (sent && after_package) after_package();
    // The inner result is returned unchanged whether or not the hook ran.
    return sent;
  }

 private:
  // Forwarding goes through const calls only, so this view never changes the source itself.
  const chain::ChainView& inner_;
};

}  // namespace quorvane::testing
