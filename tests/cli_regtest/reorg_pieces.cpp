/*
 * Builds reorg scenarios on a regtest node. settled_swap runs a full completed ticket swap between
 * two fresh wallets and records its session id, Setups, completions and spent units. Other helpers
 * read a transaction's height or raw hex, a coin's line in a status listing, and the refund a
 * wallet stored for a swap. reorganise_from replaces the chain from a height with a longer empty
 * one.
 */
#include "reorg_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "encoding/hex.h"
#include "support/wallet_open.h"
#include "wallet/runtime.h"

namespace quorvane::cli_regtest::reorg_pieces {

uint32_t block_height_of(testing::RegtestNode& node, const std::string& txid) {
  const auto tx = node.rpc("getrawtransaction", {txid, true});
  // An unconfirmed transaction gives 0.
  if (!tx.contains("blockhash")) return 0;
  return node.rpc("getblockheader", {tx.at("blockhash")}).at("height").get<uint32_t>();
}

std::string raw_of(testing::RegtestNode& node, const std::string& txid) {
  return node.rpc("getrawtransaction", {txid, false}).get<std::string>();
}

bool on_node(testing::RegtestNode& node, const std::string& txid) {
  return node.in_mempool(txid) || node.confirmations(txid).value_or(0) > 0;
}

void reorganise_from(testing::RegtestNode& node, uint32_t height) {
  const uint32_t tip = node.height();
  // With a tip of 520 and a height of 510, this reports 11 blocks deep.
  std::cerr << "[ reorg ] " << tip - height + 1 << " blocks deep (from height " << height << ")\n";
  node.rpc("invalidateblock", {node.rpc("getblockhash", {height})});
  // The restart runs with -persistmempool=0, so the node does not keep its mempool across the
  // restart.
  ASSERT_TRUE(node.restart({"-persistmempool=0"}));
  ASSERT_EQ(node.height(), height - 1);
  // The new chain is tip - height + 2 blocks, so it ends one block past the old tip: 12 blocks
  // from 509 to 521.
  node.mine_empty(tip - height + 2);
}

std::pair<std::string, uint64_t> coin_of(const std::string& status, const std::string& outpoint) {
  std::istringstream in(status);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    std::string sats, unit, class_state, op;
    if (words >> sats >> unit >> class_state >> op && unit == "sats" && op == outpoint)
      return {class_state, std::stoull(sats)};
  }
  // The result is ("", 0) when no coin line names the outpoint.
  return {};
}

void settled_swap(testing::RegtestNode& node, SettledSwap& s, bool taker_first) {
  s.maker = std::make_unique<RegtestWallet>(node, "maker");
  s.taker = std::make_unique<RegtestWallet>(node, "taker");
  if (taker_first) s.taker->fund_and_onboard(node);
  s.maker->fund_and_onboard(node);
  // taker_first chooses which wallet is onboarded first.
  if (!taker_first) s.taker->fund_and_onboard(node);
  TicketSwap t = start_ticket_swap(*s.maker, *s.taker);
  // Role bit 1 lets the swap complete rather than refund.
  SwapMiner miner(node, 1);
  ASSERT_TRUE(
      miner.run({t.maker.get(), t.taker.get()}, [&] { return ended(*t.maker) && ended(*t.taker); }))
      << t.maker->err() << t.taker->err();
  const CliResult m = t.maker->finish(), k = t.taker->finish();
  ASSERT_EQ(m.status, 0) << m.err;
  ASSERT_EQ(k.status, 0) << k.err;
  s.logs = "maker:\n" + m.err + "taker:\n" + k.err;
  s.sid = session_of(m.err);
  ASSERT_EQ(s.sid.size(), 64u);
  const auto setups_m = txids_after(m.err, "setup broadcast: ");
  const auto setups_k = txids_after(k.err, "setup broadcast: ");
  const auto done_m = txids_after(m.err, "completion broadcast: ");
  const auto done_k = txids_after(k.err, "completion broadcast: ");
  // Each side must name exactly one Setup and one completion.
  ASSERT_EQ(setups_m.size(), 1u);
  ASSERT_EQ(setups_k.size(), 1u);
  ASSERT_EQ(done_m.size(), 1u);
  ASSERT_EQ(done_k.size(), 1u);
  s.maker_setup = setups_m[0];
  s.taker_setup = setups_k[0];
  s.maker_completion = done_m[0];
  s.taker_completion = done_k[0];
  // The unit is the outpoint that input 0 of each Setup spends.
  s.maker_unit = first_input(node, s.maker_setup);
  s.taker_unit = first_input(node, s.taker_setup);
}

std::string refund_raw_of(const RegtestWallet& w, const std::string& sid) {
  auto opened =
      wallet::runtime::Wallet::open(testing::config_for(w.data_dir()), testing::pass(kPassphrase));
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return {};
  auto& wallet = *std::get<std::unique_ptr<wallet::runtime::Wallet>>(*opened);
  wallet::store::SwapId id{};
  const auto bytes = encoding::from_hex(sid);
  // The session id must decode to exactly 32 bytes.
  if (!bytes || bytes->size() != 32) return {};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  const auto rec = wallet.engine.store().get(id);
  // The result is empty when there is no record or the record holds no refund.
  if (!rec || !*rec || !(*rec)->refund) return {};
  return encoding::to_hex((*rec)->refund->signed_tx());
}

void reorganise_below_setups(testing::RegtestNode& node, const SettledSwap& s) {
  // Starting from the lower Setup height takes both Setups' blocks off the chain.
  reorganise_from(
      node, std::min(block_height_of(node, s.maker_setup), block_height_of(node, s.taker_setup)));
}

}  // namespace quorvane::cli_regtest::reorg_pieces
