// The spend lookup's block scan on a real node, counted at the view's transport: a coin funded
// long before its spend costs the blocks between them once; every later run (a fresh view over
// the same data directory) knows the spender and its block, and reads no block while that block
// is still at its height; a reorganisation below what was kept sends the scan back to the funding
// block, to the right answer, and one that takes the spender's block out has the spend read from
// the node again. An unspent answer is kept up to the tip it was read at, so the spend that comes
// later costs only the blocks after it. Without the kept progress every run read all the blocks
// again.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "chain/bitcoin_core_view.h"
#include "chain/scan_memory.h"
#include "chain/tick_cached_view.h"
#include "support/regtest_coins.h"
#include "support/regtest_node.h"
#include "support/rpc_count_proxy.h"
#include "support/test_env.h"

namespace quorvane::testing {
namespace spend_scan_test {
namespace {

constexpr uint64_t kSats = 1'000'000;
constexpr uint32_t kAge = 60;  // blocks between the coin's funding and its spend

struct Lookup {
  chain::SpendStatus status;
  std::optional<tx::Txid> spender;
  std::map<std::string, int> counts;
  int getblock() const { return counts.contains("getblock") ? counts.at("getblock") : 0; }
  int total() const {
    int n = 0;
    for (const auto& [m, c] : counts) n += c;
    return n;
  }
};

// One run of a program: a fresh view over `memory` (none: no memory at all) asks about `op`,
// alone or (`together`) in a reading of many outputs, as a pass of a program reads them: the tip
// first, then the spend.
Lookup lookup(RegtestNode& node, const tx::OutPoint& op, const std::filesystem::path* memory,
              bool together = false) {
  Lookup r;
  auto http = chain::HttpTransport::from_cookie_file(node.rpc_url(), node.cookie_file());
  if (!http) throw std::runtime_error("no transport");
  chain::BitcoinCoreChainView view(std::make_unique<CountingTransport>(std::move(*http), r.counts));
  if (memory) view.remember_scans(std::make_unique<chain::ScanMemory>(*memory, true));
  const chain::TickCachedView pass(view);
  pass.begin_tick();
  r.status = together ? pass.spend_statuses(std::span(&op, 1)).at(0).status : pass.spend_status(op);
  r.spender = pass.spend_txid(op);
  return r;
}

TEST(RegtestSpendScan, LaterRunsReadOnlyNewBlocksAndAReorganisationRewinds) {
  QV_REGTEST_NODE_OR_SKIP(node);
  TempDir dir;
  const auto memory = dir / chain::ScanMemory::kFileName;
  const CoinKey key;
  const tx::Txid fan = fan_out(*node, key, 1, kSats);
  const uint32_t funded = node->height();
  const tx::OutPoint coin{fan, 0};
  node->mine(kAge - 1);
  const tx::Bytes spend = key.sign(spend_to(coin, kSats - 1000, key.spk), {kSats, key.spk});
  const std::string spend_txid = send_raw(*node, spend);
  node->mine(1);
  const uint32_t spent = node->height();
  node->mine(3);

  const auto expect_spent_at = [&](const Lookup& r, uint32_t at) {
    EXPECT_EQ(r.status, chain::SpendStatus::confirmed(at));
    ASSERT_TRUE(r.spender);
    EXPECT_EQ(tx::txid_hex(*r.spender), spend_txid);
  };
  // Without a memory every run reads every block from the funding to the spend.
  for (int i = 0; i < 2; ++i) {
    const Lookup r = lookup(*node, coin, nullptr);
    expect_spent_at(r, spent);
    EXPECT_EQ(r.getblock(), static_cast<int>(spent - funded + 1));
  }
  // With it, the first run does so once, and later runs read no block.
  const Lookup first = lookup(*node, coin, &memory);
  expect_spent_at(first, spent);
  EXPECT_EQ(first.getblock(), static_cast<int>(spent - funded + 1));
  for (int i = 0; i < 2; ++i) {
    const Lookup later = lookup(*node, coin, &memory);
    expect_spent_at(later, spent);
    EXPECT_EQ(later.getblock(), 0);
    std::fprintf(stderr, "first run %d requests, a later run %d (coin %u blocks older)\n",
                 first.total(), later.total(), spent - funded);
    EXPECT_LE(later.total(), first.total() - 2 * static_cast<int>(kAge) + 2);
  }

  // A reorganisation from below the kept block: the spend returns to the mempool and is mined
  // again ten blocks lower, in a block of another miner; the kept block is gone, so the scan
  // starts at the funding again.
  const uint32_t fork = spent - 10;
  node->rpc("invalidateblock", {node->rpc("getblockhash", {fork}).get<std::string>()});
  ASSERT_TRUE(node->in_mempool(spend_txid));
  node->mine_to(key.address, 1);
  node->mine(2);
  const uint32_t respent = fork;
  const Lookup after = lookup(*node, coin, &memory);
  expect_spent_at(after, respent);
  EXPECT_EQ(after.getblock(), static_cast<int>(respent - funded + 1));
  EXPECT_EQ(lookup(*node, coin, &memory).getblock(), 0);
}

TEST(RegtestSpendScan, AKnownSpendIsReadAgainOnlyWhenItsBlockLeavesTheChain) {
  QV_REGTEST_NODE_OR_SKIP(node);
  TempDir dir;
  const auto memory = dir / chain::ScanMemory::kFileName;
  const CoinKey key(0x44);
  const tx::Txid fan = fan_out(*node, key, 1, kSats);
  const uint32_t funded = node->height();
  const tx::OutPoint coin{fan, 0};
  node->mine(kAge - 1);
  const tx::Bytes spend = key.sign(spend_to(coin, kSats - 1000, key.spk), {kSats, key.spk});
  const std::string spend_txid = send_raw(*node, spend);
  node->mine(1);
  const uint32_t spent = node->height();
  node->mine(3);
  const auto expect_spent_at = [&](const Lookup& r, uint32_t at) {
    EXPECT_EQ(r.status, chain::SpendStatus::confirmed(at));
    ASSERT_TRUE(r.spender);
    EXPECT_EQ(tx::txid_hex(*r.spender), spend_txid);
  };

  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "read with others" : "read alone");
    std::filesystem::remove(memory);
    const Lookup first = lookup(*node, coin, &memory, together);
    expect_spent_at(first, spent);
    EXPECT_EQ(first.getblock(), static_cast<int>(spent - funded + 1));
    // Later runs prove the kept spender's block at its height and read nothing else of it.
    for (int i = 0; i < 2; ++i) {
      const Lookup later = lookup(*node, coin, &memory, together);
      expect_spent_at(later, spent);
      EXPECT_EQ(later.getblock(), 0);
      EXPECT_EQ(later.counts.at("getblockhash"), 1);
      std::fprintf(stderr, "%s: first run %d requests, a later run %d (%s)\n",
                   together ? "together" : "alone", first.total(), later.total(),
                   describe_counts(later.counts).c_str());
    }
  }

  // The spender's block leaves the chain: the spend is back in the mempool, and the node says
  // so, whatever the memory kept.
  node->rpc("invalidateblock", {node->rpc("getblockhash", {spent}).get<std::string>()});
  ASSERT_TRUE(node->in_mempool(spend_txid));
  for (const bool together : {false, true}) {
    const Lookup pooled = lookup(*node, coin, &memory, together);
    EXPECT_EQ(pooled.status, chain::SpendStatus::in_mempool());
  }
  // Mined again at the same height in another block, then two blocks on: the kept block is not
  // the one at that height, so the spend is found again, in its new block, and kept there.
  node->mine_to(key.address, 1);
  ASSERT_EQ(node->height(), spent);
  node->mine(2);
  const Lookup again = lookup(*node, coin, &memory);
  expect_spent_at(again, spent);
  EXPECT_GE(again.getblock(), 1);
  const chain::ScanMemory kept(memory, false);
  ASSERT_TRUE(kept.spent_in(coin));
  EXPECT_EQ(kept.spent_in(coin)->block.hash,
            *tx::txid_from_hex(node->rpc("getblockhash", {spent}).get<std::string>()));
  for (const bool together : {false, true}) {
    const Lookup later = lookup(*node, coin, &memory, together);
    expect_spent_at(later, spent);
    EXPECT_EQ(later.getblock(), 0);
  }
}

TEST(RegtestSpendScan, AnUnspentAnswerIsKeptUpToTheTipItWasReadAt) {
  QV_REGTEST_NODE_OR_SKIP(node);
  TempDir dir;
  const auto memory = dir / chain::ScanMemory::kFileName;
  const CoinKey key(0x45);
  const tx::Txid fan = fan_out(*node, key, 2, kSats);
  const uint32_t funded = node->height();
  node->mine(kAge);
  // Each coin read while unspent, one alone and one with others, in a run of its own.
  const tx::OutPoint alone{fan, 0}, together{fan, 1};
  EXPECT_EQ(lookup(*node, alone, &memory).status, chain::SpendStatus::unspent());
  EXPECT_EQ(lookup(*node, together, &memory, true).status, chain::SpendStatus::unspent());
  const uint32_t read_at = node->height();
  node->mine(5);
  // Both spent, five blocks after that reading: the next run reads the blocks from the one after
  // the reading up to the spend, not from the funding.
  std::vector<std::string> ids;
  for (const tx::OutPoint& op : {alone, together})
    ids.push_back(send_raw(*node, key.sign(spend_to(op, kSats - 1000, key.spk), {kSats, key.spk})));
  node->mine(1);
  const uint32_t spent = node->height();
  node->mine(2);
  for (const bool with_others : {false, true}) {
    SCOPED_TRACE(with_others ? "read with others" : "read alone");
    const Lookup r = lookup(*node, with_others ? together : alone, &memory, with_others);
    EXPECT_EQ(r.status, chain::SpendStatus::confirmed(spent));
    ASSERT_TRUE(r.spender);
    EXPECT_EQ(tx::txid_hex(*r.spender), ids[with_others ? 1 : 0]);
    EXPECT_EQ(r.getblock(), static_cast<int>(spent - read_at)) << describe_counts(r.counts);
    std::fprintf(stderr, "%s: the spend %u blocks after the funding cost %d requests (%s)\n",
                 with_others ? "together" : "alone", spent - funded, r.total(),
                 describe_counts(r.counts).c_str());
  }
}

}  // namespace
}  // namespace spend_scan_test
}  // namespace quorvane::testing
