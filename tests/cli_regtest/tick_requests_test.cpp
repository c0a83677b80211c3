// Node requests per idle tick of a live swap, counted at the transport of a real node: the tick's
// reads (the mix a logging proxy saw on an idle tick — the tip and the fee estimate twice, three
// confirmation reads of each of the two escrows, neither confirmed yet) asked straight of the node
// view, then through the per-tick view the run loop wraps around it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "chain/bitcoin_core_view.h"
#include "chain/tick_cached_view.h"
#include "support/regtest_node.h"
#include "support/rpc_count_proxy.h"

namespace quorvane::testing {
namespace {

using chain::Json;

// Forwards to the node and counts every request by method.
class CountingTransport final : public chain::RpcTransport {
 public:
  CountingTransport(std::unique_ptr<chain::RpcTransport> inner, std::map<std::string, int>& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  chain::RpcResult<Json> call(std::string_view method, const std::vector<Json>& params) override {
    ++counts_[std::string(method)];
    return inner_->call(method, params);
  }

 private:
  std::unique_ptr<chain::RpcTransport> inner_;
  std::map<std::string, int>& counts_;
};

int total(const std::map<std::string, int>& counts) {
  int n = 0;
  for (const auto& [method, c] : counts) n += c;
  return n;
}

void idle_tick(const chain::ChainView& view, const chain::OutPoint& ours,
               const chain::OutPoint& theirs) {
  for (int i = 0; i < 2; ++i) {
    view.tip_height();
    view.estimated_feerate_sat_vb();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(view.funding_height(ours));
    EXPECT_FALSE(view.funding_height(theirs));
  }
}

TEST(TickRequests, AnIdleTickAsksEachReadOnce) {
  QV_REGTEST_NODE_OR_SKIP(node);
  node->mine(3);
  chain::OutPoint ours, theirs;
  ours.txid.fill(0xA1);
  theirs.txid.fill(0xB2);
  theirs.vout = 1;

  std::map<std::string, int> counts;
  auto http = chain::HttpTransport::from_cookie_file(node->rpc_url(), node->cookie_file());
  ASSERT_TRUE(http);
  const chain::BitcoinCoreChainView direct(
      std::make_unique<CountingTransport>(std::move(*http), counts));

  constexpr int kTicks = 4;
  for (int t = 0; t < kTicks; ++t) idle_tick(direct, ours, theirs);
  const auto before = counts;
  std::fprintf(stderr, "direct: %d requests per idle tick (%s over %d ticks)\n",
               total(before) / kTicks, testing::describe_counts(before).c_str(), kTicks);

  counts.clear();
  const chain::TickCachedView ticked(direct);
  for (int t = 0; t < kTicks; ++t) {
    ticked.begin_tick();
    idle_tick(ticked, ours, theirs);
  }
  const auto after = counts;
  std::fprintf(stderr, "per-tick view: %d requests per idle tick (%s over %d ticks)\n",
               total(after) / kTicks, testing::describe_counts(after).c_str(), kTicks);

  EXPECT_EQ(total(before), kTicks * 18);
  // One tip (its height and hash together), one estimate (with its mempool floor), one
  // confirmation read per escrow.
  EXPECT_EQ(after.at("getblockchaininfo"), kTicks);
  EXPECT_FALSE(after.contains("getblockcount"));
  EXPECT_EQ(after.at("estimatesmartfee"), kTicks);
  EXPECT_EQ(after.at("gettxout"), 2 * kTicks);
  EXPECT_EQ(total(after), kTicks * 7);
  EXPECT_TRUE(ticked.node_online());
}

}  // namespace
}  // namespace quorvane::testing
