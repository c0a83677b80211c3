// The spend lookup's block scan on a real node, counted at the view's transport: a coin funded
// long before its spend costs the blocks between them once; every later run (a fresh view over
// the same data directory) reads only the spender's block, and a reorganisation below what was
// kept sends the scan back to the funding block, to the right answer. Without the kept progress
// every run read all the blocks again.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "chain/bitcoin_core_view.h"
#include "chain/scan_memory.h"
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

// One run of a program: a fresh view over `memory` (none: no memory at all) asks about `op`.
Lookup lookup(RegtestNode& node, const tx::OutPoint& op, const std::filesystem::path* memory) {
  Lookup r;
  auto http = chain::HttpTransport::from_cookie_file(node.rpc_url(), node.cookie_file());
  if (!http) throw std::runtime_error("no transport");
  chain::BitcoinCoreChainView view(std::make_unique<CountingTransport>(std::move(*http), r.counts));
  if (memory) view.remember_scans(std::make_unique<chain::ScanMemory>(*memory, true));
  r.status = view.spend_status(op);
  r.spender = view.spend_txid(op);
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
  // With it, the first run does so once, and later runs read the spender's block alone.
  const Lookup first = lookup(*node, coin, &memory);
  expect_spent_at(first, spent);
  EXPECT_EQ(first.getblock(), static_cast<int>(spent - funded + 1));
  for (int i = 0; i < 2; ++i) {
    const Lookup later = lookup(*node, coin, &memory);
    expect_spent_at(later, spent);
    EXPECT_EQ(later.getblock(), 1);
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
  EXPECT_EQ(lookup(*node, coin, &memory).getblock(), 1);
}

}  // namespace
}  // namespace spend_scan_test
}  // namespace quorvane::testing
