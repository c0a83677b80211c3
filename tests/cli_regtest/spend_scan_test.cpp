// The spend lookup's block scan on a real node, counted at the view's transport: a coin funded
// long before its spend costs the blocks between them once; every later run (a fresh view over
// the same data directory) knows the spender and its block, and reads no block while that block
// is still at its height; a reorganisation below what was kept sends the scan back to the funding
// block, to the right answer, and one that takes the spender's block out has the spend read from
// the node again. An unspent answer is kept up to the tip it was read at, so the spend that comes
// later costs only the blocks after it. Without the kept progress every run read all the blocks
// again.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <span>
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
    // Later runs prove the kept spender's block at its height and read nothing else of it: one
    // "getblockhash" a reading (the status, then the spender's id), no header, no block.
    for (int i = 0; i < 2; ++i) {
      const Lookup later = lookup(*node, coin, &memory, together);
      expect_spent_at(later, spent);
      EXPECT_EQ(later.getblock(), 0);
      EXPECT_EQ(later.counts.at("getblockhash"), 2);
      EXPECT_FALSE(later.counts.contains("getblockheader"));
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

// A node whose replies to "getblock" for one block are changed on their way to the view.
class BlockRewrite final : public chain::RpcTransport {
 public:
  using Change = std::function<chain::Json(chain::Json)>;
  BlockRewrite(std::unique_ptr<chain::RpcTransport> inner, std::string block, Change change)
      : inner_(std::move(inner)), block_(std::move(block)), change_(std::move(change)) {}
  chain::RpcResult<chain::Json> call(std::string_view method,
                                     const std::vector<chain::Json>& params) override {
    auto r = inner_->call(method, params);
    if (r && method == "getblock" && !params.empty() && params[0] == block_) {
      ++changed;
      return change_(std::move(*r));
    }
    return r;
  }
  int changed = 0;

 private:
  std::unique_ptr<chain::RpcTransport> inner_;
  std::string block_;
  Change change_;
};

// One pass's reading of `ops` together (as a program's pass reads its coins), through a node
// whose reply for `block` is changed by `change` (none: the node's own): the first one's reading,
// the requests it cost and whether every one of them was answered.
struct PassReading {
  chain::SpendReading reading;
  std::optional<tx::Txid> spender;
  std::map<std::string, int> counts;
  uint64_t unanswered = 0;
  std::string error;
  int changed = 0;
};
PassReading read_through(RegtestNode& node, std::span<const tx::OutPoint> ops,
                         const std::filesystem::path& memory, const std::string& block,
                         BlockRewrite::Change change) {
  PassReading r;
  auto http = chain::HttpTransport::from_cookie_file(node.rpc_url(), node.cookie_file());
  if (!http) throw std::runtime_error("no transport");
  auto counted = std::make_unique<CountingTransport>(std::move(*http), r.counts);
  auto rewrite = std::make_unique<BlockRewrite>(
      std::move(counted), block, change ? change : [](chain::Json j) { return j; });
  BlockRewrite* seen = rewrite.get();
  {
    chain::BitcoinCoreChainView view(std::move(rewrite));
    view.remember_scans(std::make_unique<chain::ScanMemory>(memory, true));
    const chain::TickCachedView pass(view);
    view.begin_pass();
    pass.begin_tick();
    r.reading = pass.spend_statuses(ops).at(0);
    r.spender = pass.spend_txid(ops[0]);
    r.unanswered = view.unanswered_requests();
    r.error = view.last_rpc_error().value_or("");
    r.changed = seen->changed;
  }
  return r;
}

// Eight coins read unspent once, so that the next pass reads the blocks after that reading rather
// than asking the node's UTXO set; one of them is spent. A pass that meets the spend's block with
// its transactions not that block's (the spend left out, another block's transactions) is no
// answer, and keeps nothing: the honest pass after it finds the spend. Before, such a block read as
// one without the spender: the pass answered "unspent" and kept the coin clean past the spend, so
// every later honest pass listed the spent coin as unspent until the blocks since grew too many
// for a scan. A member the node wrote beside a transaction's bytes ("vin") is no proof of
// anything: the bytes are read, and the spend is found through it.
TEST(RegtestSpendScan, ABlockWhoseTransactionsAreNotItsOwnIsNoAnswer) {
  QV_REGTEST_NODE_OR_SKIP(node);
  const CoinKey key(0x46);
  const tx::Txid fan = fan_out(*node, key, 8, kSats);
  node->mine(3);
  std::vector<tx::OutPoint> coins;
  for (uint32_t i = 0; i < 8; ++i) coins.push_back(tx::OutPoint{fan, i});
  const tx::OutPoint coin = coins[0];
  const std::string other_block = node->rpc("getblockhash", {node->height()}).get<std::string>();
  const chain::Json other = node->rpc("getblock", {other_block, 2});
  TempDir dir;
  const auto memory = dir / chain::ScanMemory::kFileName;
  ASSERT_EQ(read_through(*node, coins, memory, "", nullptr).reading.status,
            chain::SpendStatus::unspent());
  const auto clean = chain::ScanMemory(memory, false).clean_through(coin);
  ASSERT_TRUE(clean);
  const std::string spend_txid =
      send_raw(*node, key.sign(spend_to(coin, kSats - 1000, key.spk), {kSats, key.spk}));
  node->mine(1);
  const uint32_t spent = node->height();
  const std::string block = node->rpc("getblockhash", {spent}).get<std::string>();
  // Blocks since the reading: the pass reads them rather than asking the UTXO set.
  const auto backup = dir / "kept";
  std::filesystem::copy_file(memory, backup);

  struct Case {
    const char* what;
    BlockRewrite::Change change;
    bool answer;  // the bytes still prove the spend
  };
  const Case cases[] = {
      {"the spend left out (the coinbase alone)",
       [](chain::Json b) {
         b["tx"] = chain::Json::array({b["tx"][0]});
         return b;
       },
       false},
      {"another block's transactions",
       [&](chain::Json b) {
         b["tx"] = other["tx"];
         return b;
       },
       false},
      {"the spend's inputs named otherwise beside its bytes",
       [](chain::Json b) {
         for (auto& t : b["tx"])
           for (auto& in : t["vin"])
             if (in.contains("vout")) in["vout"] = 7;
         return b;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::copy_file(backup, memory, std::filesystem::copy_options::overwrite_existing);
    const PassReading odd = read_through(*node, coins, memory, block, c.change);
    std::fprintf(stderr, "%s: %s, answered %d, %llu unanswered, %d replies changed (%s)\n", c.what,
                 odd.reading.status == chain::SpendStatus::confirmed(spent) ? "spent" : "unspent",
                 odd.reading.answered, static_cast<unsigned long long>(odd.unanswered), odd.changed,
                 odd.error.c_str());
    EXPECT_GE(odd.changed, 1);
    if (c.answer) {
      EXPECT_EQ(odd.reading.status, chain::SpendStatus::confirmed(spent));
      EXPECT_TRUE(odd.reading.answered);
      continue;
    }
    EXPECT_FALSE(odd.reading.answered);
    EXPECT_NE(odd.error.find("getblock: "), std::string::npos) << odd.error;
    // Nothing of the pass is kept: the coin is clean where it was before the spend.
    EXPECT_EQ(chain::ScanMemory(memory, false).clean_through(coin), clean);
    const PassReading honest = read_through(*node, coins, memory, "", nullptr);
    EXPECT_EQ(honest.reading.status, chain::SpendStatus::confirmed(spent));
    EXPECT_TRUE(honest.reading.answered);
    ASSERT_TRUE(honest.spender);
    EXPECT_EQ(tx::txid_hex(*honest.spender), spend_txid);
  }
  // The honest pass from the kept reading costs what it did: one block read per block since.
  std::filesystem::copy_file(backup, memory, std::filesystem::copy_options::overwrite_existing);
  const PassReading honest = read_through(*node, coins, memory, "", nullptr);
  EXPECT_EQ(honest.reading.status, chain::SpendStatus::confirmed(spent));
  int total = 0;
  for (const auto& [m, n] : honest.counts) total += n;
  std::fprintf(stderr, "honest pass: %d requests (%s)\n", total,
               describe_counts(honest.counts).c_str());
  EXPECT_EQ(honest.counts.at("getblock"), static_cast<int>(spent - clean->height));
}

}  // namespace
}  // namespace spend_scan_test
}  // namespace quorvane::testing
