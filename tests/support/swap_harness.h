// Pieces for whole-swap runs in one process: two wallets on their own threads, a loopback TCP
// link between them, one simulated chain and a miner on the caller's thread.
//
// - ChainLog / WalletView: every wallet reaches the chain through its own view, which forwards to
//   the shared SimChain, logs every transaction the chain accepted, and can refuse broadcasts
//   (a wallet that crashed before its transaction left).
// - PeerLink: a TcpTransport that can be cut (the peer vanishes) after a chosen number of sent
//   frames or at any moment from another thread.
// - StepGate and Miner: lock-step between the wallets' poll loops and the chain. A block is
//   mined only once every live wallet finished a step begun after the previous block, so every
//   wallet sees every height; the miner can pick the height at which both escrows confirm so
//   that the chain-assigned role agrees (or not) with the key order.
// - verify_chain_signatures: the simulated chain checks no scripts, so the harness checks every
//   key-path and script-path signature of every logged transaction against BIP-341.
//
// Nothing here uses GoogleTest, so the benchmarks can link it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chain/sim_chain.h"
#include "error.h"
#include "settlement/transport.h"
#include "tx/outpoint.h"
#include "tx/transaction.h"
#include "wallet/peer/transport.h"

namespace quorvane::testing {

// Every transaction the chain accepted through any WalletView, in order, each once.
class ChainLog {
 public:
  void add(std::span<const uint8_t> raw);
  std::vector<std::vector<uint8_t>> all() const;
  uint64_t accepted() const { return accepted_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> txs_;
  std::atomic<uint64_t> accepted_{0};
};

// One wallet's window on the shared chain. `refuse` (set before the wallet's thread runs, or
// changed under the wallet's own thread) sees every transaction before it is handed over: true
// refuses it with Error::Rpc "harness: wallet is down" and nothing reaches the chain.
class WalletView final : public chain::ChainView {
 public:
  WalletView(const chain::SimChain& chain, ChainLog& log) : chain_(chain), log_(log) {}

  std::function<bool(const tx::Transaction&)> refuse;
  std::optional<chain::FeeRate> feerate;  // what estimated_feerate_sat_vb answers
  // Runs after each tip reading, with the height read (a block landing while a caller decides).
  std::function<void(chain::Height)> after_tip_read;

  chain::Height tip_height() const override {
    const chain::Height h = chain_.tip_height();
    if (after_tip_read) after_tip_read(h);
    return h;
  }
  std::optional<chain::Height> funding_height(const chain::OutPoint& op) const override {
    return chain_.funding_height(op);
  }
  std::optional<chain::Amount> funding_amount(const chain::OutPoint& op) const override {
    return chain_.funding_amount(op);
  }
  std::optional<chain::FeeRate> estimated_feerate_sat_vb() const override { return feerate; }
  std::optional<chain::Script> funding_spk(const chain::OutPoint& op) const override {
    return chain_.funding_spk(op);
  }
  chain::SpendStatus spend_status(const chain::OutPoint& op) const override {
    return chain_.spend_status(op);
  }
  std::optional<chain::Txid> spend_txid(const chain::OutPoint& op) const override {
    return chain_.spend_txid(op);
  }
  std::optional<std::array<uint8_t, 64>> spending_witness_sig(
      const chain::OutPoint& op) const override {
    return chain_.spending_witness_sig(op);
  }
  Result<chain::Txid> broadcast(std::span<const uint8_t> raw) const override;
  Result<std::pair<chain::Txid, chain::Txid>> submit_package(
      std::span<const uint8_t> parent, std::span<const uint8_t> child) const override;

 private:
  bool refused(std::span<const uint8_t> raw) const;
  const chain::SimChain& chain_;
  ChainLog& log_;
};

// A peer transport over loopback TCP that the harness can cut: `cut_after_sends` frames sent
// successfully, then the stream is shut down (the peer sees it hang up) and every later send or
// receive fails with "peer hung up". cut() does the same at once and may be called from any
// thread.
class PeerLink final : public settlement::state_machine::Transport {
 public:
  explicit PeerLink(wallet::transport::TcpTransport t) : t_(std::move(t)) {}
  ~PeerLink() override;

  Status send(std::span<const uint8_t> frame) override;
  Result<std::vector<uint8_t>> recv() override;

  void cut();
  bool is_cut() const { return cut_.load(); }
  size_t sends() const { return sends_.load(); }
  size_t recvs() const { return recvs_.load(); }

  std::optional<size_t> cut_after_sends;
  // The same counted in frames received: the frame is handed over, then the stream is cut.
  std::optional<size_t> cut_after_recvs;
  // Runs once, on the wallet's thread, just before the cut that either count asks for.
  std::function<void()> on_cut;

 private:
  wallet::transport::TcpTransport t_;
  std::atomic<bool> cut_{false};
  std::atomic<size_t> sends_{0};
  std::atomic<size_t> recvs_{0};
};

// Two connected ends over 127.0.0.1 with the given per-frame time-out.
Result<std::pair<std::unique_ptr<PeerLink>, std::unique_ptr<PeerLink>>> loopback_pair(
    std::chrono::milliseconds io_timeout);

// Lock-step between the wallets' loops and the miner. A wallet takes `begin_step` before each
// step and `end_step` after it; between steps it calls `wait_next`, which returns when the chain
// moved or after `idle` (so a wallet that waits on its peer in the same block steps again).
// No step spans a block: once the miner is ready to mine, no new step starts until it did, and
// it mines only after the steps under way ended, so every read a step makes sees one chain.
class StepGate {
 public:
  explicit StepGate(std::chrono::milliseconds idle = std::chrono::milliseconds(2)) : idle_(idle) {}

  // A wallet joins (live) or leaves (finished, vanished or crashed) the lock-step.
  void join(int id);
  void leave(int id);
  // The epoch (chain change counter) a step starts in; end_step records that the wallet
  // finished a step begun in that epoch.
  // Waits while the miner holds the gate for a block.
  uint64_t begin_step();
  void end_step(int id, uint64_t epoch);
  void wait_next(uint64_t epoch) const;

  // Miner side: waits until every live wallet finished a step begun in the current epoch (or
  // `limit` passes; false then).
  bool wait_all_stepped(std::chrono::milliseconds limit) const;
  // As wait_all_stepped, then holds new steps back and waits for the steps under way to end;
  // on true the caller changes the chain and calls advance(), which lets the wallets step again.
  // On false nothing is held.
  bool hold_for_block(std::chrono::milliseconds limit);
  void advance();
  size_t live() const;

 private:
  std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t epoch_ = 0;
  std::map<int, uint64_t> done_;  // live wallet -> last epoch whose step it finished (+1)
  size_t stepping_ = 0;           // steps begun and not yet ended
  bool held_ = false;             // the miner is about to mine: no step may begin
};

// One swap's escrow as the miner watches it: confirming both in one chosen block lets the miner
// pick the role bit.
struct WatchedEscrow {
  tx::OutPoint escrow;
  tx::OutPoint funding_coin;  // the coin the Setup spends
};

// Mines on the caller's thread in lock-step with the wallets.
class Miner {
 public:
  Miner(const chain::SimChain& chain, StepGate& gate) : chain_(chain), gate_(gate) {}

  // Asks that the block which leaves both escrows confirmed be at a height whose role-hash bit 0
  // is `bit` (1: the chain agrees with the key order). Blocks are skipped to get there.
  void pick_role_bit(WatchedEscrow a, WatchedEscrow b, int bit);

  // One lock-step block: waits for every live wallet's step, mines, advances the epoch.
  // False when a wallet did not finish its step within `limit`.
  bool block(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Mines until `done()` holds (checked before each block) or `max_blocks` blocks were mined;
  // true when done() held.
  bool run_until(const std::function<bool()>& done, uint32_t max_blocks);

  // The height at which both watched escrows confirmed (once they did).
  std::optional<uint32_t> escrows_confirmed_at() const { return confirmed_at_; }

 private:
  bool in_mempool_or_confirmed(const WatchedEscrow& e) const;
  const chain::SimChain& chain_;
  StepGate& gate_;
  std::optional<std::pair<WatchedEscrow, WatchedEscrow>> watched_;
  int bit_ = 1;
  std::optional<uint32_t> confirmed_at_;
};

// Bit 0 of the role hash for two escrow txids confirmed with baseline height s.
int role_bit(const tx::Txid& a, const tx::Txid& b, uint32_t s);

// What verify_chain_signatures found.
struct SignatureReport {
  size_t key_path = 0;     // key-path BIP-340 signatures that verify
  size_t script_path = 0;  // script-path signatures whose leaf, control block and key verify
  size_t unsigned_inputs = 0;  // inputs without a witness (Pay-to-Anchor spends)
  std::vector<std::string> failures;  // one text per input that does not verify
};

// Checks every input of every logged transaction against BIP-341: prevouts come from the log
// itself or, for coins created outside it, from the chain (funding_amount, funding_spk).
SignatureReport verify_chain_signatures(const ChainLog& log, const chain::SimChain& chain);

// Copies a data directory as a crash would leave it (lock files left out).
Status copy_data_dir(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvane::testing
