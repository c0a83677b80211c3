// What a pass costs when a reorganisation moves splits, counted at a proxy in front of a real
// node: two copies of one wallet, each with its own build of every deposit's split; the second
// copy's builds are mined, then a reorganisation takes them out and mines the first copy's. The
// first copy's first pass after each switch asks the node each transaction, header and spend once
// (a few requests per split, none per coin), and its next pass, with nothing new, costs what a pass
// costs. `status` reads the chain as a pass does and pays the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "chain_moves.h"
#include "encoding/hex.h"
#include "regtest_wallets.h"
#include "split_copies.h"
#include "support/cli_wallet.h"
#include "support/rpc_count_proxy.h"
#include "tx/outpoint.h"

namespace quorvane::cli_regtest::split_requests_test {
namespace {

// A command of copy `c`, counted and timed, with what it then holds against `split` (every build
// the chain holds).
struct Timed {
  Ran ran;
  double secs = 0;
};
Timed timed(Copy& c, const std::vector<std::string>& command, const char* what) {
  const auto start = std::chrono::steady_clock::now();
  Timed t{counted(*c.proxy, *c.wallet, command), 0};
  t.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  show(what, t.ran.err);
  std::fprintf(stderr, "  %-44s exit %d, %5d requests, %6.1f s (%s)\n", what, t.ran.status,
               t.ran.requests, t.secs, t.ran.counts.c_str());
  return t;
}

Held all_outputs(testing::RegtestNode& node, const std::vector<std::string>& txids) {
  Held h;
  for (const std::string& t : txids) {
    const Held one = outputs_of(node, t);
    h.coins.insert(one.coins.begin(), one.coins.end());
    h.sats += one.sats;
  }
  return h;
}

// `splits` deposits, each with a build of each copy: B's mined, then A's in their place.
void switch_splits(int splits, int first_bound, int next_bound) {
  QV_REGTEST_NODE_OR_SKIP(node);
  Copy a = copy_behind_proxy(*node, "a");
  // Every deposit a coinbase of its own, all below the first halving: 50 BTC each, so every split
  // makes 64 units, a reserve and change (66 coins).
  std::vector<std::string> deposits;
  for (int i = 0; i < splits; ++i) {
    const auto blocks = node->mine_to(a.wallet->address(), 1);
    deposits.push_back(node->coinbase_txid(blocks.at(0)) + ":0");
  }
  node->mine(100);
  Copy b = copy_of(*node, *a.wallet, "b");

  std::vector<std::string> sa, sa_raw, sb, sb_raw;
  for (const std::string& d : deposits) {
    sa.push_back(unsent_split(a, d));
    ASSERT_FALSE(sa.back().empty());
    const CliResult r = b.wallet->run("onboard", {d, "--accept-phase0", "--wait-secs", "0"});
    sb.push_back(broadcast_split(r.err));
    ASSERT_FALSE(sb.back().empty()) << r.err;
    ASSERT_NE(sa.back(), sb.back());
  }
  {
    const auto opened = open_wallet(*a.wallet);
    ASSERT_TRUE(opened);
    for (const std::string& d : deposits) {
      const auto* dep =
          opened->engine.ledger().find(tx::OutPoint{*tx::txid_from_hex(d.substr(0, 64)), 0});
      ASSERT_TRUE(dep && !dep->attempts.empty());
      sa_raw.push_back(encoding::to_hex(dep->attempts.back().tx));
    }
  }
  node->mine(1);
  for (const std::string& t : sb) sb_raw.push_back(raw_of(*node, t));
  ASSERT_EQ(b.wallet->run("recover").status, 0);

  // The first pass that finds another copy's build reads the blocks since each deposit once: no
  // transaction names the spender of an output, so the blocks are read for it.
  std::fprintf(stderr, "%d split(s): B's builds mined\n", splits);
  const Timed first_b = timed(a, {"recover"}, "A recover, first pass");
  EXPECT_EQ(first_b.ran.status, 0) << first_b.ran.err;
  EXPECT_TRUE(same_coins(held_of(a.wallet->run("status").out), all_outputs(*node, sb)));
  const Timed next_b = timed(a, {"recover"}, "A recover, next pass");
  EXPECT_EQ(next_b.ran.status, 0) << next_b.ran.err;

  // B's builds leave the best chain, and A's are mined in their place.
  ASSERT_NO_FATAL_FAILURE(reorganise_from(*node, block_height_of(*node, sb.front())));
  node->mine_with(sa_raw);
  std::fprintf(stderr, "%d split(s): A's builds mined in B's place\n", splits);
  const Timed status = timed(a, {"status"}, "A status, first after the switch");
  const Timed first = timed(a, {"recover"}, "A recover, first pass after the switch");
  EXPECT_EQ(first.ran.status, 0) << first.ran.err;
  EXPECT_TRUE(same_coins(held_of(a.wallet->run("status").out), all_outputs(*node, sa)));
  const Timed next = timed(a, {"recover"}, "A recover, next pass");
  EXPECT_EQ(next.ran.status, 0) << next.ran.err;
  EXPECT_EQ(next.ran.err.find("counts"), std::string::npos) << next.ran.err;
  const Timed watch = timed(a, {"watch", "--once"}, "A watch --once, next pass");
  EXPECT_EQ(watch.ran.status, 0) << watch.ran.err;
  const Timed status_after = timed(a, {"status"}, "A status, next pass");
  const Timed first_b_switch = timed(b, {"recover"}, "B recover, first pass after the switch");
  EXPECT_EQ(first_b_switch.ran.status, 0) << first_b_switch.ran.err;
  EXPECT_TRUE(same_coins(held_of(b.wallet->run("status").out), all_outputs(*node, sa)));

  EXPECT_LE(first.ran.requests, first_bound) << first.ran.counts;
  EXPECT_LE(status.ran.requests, first_bound) << status.ran.counts;
  EXPECT_LE(first_b_switch.ran.requests, first_bound) << first_b_switch.ran.counts;
  for (const Timed* t : {&next, &next_b, &watch, &status_after})
    EXPECT_LE(t->ran.requests, next_bound) << t->ran.counts;
}

TEST(RegtestSplitRequests, OneSplitSwitchingIsAskedEachThingOnce) {
  switch_splits(1, 150, 30);
}

TEST(RegtestSplitRequests, TenSplitsSwitchingAreAskedEachThingOnce) {
  switch_splits(10, 1500, 300);
}

}  // namespace
}  // namespace quorvane::cli_regtest::split_requests_test
